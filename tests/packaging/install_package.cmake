# cmake -P script behind packaging.install: installs the build tree into a
# fresh prefix and checks the installed layout. Inputs: BUILD_DIR, PREFIX.
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${BUILD_DIR}/cmake_install.cmake")
  message(FATAL_ERROR "no install rules in ${BUILD_DIR}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}\n${err}")
endif()

# The public headers: the facade with its value type, export macro and
# version, the host's side of the platform layer, the upload client's
# producer interface and the loader functions; both libraries; the licence
# and those of the code compiled in.
foreach(f include/tarvo/TarvoRUMSDK.h include/tarvo/value.h include/tarvo/export.h
          include/tarvo/main_run_loop.h include/tarvo/application.h include/tarvo/bundle.h
          include/tarvo/url_loading.h
          include/tarvo/producer/log_define.h include/tarvo/producer/log_sds.h
          include/tarvo/producer/log_producer_config.h include/tarvo/producer/log_producer_client.h
          include/tarvo/tarvo_dl.h include/tarvo/version.h
          lib/cmake/TarvoRUM/TarvoRUMConfig.cmake lib/pkgconfig/tarvo-rum.pc lib/libtarvo_rum.a
          share/doc/TarvoRUM/LICENSE share/doc/TarvoRUM/Duktape.txt share/doc/TarvoRUM/RapidJSON.txt)
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "installed tree lacks ${f}")
  endif()
endforeach()
# Nothing of the source tree's own layout leaks into the prefix: every
# header is under include/tarvo.
file(GLOB top_level RELATIVE "${PREFIX}/include" "${PREFIX}/include/*")
if(NOT top_level STREQUAL "tarvo")
  message(FATAL_ERROR "include/ holds more than tarvo/: ${top_level}")
endif()
file(GLOB libs "${PREFIX}/lib/libtarvo_rum.so*")
if(NOT libs)
  message(FATAL_ERROR "installed tree lacks lib/libtarvo_rum.so")
endif()
message(STATUS "packaging: installed into ${PREFIX}")
