#include "Platform/ui/process_launch.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Platform/system/file.h"

namespace tarvo::plat {

std::optional<double> ProcessStartBootSeconds() {
  std::string stat;
  if (!file::ReadFile("/proc/self/stat", 4096, &stat).ok()) return std::nullopt;
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses,
  // so fields are counted after the last ')'. The start time is field 22.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t pos = close + 1;
  int field = 2;
  while (pos < stat.size() && field < 22) {
    if (stat[pos] == ' ') ++field;
    ++pos;
  }
  if (field != 22 || pos >= stat.size()) return std::nullopt;
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(stat.c_str() + pos, &end, 10);
  if (end == stat.c_str() + pos) return std::nullopt;
  const long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  return static_cast<double>(ticks) / static_cast<double>(hz);
}

}  // namespace tarvo::plat
