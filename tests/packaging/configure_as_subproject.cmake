# cmake -P script behind packaging.as_subproject: configures
# subproject/CMakeLists.txt, a host that adds the source tree with
# add_subdirectory, with GoogleTest and Google Benchmark made unfindable
# (a find_package of either fails the configure). Inputs: SOURCE_DIR,
# HOST_DIR, WORK_DIR, CXX, GENERATOR.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${HOST_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}"
                        "-DCMAKE_CXX_COMPILER=${CXX}" "-DTARVO_SOURCE_DIR=${SOURCE_DIR}"
                        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "subproject host: configured against the library alone")
  message(FATAL_ERROR "configuring a host with the source tree as a subproject failed (${rc}):\n${out}\n${err}")
endif()
message(STATUS "packaging: the source tree configures as a library-only subproject")
