# cmake -P script behind packaging.main_thread_stall: builds the stall host
# (stall_host/) against the installed package with pkg-config and runs it
# against the build tree's local collector (run_with_collector.sh): its
# main-thread stalls must come back at its next start, one "longTask" each.
# Inputs: PREFIX, HOST_DIR, WORK_DIR, BUILD_DIR (the build tree, for its
# tarvo-collector), CXX, EXTRA_FLAGS.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/packaging_steps.cmake)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
run_step("pkg-config" ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${PREFIX}/lib/pkgconfig"
         pkg-config --cflags --libs tarvo-rum)
string(STRIP "${step_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
run_step("build the stall host" "${CXX}" ${extra} -std=c++20 -Wall -Wextra -Werror "${HOST_DIR}/stall_host.cc"
         ${pc_flags} "-Wl,-rpath,${PREFIX}/lib" -o "${WORK_DIR}/stall-host")
run_step("run the stall host" bash "${CMAKE_CURRENT_LIST_DIR}/run_with_collector.sh" "${BUILD_DIR}"
         "${WORK_DIR}/stall-host")
if(NOT step_output MATCHES "tarvo stall host ok")
  message(FATAL_ERROR "stall host printed: ${step_output}")
endif()
message(STATUS "packaging: the stall host's two main-thread stalls came back as one longTask each")
