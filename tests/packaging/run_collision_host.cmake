# cmake -P script behind packaging.host_name_collision: builds the collision
# host (collision_host/) against the installed package with
# find_package(TarvoRUM) and runs it. Inputs: PREFIX, HOST_DIR, WORK_DIR,
# CXX, GENERATOR, EXTRA_FLAGS.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/packaging_steps.cmake)
file(REMOVE_RECURSE "${WORK_DIR}")
run_step("configure the collision host" ${CMAKE_COMMAND} -S "${HOST_DIR}" -B "${WORK_DIR}"
         -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_CXX_COMPILER=${CXX}"
         "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run_step("build the collision host" ${CMAKE_COMMAND} --build "${WORK_DIR}")
run_step("run the collision host" "${WORK_DIR}/tarvo_collision_host")
if(NOT step_output MATCHES "collision host ok")
  message(FATAL_ERROR "collision host printed: ${step_output}")
endif()
message(STATUS "packaging: the collision host kept its own functions and the library its own")
