# Shared by the packaging test scripts (cmake -P): run_step() runs one
# command and stops the script with its output when it fails (its standard
# output is left in step_output); the installed package in PREFIX must exist.

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${PREFIX}/lib/cmake/TarvoRUM/TarvoRUMConfig.cmake")
  message(FATAL_ERROR "no installed package in ${PREFIX} (packaging.install)")
endif()
