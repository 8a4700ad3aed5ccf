#include "Platform/system/threads.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "Platform/system/file.h"

namespace tarvo::plat {
namespace {

// A /proc/<pid>/stat record is one short line.
constexpr size_t kMaxStatRecord = 4096;
// /proc/stat grows with the number of CPUs and interrupts.
constexpr size_t kMaxSystemStat = 4 * 1024 * 1024;

bool ParseTicks(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (*end != '\0') return false;
  *out = value;
  return true;
}

}  // namespace

std::optional<std::vector<long>> ThreadIds() {
  std::vector<std::string> names;
  if (!file::ListFolder("/proc/self/task", &names).ok()) return std::nullopt;
  std::vector<long> ids;
  ids.reserve(names.size());
  for (const std::string& name : names) ids.push_back(std::strtol(name.c_str(), nullptr, 10));
  return ids;
}

std::optional<ThreadCpuTicks> ThreadCpuTime(long thread_id) {
  std::string line;
  if (!file::ReadFile("/proc/self/task/" + std::to_string(thread_id) + "/stat", kMaxStatRecord, &line).ok()) {
    return std::nullopt;
  }
  // The command may hold spaces and parentheses: the fields start after the
  // last ")".
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  std::string field;
  while (rest >> field) fields.push_back(field);
  // After the command: state(0) ... utime(11) stime(12) ... starttime(19).
  ThreadCpuTicks ticks;
  uint64_t user = 0, system = 0;
  if (fields.size() < 20 || !ParseTicks(fields[11], &user) || !ParseTicks(fields[12], &system) ||
      !ParseTicks(fields[19], &ticks.start)) {
    return std::nullopt;
  }
  ticks.used = user + system;
  return ticks;
}

double ClockTicksPerSecond() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

std::optional<SystemCpuTicks> SystemCpuTime() {
  std::string text;
  if (!file::ReadFile("/proc/stat", kMaxSystemStat, &text).ok()) return std::nullopt;
  std::istringstream in(text);
  std::string label;
  SystemCpuTicks ticks;
  if (!(in >> label >> ticks.user >> ticks.nice >> ticks.system >> ticks.idle) || label != "cpu") {
    return std::nullopt;
  }
  return ticks;
}

double UptimeSeconds() {
  std::string text;
  if (!file::ReadFile("/proc/uptime", kMaxStatRecord, &text).ok()) return 0;
  std::istringstream in(text);
  double up = 0;
  in >> up;
  return up;
}

bool SetCurrentThreadName(const std::string& name) {
  char text[kThreadNameMaxLength + 1] = {};
  name.copy(text, kThreadNameMaxLength);
  return pthread_setname_np(pthread_self(), text) == 0;
}

std::optional<std::string> ThreadName(long thread_id) {
  std::string text;
  if (!file::ReadFile("/proc/self/task/" + std::to_string(thread_id) + "/comm", kMaxStatRecord, &text).ok()) {
    return std::nullopt;
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace tarvo::plat
