# cmake -P script behind packaging.static_host: the hosts of
# consume_installed_package.cmake and run_collision_host.cmake, built with
# find_package(TarvoRUM) against the installed static library
# (TarvoRUM::tarvo_rum_static) and run: the full host against the build
# tree's local collector (run_with_collector.sh), the collision host on its
# own. Inputs: PREFIX, HOST_DIR, COLLISION_DIR, WORK_DIR, BUILD_DIR, CXX,
# GENERATOR, EXTRA_FLAGS.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/packaging_steps.cmake)
file(REMOVE_RECURSE "${WORK_DIR}")

foreach(host IN ITEMS host collision)
  if(host STREQUAL "host")
    set(source "${HOST_DIR}")
  else()
    set(source "${COLLISION_DIR}")
  endif()
  run_step("configure the static ${host}" ${CMAKE_COMMAND} -S "${source}" -B "${WORK_DIR}/${host}"
           -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_CXX_COMPILER=${CXX}"
           -DTARVO_HOST_STATIC=ON "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
  run_step("build the static ${host}" ${CMAKE_COMMAND} --build "${WORK_DIR}/${host}")
endforeach()

# Linked statically: nothing of the agent is loaded from the prefix.
file(GET_RUNTIME_DEPENDENCIES EXECUTABLES "${WORK_DIR}/host/tarvo_host" RESOLVED_DEPENDENCIES_VAR deps
     UNRESOLVED_DEPENDENCIES_VAR unresolved)
foreach(dep IN LISTS deps unresolved)
  if(dep MATCHES "tarvo_rum")
    message(FATAL_ERROR "the static host loads ${dep}")
  endif()
endforeach()

run_step("run the static host" bash "${CMAKE_CURRENT_LIST_DIR}/run_with_collector.sh" "${BUILD_DIR}"
         "${WORK_DIR}/host/tarvo_host")
if(NOT step_output MATCHES "tarvo host ok")
  message(FATAL_ERROR "the static host printed: ${step_output}")
endif()
run_step("run the static collision host" "${WORK_DIR}/collision/tarvo_collision_host")
if(NOT step_output MATCHES "collision host ok")
  message(FATAL_ERROR "the static collision host printed: ${step_output}")
endif()
message(STATUS "packaging: hosts of the static library linked and ran")
