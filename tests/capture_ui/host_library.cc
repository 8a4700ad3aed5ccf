// Opens the host library of the UI capture tests with the platform's loader
// (see host_controllers.h).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "Platform/loader/loader.h"
#include "Platform/runtime/runtime.h"
#include "host_controllers.h"

namespace tvk_ui_test {

const std::string& HostLibraryPath() {
  static const std::string path = TVK_UI_HOST_LIBRARY;
  return path;
}

plat::Class* HostClassNamed(const char* name) {
  static void* const handle = [] {
    // RTLD_NOW: a symbol the test program does not export fails here, with
    // the loader's message, not at the first call that needs it.
    void* h = plat::loader::DlOpen(HostLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* error = dlerror();
      std::fprintf(stderr, "cannot open the host library %s: %s\n", HostLibraryPath().c_str(),
                   error ? error : "unknown error");
      std::abort();
    }
    return h;
  }();
  (void)handle;
  plat::Class* cls = plat::LookUpClass(name);
  if (cls == nullptr) {
    std::fprintf(stderr, "the host library %s defines no class %s\n", HostLibraryPath().c_str(), name);
    std::abort();
  }
  return cls;
}

}  // namespace tvk_ui_test
