# cmake -P script behind the packaging test. Inputs: BUILD_DIR, HOST_DIR,
# WORK_DIR, CXX, GENERATOR, EXTRA_FLAGS (sanitizer flags of the build, which
# a host of an instrumented library needs too).
cmake_minimum_required(VERSION 3.25)

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${BUILD_DIR}/cmake_install.cmake")
  message(FATAL_ERROR "no install rules in ${BUILD_DIR}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

run_step("cmake --install" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(f include/tarvo/TarvoRUMSDK.h include/Platform/foundation/value.h
          lib/cmake/TarvoRUM/TarvoRUMConfig.cmake lib/pkgconfig/tarvo-rum.pc)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "installed tree lacks ${f}")
  endif()
endforeach()
file(GLOB libs "${prefix}/lib/libtarvo_rum.so*")
if(NOT libs)
  message(FATAL_ERROR "installed tree lacks lib/libtarvo_rum.so")
endif()

# 1. find_package(TarvoRUM) and the imported target.
run_step("configure the find_package host" ${CMAKE_COMMAND} -S "${HOST_DIR}" -B "${WORK_DIR}/cmake-host"
         -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}"
         "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run_step("build the find_package host" ${CMAKE_COMMAND} --build "${WORK_DIR}/cmake-host")
run_step("run the find_package host" "${WORK_DIR}/cmake-host/tarvo_host")
if(NOT step_output MATCHES "tarvo host ok")
  message(FATAL_ERROR "find_package host printed: ${step_output}")
endif()

# 2. pkg-config.
run_step("pkg-config" ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${prefix}/lib/pkgconfig"
         pkg-config --cflags --libs tarvo-rum)
string(STRIP "${step_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
run_step("build the pkg-config host" "${CXX}" ${extra} "${HOST_DIR}/host.cc" ${pc_flags}
         "-Wl,-rpath,${prefix}/lib" -o "${WORK_DIR}/pc-host")
run_step("run the pkg-config host" "${WORK_DIR}/pc-host")
if(NOT step_output MATCHES "tarvo host ok")
  message(FATAL_ERROR "pkg-config host printed: ${step_output}")
endif()
message(STATUS "packaging: both hosts built against ${prefix} and ran")
