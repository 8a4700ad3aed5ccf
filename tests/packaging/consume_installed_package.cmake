# cmake -P script behind packaging.install_and_consume: builds a host
# against the installed package (packaging.install) twice, with
# find_package(TarvoRUM) and with pkg-config, then runs both against the
# build tree's local collector (run_with_collector.sh): each starts the
# agent, reports over HTTPS and renews its session after a trip to the
# background. Before that, each installed public header is compiled on its
# own, so a header that needs something not installed (or not included)
# fails here; after it, README's minimal host and the demo host
# (examples/demo) are built against the package as a user would build them,
# and README's host runs once against the collector without a word.
# Inputs: PREFIX, HOST_DIR, DEMO_DIR, README, WORK_DIR, BUILD_DIR (the build tree,
# for its tarvo-collector), CXX, GENERATOR, EXTRA_FLAGS (sanitizer flags of
# the build, which a host of an instrumented library needs too), VERSION
# (the project's), EXPECT_ALLOC_HOOK (1 when the build made the allocation
# hook library, so the package must offer it).
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/packaging_steps.cmake)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# 0. Every installed header stands alone, with the installed include folder
# as the only include path, at C++17 (what the package asks of a host).
file(GLOB_RECURSE headers RELATIVE "${PREFIX}/include" "${PREFIX}/include/*.h")
if(NOT headers)
  message(FATAL_ERROR "no headers under ${PREFIX}/include")
endif()
foreach(h IN LISTS headers)
  file(WRITE "${WORK_DIR}/alone.cc" "#include <${h}>\n")
  run_step("compile ${h} on its own" "${CXX}" -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only
           "-I${PREFIX}/include" "${WORK_DIR}/alone.cc")
  # The upload client's and the loader's headers are C interfaces (the
  # loader's needs _GNU_SOURCE for Dl_info, as <dlfcn.h> does in C).
  if(h MATCHES "^tarvo/(producer/|tarvo_dl\\.h$|export\\.h$)")
    file(WRITE "${WORK_DIR}/alone.c" "#define _GNU_SOURCE\n#include <${h}>\n")
    run_step("compile ${h} on its own as C" "${CXX}" -x c -std=c11 -Wall -Wextra -Werror -fsyntax-only
             "-I${PREFIX}/include" "${WORK_DIR}/alone.c")
    set(c_checked TRUE)
  endif()
endforeach()
if(NOT c_checked)
  message(FATAL_ERROR "no C header among ${headers}")
endif()

# 1. find_package(TarvoRUM) and the imported target.
run_step("configure the find_package host" ${CMAKE_COMMAND} -S "${HOST_DIR}" -B "${WORK_DIR}/cmake-host"
         -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_CXX_COMPILER=${CXX}"
         "-DEXPECT_ALLOC_HOOK=${EXPECT_ALLOC_HOOK}"
         "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run_step("build the find_package host" ${CMAKE_COMMAND} --build "${WORK_DIR}/cmake-host")
run_step("run the find_package host" bash "${CMAKE_CURRENT_LIST_DIR}/run_with_collector.sh" "${BUILD_DIR}"
         "${WORK_DIR}/cmake-host/tarvo_host")
if(NOT step_output MATCHES "tarvo host ok")
  message(FATAL_ERROR "find_package host printed: ${step_output}")
endif()

# 2. pkg-config.
run_step("pkg-config" ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${PREFIX}/lib/pkgconfig"
         pkg-config --cflags --libs tarvo-rum)
string(STRIP "${step_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
run_step("build the pkg-config host" "${CXX}" ${extra} "${HOST_DIR}/host.cc" ${pc_flags}
         "-Wl,-rpath,${PREFIX}/lib" -o "${WORK_DIR}/pc-host")
run_step("run the pkg-config host" bash "${CMAKE_CURRENT_LIST_DIR}/run_with_collector.sh" "${BUILD_DIR}"
         "${WORK_DIR}/pc-host")
if(NOT step_output MATCHES "tarvo host ok")
  message(FATAL_ERROR "pkg-config host printed: ${step_output}")
endif()

# 2b. The pkg-config flags leave the language and its standard to the host:
# a C file of the producer headers compiles with them, and a C++23 host
# keeps its standard (a later -std would win) and finds the version of the
# headers and of the library equal to the project's.
run_step("pkg-config --cflags" ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${PREFIX}/lib/pkgconfig"
         pkg-config --cflags tarvo-rum)
string(STRIP "${step_output}" pc_cflags)
separate_arguments(pc_cflags UNIX_COMMAND "${pc_cflags}")
file(WRITE "${WORK_DIR}/c_host.c" "#include <tarvo/producer/log_producer_client.h>\n#include <tarvo/version.h>\n"
     "int main(void) {\n  log_producer_config* (*make)(void) = create_log_producer_config;\n"
     "  const char* (*version)(void) = tarvo_rum_version;\n  return make == 0 || version == 0;\n}\n")
run_step("compile a C file of the producer headers with the pkg-config flags" "${CXX}" -x c -std=c11 -Wall -Wextra
         -Wpedantic -Werror -fsyntax-only "${WORK_DIR}/c_host.c" ${pc_cflags})
file(WRITE "${WORK_DIR}/cxx23_host.cc" "#include <tarvo/TarvoRUMSDK.h>\n#include <cstdio>\n"
     "static_assert(__cplusplus > 202002L, \"the host's C++23 was overridden\");\n"
     "int main() { std::printf(\"%s %s\\n\", TARVO_RUM_VERSION_STRING, tarvo_rum_version()); }\n")
run_step("build a C++23 host" "${CXX}" ${extra} -std=c++2b -Wall -Wextra -Werror "${WORK_DIR}/cxx23_host.cc"
         ${pc_flags} "-Wl,-rpath,${PREFIX}/lib" -o "${WORK_DIR}/cxx23-host")
run_step("run the C++23 host" "${WORK_DIR}/cxx23-host")
if(NOT step_output STREQUAL "${VERSION} ${VERSION}\n")
  message(FATAL_ERROR "the headers' and the library's versions, \"${step_output}\", are not ${VERSION}")
endif()

# 3. The minimal host of README.md ("Using it from a host"), as written: the
# indented block that follows the heading, compiled and linked with the
# pkg-config flags and warnings as errors.
file(STRINGS "${README}" readme_lines)
set(in_section FALSE)
set(in_code FALSE)
set(readme_host "")
foreach(line IN LISTS readme_lines)
  if(line STREQUAL "## Using it from a host")
    set(in_section TRUE)
  elseif(in_section AND line MATCHES "^    ")
    set(in_code TRUE)
    string(SUBSTRING "${line}" 4 -1 line)
    string(APPEND readme_host "${line}\n")
  elseif(in_code AND line STREQUAL "")
    string(APPEND readme_host "\n")
  elseif(in_code)
    break()
  endif()
endforeach()
if(NOT readme_host MATCHES "int main\\(")
  message(FATAL_ERROR "README.md has no minimal host under \"Using it from a host\"")
endif()
file(WRITE "${WORK_DIR}/readme_host.cc" "${readme_host}")
run_step("build README's minimal host" "${CXX}" ${extra} -Wall -Wextra -Werror "${WORK_DIR}/readme_host.cc"
         ${pc_flags} -o "${WORK_DIR}/readme-host")
# Its first run, against the local collector (readme_prelude.h maps the
# README's endpoint to it), with fresh folders: when all is well the agent
# logs nothing at WARN or above, so the host, which prints the warnings and
# errors its sink gets, prints nothing at all.
run_step("build README's minimal host for a run" "${CXX}" ${extra} -Wall -Wextra -Werror
         -include "${CMAKE_CURRENT_LIST_DIR}/readme_prelude.h" "${WORK_DIR}/readme_host.cc"
         ${pc_flags} "-Wl,-rpath,${PREFIX}/lib" -o "${WORK_DIR}/readme-host-run")
execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/run_with_collector.sh" "${BUILD_DIR}"
                        "${WORK_DIR}/readme-host-run"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "README's minimal host, first run (exit ${rc}), printed:\n${out}${err}")
endif()

# 4. The demo, as a user builds it from the installed package.
run_step("configure the demo" ${CMAKE_COMMAND} -S "${DEMO_DIR}" -B "${WORK_DIR}/demo"
         -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_CXX_COMPILER=${CXX}"
         "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run_step("build the demo" ${CMAKE_COMMAND} --build "${WORK_DIR}/demo")
message(STATUS "packaging: both hosts built against ${PREFIX} and ran against the collector; README's host and the demo built")
