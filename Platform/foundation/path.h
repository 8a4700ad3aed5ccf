// Paths: the last component of a path, and the running program's file.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace plat {

// What follows the path's last '/', or the whole path when it has none
// ("a/b/c" gives "c", "c" gives "c", "a/" gives ""). No allocation and no
// lock, so the crash and allocation paths use it too.
inline std::string_view LastPathComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The same for a C string, as a pointer into `path` (null for null).
inline const char* LastPathComponent(const char* path) {
  if (path == nullptr) return nullptr;
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// The running program's file as the kernel names it (/proc/self/exe, links
// resolved); "" when it cannot be read.
std::string ProcessExecutablePath();

}  // namespace plat
