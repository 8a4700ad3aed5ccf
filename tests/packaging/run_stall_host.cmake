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
run_pkg_config_host("the stall host" "tarvo stall host ok" "${WORK_DIR}/stall-host" "${HOST_DIR}/stall_host.cc")
message(STATUS "packaging: the stall host's two main-thread stalls came back as one longTask each")
