# tarvo_e2e_support: what an end-to-end run of the real agent needs around it
# (e2e_support.h). Shared by the end-to-end tests and the end-to-end
# benchmark, which can be built without the tests; both include this file
# and whichever is configured first defines the library.
if(NOT TARGET tarvo_e2e_support)
  add_library(tarvo_e2e_support STATIC ${CMAKE_CURRENT_LIST_DIR}/e2e_support.cc)
  target_link_libraries(tarvo_e2e_support PUBLIC collector_lib core_utils platform_net platform_runloop
                        platform_system platform_keychain)
  target_include_directories(tarvo_e2e_support PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/Sources
                             ${PROJECT_SOURCE_DIR}/include)
endif()
