# Packaging: one shared library, libtarvo_rum.so, that carries every library
# target of the tree (platform layer, resources, upload client, core,
# capture, monitor, facade: the TARVO_LIBRARY_TARGETS list that tarvo_library()
# fills), the public headers, a CMake package (find_package(TarvoRUM) ->
# TarvoRUM::tarvo_rum) and a pkg-config file (tarvo-rum.pc).
#
# The shared library is linked from the object files of the static library
# targets, so every object is in it (also those that only register
# themselves from static initialisers, like the upload bridge's hook), and
# the third-party libraries those targets use are linked into it.
#
# Exports: every library target is compiled with hidden visibility (top-level
# CMakeLists.txt), the public interface carries TARVO_EXPORT, and the version
# script cmake/tarvo_rum.map lists what the library exports and makes the
# rest local (also the bundled third-party code). The installed headers are
# the public interface: include/tarvo/ (facade, value type, export macro),
# the upload client's producer headers as include/tarvo/producer/ and the
# loader functions as include/tarvo/tarvo_dl.h. In the build tree the target
# offers include/ only, so a host built there (examples/demo) sees what an
# installed package offers.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(_tarvo_libs GLOBAL PROPERTY TARVO_LIBRARY_TARGETS)
list(REMOVE_DUPLICATES _tarvo_libs)

set(_tarvo_objects "")
set(_tarvo_external "")
foreach(_lib IN LISTS _tarvo_libs)
  if(NOT TARGET ${_lib})
    continue()
  endif()
  get_target_property(_type ${_lib} TYPE)
  if(_type STREQUAL "STATIC_LIBRARY" OR _type STREQUAL "OBJECT_LIBRARY")
    list(APPEND _tarvo_objects "$<TARGET_OBJECTS:${_lib}>")
    get_target_property(_deps ${_lib} LINK_LIBRARIES)
  elseif(_type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(_deps ${_lib} INTERFACE_LINK_LIBRARIES)
  else()
    continue()
  endif()
  # Keep the dependencies that are not themselves part of the bundle.
  foreach(_dep IN LISTS _deps)
    if(_dep AND NOT _dep IN_LIST _tarvo_libs)
      list(APPEND _tarvo_external ${_dep})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _tarvo_external)

add_library(tarvo_rum SHARED ${_tarvo_objects})
set_target_properties(tarvo_rum PROPERTIES
  LINKER_LANGUAGE CXX
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME tarvo_rum)
target_link_libraries(tarvo_rum PRIVATE ${_tarvo_external})
set(_tarvo_version_script ${PROJECT_SOURCE_DIR}/cmake/tarvo_rum.map)
target_link_options(tarvo_rum PRIVATE "LINKER:--version-script=${_tarvo_version_script}")
set_property(TARGET tarvo_rum APPEND PROPERTY LINK_DEPENDS ${_tarvo_version_script})
target_include_directories(tarvo_rum INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(tarvo_rum INTERFACE cxx_std_20)
add_library(TarvoRUM::tarvo_rum ALIAS tarvo_rum)
# The platform classes a host uses, as public headers under tarvo/platform/
# (cmake/TarvoPublicPlatform.cmake).
tarvo_public_platform_headers(tarvo_rum)

# Public headers: the public include tree as it is, and the exported
# interfaces that live beside their code (they include only each other,
# by sibling name, and tarvo/export.h).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tarvo
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/Sources/c_producer/src/log_define.h
              ${PROJECT_SOURCE_DIR}/Sources/c_producer/src/log_sds.h
              ${PROJECT_SOURCE_DIR}/Sources/c_producer/src/log_producer_config.h
              ${PROJECT_SOURCE_DIR}/Sources/c_producer/src/log_producer_client.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvo/producer)
install(FILES ${PROJECT_SOURCE_DIR}/Sources/core/images/tarvo_dl.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvo)

install(TARGETS tarvo_rum EXPORT TarvoRUMTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT TarvoRUMTargets
        NAMESPACE TarvoRUM::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvoRUM)

set(_tarvo_pkg_dir ${CMAKE_CURRENT_BINARY_DIR}/tarvo_package)
file(WRITE ${_tarvo_pkg_dir}/TarvoRUMConfig.cmake.in
"@PACKAGE_INIT@
# TarvoRUM: the real-user-monitoring agent. Imported target:
#   TarvoRUM::tarvo_rum  (shared library; headers as <tarvo/TarvoRUMSDK.h>)
include(\"\${CMAKE_CURRENT_LIST_DIR}/TarvoRUMTargets.cmake\")
check_required_components(TarvoRUM)
")
configure_package_config_file(${_tarvo_pkg_dir}/TarvoRUMConfig.cmake.in
  ${_tarvo_pkg_dir}/TarvoRUMConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvoRUM)
write_basic_package_version_file(${_tarvo_pkg_dir}/TarvoRUMConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${_tarvo_pkg_dir}/TarvoRUMConfig.cmake ${_tarvo_pkg_dir}/TarvoRUMConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvoRUM)

# pkg-config: prefix-relative paths, so the installed tree can move (and
# `cmake --install --prefix` elsewhere works).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TARVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(TARVO_PC_PREFIX "\${pcfiledir}")
  string(REPLACE "/" ";" _parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  foreach(_p IN LISTS _parts)
    if(_p)
      string(APPEND TARVO_PC_PREFIX "/..")
    endif()
  endforeach()
endif()
file(WRITE ${_tarvo_pkg_dir}/tarvo-rum.pc.in
"prefix=@TARVO_PC_PREFIX@
exec_prefix=\${prefix}
libdir=\${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=\${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: tarvo-rum
Description: Tarvo RUM agent: real-user monitoring for Linux hosts
Version: @PROJECT_VERSION@
Libs: -L\${libdir} -ltarvo_rum
Cflags: -I\${includedir} -std=c++20
")
configure_file(${_tarvo_pkg_dir}/tarvo-rum.pc.in ${_tarvo_pkg_dir}/tarvo-rum.pc @ONLY)
install(FILES ${_tarvo_pkg_dir}/tarvo-rum.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
