// Helpers of the plugin and reboot-analyzer tests: a private cache root per
// test binary.
#pragma once

#include <stdlib.h>

#include <string>

namespace zarn_test {

// A new temporary folder (not removed: the tests' child processes share it).
inline std::string MakeTempFolder(const char* prefix) {
  std::string path = std::string("/tmp/") + prefix + "-XXXXXX";
  char* made = mkdtemp(path.data());
  return made ? std::string(made) : std::string();
}

}  // namespace zarn_test
