# cmake -P script behind packaging.crash_at_next_start: builds the crash
# host (crash_host/) against the installed package with pkg-config, as a
# host would, and runs it twice against the build tree's local collector
# (run_crash_host.sh): it crashes in a function of its own, and at the next
# start the collector's "exception" event must name that function first and
# its caller second. Inputs: PREFIX, HOST_DIR, SOURCE_DIR (for the tests'
# symbol-table reader), WORK_DIR, BUILD_DIR, CXX, EXTRA_FLAGS.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/packaging_steps.cmake)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
run_step("pkg-config" ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${PREFIX}/lib/pkgconfig"
         pkg-config --cflags --libs tarvo-rum)
string(STRIP "${step_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
run_step("build the crash host" "${CXX}" ${extra} -std=c++20 "-I${SOURCE_DIR}" "${HOST_DIR}/crash_host.cc"
         ${pc_flags} "-Wl,-rpath,${PREFIX}/lib" -o "${WORK_DIR}/crash_host")
run_step("run the crash host twice" bash "${CMAKE_CURRENT_LIST_DIR}/run_crash_host.sh" "${BUILD_DIR}"
         "${WORK_DIR}/crash_host")
if(NOT step_output MATCHES "crash host ok")
  message(FATAL_ERROR "crash host printed: ${step_output}")
endif()
message(STATUS "packaging: ${step_output}")
