/*
 * Reads the running program's file path from the /proc/self/exe link.
 */
#include "Platform/foundation/path.h"

#include <limits.h>
#include <unistd.h>

namespace plat {

std::string ProcessExecutablePath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink writes no terminator, so the string takes the returned length; a failure (-1) gives
  // an empty string.
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace plat
