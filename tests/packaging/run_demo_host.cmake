# cmake -P script behind packaging.demo_host: the demo host (examples/demo),
# compiled with pkg-config against the installed package (packaging.install)
# alone, with warnings as errors, runs against the build tree's local
# collector (run_with_collector.sh). It uses the installed platform classes:
# requests to the collector's /app/ service (one answered 404), a view
# controller with a table whose row it selects, a web page that makes a
# request and raises an error; it exits 0 only when the collector got one
# "resource" event per request with the status the service answered and the
# trace id of the "traceparent" the service saw, the screen's "view" event,
# the selection's "action" event and the page's (h5) events.
# Inputs: PREFIX, DEMO_DIR, WORK_DIR, BUILD_DIR (for its tarvo-collector),
# CXX, EXTRA_FLAGS.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/packaging_steps.cmake)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

file(GLOB demo_sources "${DEMO_DIR}/*.cc")
run_pkg_config_host("the demo" "each request arrived once, with the status and the trace the service saw"
                    "${WORK_DIR}/tarvo_demo" ${demo_sources})
message(STATUS "packaging: the demo, built with pkg-config against ${PREFIX}, ran against the collector and "
               "its requests, screen, selection and page arrived")
