# Shared helpers for the per-folder CMakeLists files.

function(tarvo_add_subdirectory_if_present dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# The public names of the platform classes a host uses (tarvo/platform/...).
include(${CMAKE_CURRENT_LIST_DIR}/TarvoPublicPlatform.cmake)

# tarvo_library(<target> [SOURCES files...] [DEPS targets...] [GLOB] [FILE_BY_FILE]
#               [ALONE files...])
# A static library of one folder. With GLOB, every *.cc / *.c of the calling
# folder (not its sub-folders) is a source. FILE_BY_FILE keeps the target out
# of the unity build: code whose frames are counted (unwinders, signal
# handlers, the allocator hook) must not be inlined across its files. ALONE
# names sources (of the calling folder) that stay out of the batches because
# a file-local name of theirs is also one of a neighbour's. Include paths are the repository
# root, Sources/ and include/, so headers are named by their path (and the
# public headers' tarvo/platform/... names lead to the platform layer's own).
function(tarvo_library target)
  cmake_parse_arguments(ARG "GLOB;FILE_BY_FILE" "" "SOURCES;DEPS;ALONE" ${ARGN})
  set(srcs ${ARG_SOURCES})
  if(ARG_GLOB)
    file(GLOB globbed CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    list(APPEND srcs ${globbed})
  endif()
  # A folder without sources yet is a header-only (interface) target.
  if(srcs)
    add_library(${target} STATIC ${srcs})
    set(scope PUBLIC)
    if(ARG_FILE_BY_FILE)
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    endif()
    if(ARG_ALONE)
      set_source_files_properties(${ARG_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope}
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/Sources>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${TARVO_PLATFORM_FORWARD_INCLUDE_DIR}>)
  if(ARG_DEPS)
    target_link_libraries(${target} ${scope} ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TARVO_LIBRARY_TARGETS ${target})
endfunction()

# The main of every tarvo_test executable (tests/support/test_main.cc):
# GoogleTest's, or a child entry named in the environment, so code that a
# test runs in a second process is no test case of its own.
function(_tarvo_test_main)
  if(NOT TARGET tarvo_test_main)
    add_library(tarvo_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_main.cc)
    target_include_directories(tarvo_test_main PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(tarvo_test_main PUBLIC GTest::gtest)
  endif()
endfunction()

# tarvo_test(<target> SOURCES files... DEPS targets... [LABELS labels...])
# One GoogleTest executable; every test case becomes a CTest test carrying
# its one label ("threaded" marks suites that the ThreadSanitizer job runs,
# "slow" marks suites that take more than a few seconds).
function(tarvo_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  _tarvo_test_main()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} tarvo_test_main GTest::gtest GTest::gmock)
  if(TARGET tarvo_test_pch)
    target_precompile_headers(${target} REUSE_FROM tarvo_test_pch)
  endif()
  if(TARVO_TEST_UNITY)
    # A few test sources per compiler run: the headers they share are parsed
    # once per batch.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARVO_TEST_UNITY})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # An empty label list would swallow the next property name.
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # gtest_discover_tests flattens its property list, so a second label
  # would be lost without a word: refuse it here instead.
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "tarvo_test(${target}): one label only (got ${ARG_LABELS}); "
                        "register a suite that needs several labels with add_test")
  endif()
  if(ARG_LABELS STREQUAL "threaded")
    # The ThreadSanitizer tree builds only these (target threaded_tests).
    set_property(GLOBAL APPEND PROPERTY TARVO_THREADED_TESTS ${target})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
