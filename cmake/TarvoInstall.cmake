# Packaging: the library in two forms, made from the object files of every
# library target of the tree (platform layer, resources, upload client,
# core, capture, monitor, facade: the TARVO_LIBRARY_TARGETS list that
# tarvo_library() fills), the public headers, a CMake package
# (find_package(TarvoRUM)) and a pkg-config file (tarvo-rum.pc):
#   tarvo_rum         libtarvo_rum.so, TarvoRUM::tarvo_rum
#   tarvo_rum_static  libtarvo_rum.a, TarvoRUM::tarvo_rum_static
# CMake's BUILD_SHARED_LIBS (unset means ON) chooses the package: ON
# installs both, TarvoRUM::tarvo_rum being the shared library; OFF installs
# the static library only, and TarvoRUM::tarvo_rum and tarvo-rum.pc name it.
# The allocation hook library (Platform/alloc) joins the package as
# TarvoRUM::tarvo_alloc_hook where it is built.
#
# The shared library is linked from the object files of the static library
# targets, so every object is in it (also those that only register
# themselves from static initialisers, like the upload bridge's hook), and
# the third-party libraries those targets use are linked into it.
#
# Exports: every library target is compiled with hidden visibility (top-level
# CMakeLists.txt), the public interface carries TARVO_EXPORT, and the version
# script cmake/tarvo_rum.map lists what the library exports and makes the
# rest local (also the bundled third-party code). The static library is one
# object in which exactly the shared library's exports stay global
# (cmake/tarvo_static_archive.py), so a host sees the same names either
# way. The installed headers are the public interface: include/tarvo/
# (facade, value type, export macro, version), the upload client's producer
# headers as include/tarvo/producer/ and the loader functions as
# include/tarvo/tarvo_dl.h. In the build tree the targets offer include/
# only, so a host built there (examples/demo) sees what an installed package
# offers. The headers need C++17 (C for the producer and loader headers).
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
target_compile_features(tarvo_rum INTERFACE cxx_std_17)

if(DEFINED BUILD_SHARED_LIBS AND NOT BUILD_SHARED_LIBS)
  set(_tarvo_shared_package OFF)
else()
  set(_tarvo_shared_package ON)
endif()

# The system libraries behind ${_tarvo_external} (cmake/TarvoDeps.cmake), as
# a host of the installed static library links them.
set(_tarvo_static_system_libs curl ssl crypto z ${LZ4_LIBRARIES} mbedcrypto ${UNWIND_LIBRARIES} ${CMAKE_DL_LIBS})

# The static library: one relocatable object made of the same object files,
# in which only the shared library's exports stay global.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# GNU ld, for --force-group-allocation.
find_program(TARVO_GNU_LD NAMES ld.bfd ld REQUIRED)
set(_tarvo_static_dir ${CMAKE_CURRENT_BINARY_DIR}/tarvo_static)
file(GENERATE OUTPUT ${_tarvo_static_dir}/objects.txt CONTENT "$<JOIN:${_tarvo_objects},\n>\n")
add_custom_command(OUTPUT ${_tarvo_static_dir}/tarvo_rum.o
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/tarvo_static_archive.py ${TARVO_GNU_LD}
          ${CMAKE_OBJCOPY} ${CMAKE_NM} $<TARGET_FILE:tarvo_rum> ${_tarvo_static_dir}/objects.txt
          ${_tarvo_static_dir}/tarvo_rum.o
  DEPENDS tarvo_rum ${PROJECT_SOURCE_DIR}/cmake/tarvo_static_archive.py ${_tarvo_static_dir}/objects.txt
  COMMENT "Making the object of libtarvo_rum.a (the public interface global, the rest local)"
  VERBATIM)
set_source_files_properties(${_tarvo_static_dir}/tarvo_rum.o PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
add_library(tarvo_rum_static STATIC ${_tarvo_static_dir}/tarvo_rum.o)
set_target_properties(tarvo_rum_static PROPERTIES
  LINKER_LANGUAGE CXX
  OUTPUT_NAME tarvo_rum
  EXPORT_NAME tarvo_rum_static)
target_include_directories(tarvo_rum_static INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(tarvo_rum_static INTERFACE cxx_std_17)
target_link_libraries(tarvo_rum_static INTERFACE
  "$<BUILD_INTERFACE:${_tarvo_external}>"
  "$<INSTALL_INTERFACE:${_tarvo_static_system_libs};Threads::Threads>")

add_library(TarvoRUM::tarvo_rum_static ALIAS tarvo_rum_static)
if(_tarvo_shared_package)
  add_library(TarvoRUM::tarvo_rum ALIAS tarvo_rum)
else()
  add_library(TarvoRUM::tarvo_rum ALIAS tarvo_rum_static)
endif()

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

set(_tarvo_installed tarvo_rum_static)
if(_tarvo_shared_package)
  list(PREPEND _tarvo_installed tarvo_rum)
endif()
if(TARGET tarvo_alloc_hook)
  set_target_properties(tarvo_alloc_hook PROPERTIES EXPORT_NAME tarvo_alloc_hook)
  list(APPEND _tarvo_installed tarvo_alloc_hook)
endif()
install(TARGETS ${_tarvo_installed} EXPORT TarvoRUMTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The licence, and those of the code compiled into the library.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/LICENSES/README.md
              ${PROJECT_SOURCE_DIR}/LICENSES/Duktape.txt ${PROJECT_SOURCE_DIR}/LICENSES/RapidJSON.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(EXPORT TarvoRUMTargets
        NAMESPACE TarvoRUM::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TarvoRUM)

set(_tarvo_pkg_dir ${CMAKE_CURRENT_BINARY_DIR}/tarvo_package)
file(WRITE ${_tarvo_pkg_dir}/TarvoRUMConfig.cmake.in
"@PACKAGE_INIT@
# TarvoRUM: the real-user-monitoring agent. Imported targets:
#   TarvoRUM::tarvo_rum         the library (headers as <tarvo/TarvoRUMSDK.h>):
#                               the shared one, or the static one in a
#                               package built with BUILD_SHARED_LIBS=OFF
#   TarvoRUM::tarvo_rum_static  the static library
#   TarvoRUM::tarvo_alloc_hook  the allocation hook library, to preload
#                               (LD_PRELOAD=\$<TARGET_FILE:...>), where built
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(\"\${CMAKE_CURRENT_LIST_DIR}/TarvoRUMTargets.cmake\")
if(NOT TARGET TarvoRUM::tarvo_rum)
  add_library(TarvoRUM::tarvo_rum INTERFACE IMPORTED)
  set_target_properties(TarvoRUM::tarvo_rum PROPERTIES INTERFACE_LINK_LIBRARIES TarvoRUM::tarvo_rum_static)
endif()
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
Libs: -L\${libdir} -ltarvo_rum@TARVO_PC_STATIC_LIBS@
Libs.private:@TARVO_PC_PRIVATE_LIBS@
Cflags: -I\${includedir}
")
# Linking the static library takes the system libraries too: always in a
# static-only package, with --static where both are installed.
set(_tarvo_pc_system_libs "")
foreach(_lib IN LISTS _tarvo_static_system_libs)
  string(APPEND _tarvo_pc_system_libs " -l${_lib}")
endforeach()
string(APPEND _tarvo_pc_system_libs " -pthread")
if(_tarvo_shared_package)
  set(TARVO_PC_STATIC_LIBS "")
  set(TARVO_PC_PRIVATE_LIBS "${_tarvo_pc_system_libs}")
else()
  set(TARVO_PC_STATIC_LIBS "${_tarvo_pc_system_libs}")
  set(TARVO_PC_PRIVATE_LIBS "")
endif()
configure_file(${_tarvo_pkg_dir}/tarvo-rum.pc.in ${_tarvo_pkg_dir}/tarvo-rum.pc @ONLY)
install(FILES ${_tarvo_pkg_dir}/tarvo-rum.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
