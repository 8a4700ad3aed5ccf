# Shared by the packaging test scripts (cmake -P): run_step() runs one
# command and stops the script with its output when it fails (its standard
# output is left in step_output); run_pkg_config_host() builds a host with
# pkg-config and runs it against the collector; the installed package in
# PREFIX must exist.

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

# Builds the host `output` from the sources that follow with the installed
# package's pkg-config flags (and EXTRA_FLAGS), warnings as errors, runs it
# against the build tree's local collector (run_with_collector.sh) and stops
# the script unless what it printed matches `marker`. Needs PREFIX, BUILD_DIR,
# CXX and EXTRA_FLAGS.
function(run_pkg_config_host what marker output)
  run_step("pkg-config" ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${PREFIX}/lib/pkgconfig"
           pkg-config --cflags --libs tarvo-rum)
  string(STRIP "${step_output}" pc_flags)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
  run_step("build ${what}" "${CXX}" ${extra} -std=c++20 -Wall -Wextra -Werror ${ARGN} ${pc_flags}
           "-Wl,-rpath,${PREFIX}/lib" -o "${output}")
  run_step("run ${what}" bash "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/run_with_collector.sh" "${BUILD_DIR}" "${output}")
  if(NOT step_output MATCHES "${marker}")
    message(FATAL_ERROR "${what} printed: ${step_output}")
  endif()
endfunction()

if(NOT EXISTS "${PREFIX}/lib/cmake/TarvoRUM/TarvoRUMConfig.cmake")
  message(FATAL_ERROR "no installed package in ${PREFIX} (packaging.install)")
endif()
