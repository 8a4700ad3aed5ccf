# The platform classes a host uses, installed as public headers: the URL
# loading classes, the UI classes with the display link and the run loop it
# runs on, the web view, the dispatch queues, and the object runtime they are
# all classes of (a host subclasses them and sends their messages).
#
# The headers are the platform layer's own (Platform/<folder>/<file>.h, the
# one place each class is declared and documented). Public headers name them
# "tarvo/platform/<folder>/<file>.h"; that name leads to
#  - in the package (and the build tree's tarvo_rum target, which offers what
#    the package offers): a copy of the header made at configure time in
#    <build>/public_include/tarvo/platform/, its includes of other platform
#    headers pointed at their copies (the value type's at "tarvo/value.h");
#    including a platform header that is not listed is a configure error, so
#    the installed set is always whole;
#  - in the tree's own code (tarvo_library targets): a header in
#    <build>/platform_forward/tarvo/platform/ that includes the original, so
#    code that includes both a public header and a platform header sees each
#    class once.
# Both are made again when a listed header changes. The umbrella headers
# include/tarvo/runtime.h, url_session.h, ui.h, web_view.h and
# dispatch_queue.h include them.
#
# The classes are compiled with default visibility (PLAT_VISIBLE_BEGIN/END)
# and exported by name through cmake/tarvo_rum.map; the rest of the platform
# layer stays inside the library. The namespace is tarvo::plat.
set(TARVO_PUBLIC_PLATFORM_HEADERS
  foundation/mutex.h
  foundation/thread_annotations.h
  foundation/visibility.h
  runtime/selector.h
  runtime/imp.h
  runtime/object.h
  runtime/class.h
  runtime/message.h
  runtime/class_definition.h
  runtime/runtime.h
  dispatch/dispatch_queue.h
  runloop/run_loop.h
  net/url.h
  net/http_header_fields.h
  net/url_request.h
  net/net_error.h
  net/url_session_configuration.h
  net/url_session_task_metrics.h
  net/url_session.h
  net/url_connection.h
  ui/ui_geometry.h
  ui/ui_view.h
  ui/ui_view_controller.h
  ui/ui_window.h
  ui/ui_table_view.h
  ui/display_link.h
  webview/script_budget.h
  webview/wk_web_view.h)

set(TARVO_PUBLIC_PLATFORM_INCLUDE_DIR ${CMAKE_BINARY_DIR}/public_include)
set(TARVO_PLATFORM_FORWARD_INCLUDE_DIR ${CMAKE_BINARY_DIR}/platform_forward)

# Writes `text` to `path` unless it holds that already (no rebuilds when
# nothing changed).
function(_tarvo_write_if_changed path text)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
endfunction()

# Removes the files under `root` that are not on the list (a header taken
# off the list is no longer offered).
function(_tarvo_remove_unlisted root)
  file(GLOB_RECURSE files RELATIVE ${root} ${root}/*)
  foreach(rel IN LISTS files)
    if(NOT rel IN_LIST TARVO_PUBLIC_PLATFORM_HEADERS)
      file(REMOVE ${root}/${rel})
    endif()
  endforeach()
endfunction()

function(_tarvo_copy_public_platform_headers)
  set(out_root ${TARVO_PUBLIC_PLATFORM_INCLUDE_DIR}/tarvo/platform)
  set(forward_root ${TARVO_PLATFORM_FORWARD_INCLUDE_DIR}/tarvo/platform)
  foreach(rel IN LISTS TARVO_PUBLIC_PLATFORM_HEADERS)
    set(src ${PROJECT_SOURCE_DIR}/Platform/${rel})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    file(READ ${src} text)
    string(REGEX MATCHALL "#include \"Platform/[^\"]+\"" includes "${text}")
    foreach(inc IN LISTS includes)
      string(REGEX REPLACE "#include \"Platform/([^\"]+)\"" "\\1" target "${inc}")
      if(target STREQUAL "foundation/value.h")
        set(public "tarvo/value.h")
      elseif(target IN_LIST TARVO_PUBLIC_PLATFORM_HEADERS)
        set(public "tarvo/platform/${target}")
      else()
        message(FATAL_ERROR "Platform/${rel}, a public header (cmake/TarvoPublicPlatform.cmake), "
                            "includes Platform/${target}, which is not one")
      endif()
      string(REPLACE "${inc}" "#include \"${public}\"" text "${text}")
    endforeach()
    _tarvo_write_if_changed(${out_root}/${rel} "${text}")
    _tarvo_write_if_changed(${forward_root}/${rel}
      "// Code of the tree names Platform/${rel} by its public name.\n#include \"Platform/${rel}\"\n")
  endforeach()
  _tarvo_remove_unlisted(${out_root})
  _tarvo_remove_unlisted(${forward_root})
endfunction()
_tarvo_copy_public_platform_headers()

# Offers the copies to the targets given (build tree) and installs them.
function(tarvo_public_platform_headers)
  foreach(target IN LISTS ARGN)
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${TARVO_PUBLIC_PLATFORM_INCLUDE_DIR}>)
  endforeach()
  install(DIRECTORY ${TARVO_PUBLIC_PLATFORM_INCLUDE_DIR}/tarvo
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          FILES_MATCHING PATTERN "*.h")
endfunction()
