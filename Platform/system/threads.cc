/*
 * Reads this process's thread facts and the system's CPU and uptime figures from /proc.
 * ListThreadIds and ReadThreadName use only raw file calls, fixed buffers and hand-built paths,
 * with no allocation. ThreadIds, ThreadName and ThreadCpuTime wrap or parallel them with vectors,
 * strings and streams for ordinary callers.
 */
#include "Platform/system/threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "Platform/system/file.h"

namespace plat {
namespace {

// A /proc/<pid>/stat record is one short line.
constexpr size_t kMaxStatRecord = 4096;
// /proc/stat grows with the number of CPUs and interrupts.
constexpr size_t kMaxSystemStat = 4 * 1024 * 1024;

bool ParseTicks(const std::string& text, uint64_t* out) {
  // strtoull turns "" into 0, so empty text is refused first; text with trailing characters, such
  // as "12a", fails the end check.
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (*end != '\0') return false;
  *out = value;
  return true;
}

// "/proc/self/task/<id>/<leaf>" into `out` (64 bytes hold every id).
void TaskPath(long thread_id, const char* leaf, char (&out)[64]) {
  static const char kPrefix[] = "/proc/self/task/";
  size_t n = 0;
  for (const char* p = kPrefix; *p != '\0'; ++p) out[n++] = *p;
  char digits[24];
  size_t d = 0;
  // Digits come out least significant first and are reversed when copied: 1234 gives "4321",
  // written as "1234". An id of 0 or below is written as "0".
  unsigned long v = thread_id > 0 ? static_cast<unsigned long>(thread_id) : 0;
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && d < sizeof digits);
  while (d > 0) out[n++] = digits[--d];
  out[n++] = '/';
  // The leaf is cut short if needed, always leaving room for the terminating NUL.
  for (const char* p = leaf; *p != '\0' && n + 1 < sizeof out; ++p) out[n++] = *p;
  out[n] = '\0';
}

}  // namespace

size_t ListThreadIds(long* ids, size_t capacity, char* scratch, size_t scratch_size) {
  file::raw::FolderReader reader;
  if (file::raw::OpenFolder("/proc/self/task", scratch, scratch_size, &reader) != 0) return 0;
  size_t count = 0;
  while (const char* name = file::raw::NextEntry(&reader)) {
    long id = 0;
    for (const char* p = name; *p != '\0'; ++p) {
      if (*p < '0' || *p > '9') {
        id = -1;
        break;
      }
      id = id * 10 + (*p - '0');
    }
    // Any non-digit makes the id -1, so "." and ".." are skipped.
    if (id <= 0) continue;  // "." and ".."
    // Stopping at capacity means a count equal to capacity may hide more threads.
    if (count == capacity) break;
    ids[count++] = id;
  }
  file::raw::CloseFolder(&reader);
  return count;
}

std::optional<std::vector<long>> ThreadIds() {
  char scratch[8192];
  std::vector<long> ids(64);
  while (true) {
    const size_t count = ListThreadIds(ids.data(), ids.size(), scratch, sizeof scratch);
    // The calling thread is always listed, so 0 means the folder could not be read.
    if (count == 0) return std::nullopt;
    if (count < ids.size()) {
      ids.resize(count);
      return ids;
    }
    // Capacity grows 64, 256, 1024 until one pass leaves room to spare.
    ids.resize(ids.size() * 4);  // full: the list may hold more
  }
}


std::optional<ThreadCpuTicks> ThreadCpuTime(long thread_id) {
  std::string line;
  if (!file::ReadFile("/proc/self/task/" + std::to_string(thread_id) + "/stat", kMaxStatRecord, &line).ok()) {
    return std::nullopt;
  }
  // The command may hold spaces and parentheses: the fields start after the
  // last ")".
  size_t close = line.rfind(')');
  // close + 2 skips ") ". Field 3 of the record (state) becomes index 0, so utime (14), stime (15)
  // and starttime (22) land at 11, 12 and 19.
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
  // Only the first four counters of the "cpu" line are read; a line labelled "cpu0" is refused.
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
  // The array starts zeroed and copy() takes at most 15 bytes, so a longer name is cut to 15 and
  // stays NUL-terminated.
  name.copy(text, kThreadNameMaxLength);
  return pthread_setname_np(pthread_self(), text) == 0;
}

bool ReadThreadName(long thread_id, char* out, size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  char path[64];
  TaskPath(thread_id, "comm", path);
  const int fd = file::raw::Open(path, O_RDONLY);
  if (fd < 0) return false;
  const ssize_t got = file::raw::Read(fd, out, size - 1);
  (void)file::raw::Close(fd);  // read-only: nothing to lose
  if (got <= 0) {
    out[0] = '\0';
    return false;
  }
  size_t length = static_cast<size_t>(got);
  // The kernel ends comm with a newline: "worker\n", 7 bytes, becomes "worker".
  if (out[length - 1] == '\n') --length;
  out[length] = '\0';
  return true;
}

std::optional<std::string> ThreadName(long thread_id) {
  // 17 bytes hold 15 name bytes, the newline and the NUL.
  char name[kThreadNameMaxLength + 2];  // the name and the kernel's line end
  if (!ReadThreadName(thread_id, name, sizeof name)) return std::nullopt;
  return std::string(name);
}

}  // namespace plat
