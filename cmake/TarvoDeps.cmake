# Third-party dependencies, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)

# cpp-httplib as Debian ships it: a header of declarations and a compiled
# library built with OpenSSL support (its compile-time limits are fixed in
# that library). Used by the collector and the HTTPS test server only.
if(TARVO_BUILD_TOOLS OR TARVO_BUILD_TESTS)
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(tarvo::httplib ALIAS PkgConfig::CPPHTTPLIB)
endif()
add_library(tarvo::lz4 ALIAS PkgConfig::LZ4)

# Mbed TLS ships no pkg-config file on Debian 12: find it by path.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/md5.h REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
add_library(tarvo_mbedcrypto INTERFACE)
target_include_directories(tarvo_mbedcrypto INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(tarvo_mbedcrypto INTERFACE ${MBEDCRYPTO_LIBRARY})
add_library(tarvo::mbedcrypto ALIAS tarvo_mbedcrypto)

find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
add_library(tarvo_rapidjson INTERFACE)
target_include_directories(tarvo_rapidjson INTERFACE ${RAPIDJSON_INCLUDE_DIR})
add_library(tarvo::rapidjson ALIAS tarvo_rapidjson)

pkg_check_modules(UNWIND IMPORTED_TARGET libunwind)
if(UNWIND_FOUND)
  add_library(tarvo::unwind ALIAS PkgConfig::UNWIND)
endif()

if(TARVO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
