/*
 * Reads /proc and cgroup text through file::ReadFile, capped at 1 MiB, and pulls numbers from
 * lines that start with a key. An unreadable file comes back as empty text, so each derived value
 * becomes 0 or false rather than an error. The parse steps are split from the reads
 * (ParseTracedFlag, ParseMemAvailable) so that given texts can be parsed without /proc.
 * ThreadCpuMeter keeps, per thread id, the tick count and monotonic time of its last sample. Each
 * Sample() replaces that map with one holding only the threads seen in that sample.
 */
#include "Platform/system/process_facts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/foundation/clock.h"
#include "Platform/loader/loader.h"
#include "Platform/system/file.h"
#include "Platform/system/threads.h"

namespace tarvo::plat {
namespace {

constexpr size_t kMaxProcText = 1 << 20;

std::string ReadProc(const std::string& path) {
  std::string text;
  if (!file::ReadFile(path, kMaxProcText, &text).ok()) return {};
  return text;
}

// The number after "<key>" at the start of a line, 0 when there is none.
uint64_t LineValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.substr(0, key.size()) == key) {
      std::string rest(line.substr(key.size()));
      return std::strtoull(rest.c_str(), nullptr, 10);
    }
    // After a last line with no newline, end equals the size, so pos goes one past it and the loop
    // ends.
    pos = end + 1;
  }
  return 0;
}

// A cgroup limit file's value; nullopt for "max", empty or unreadable.
std::optional<uint64_t> ReadLimit(const std::string& path) {
  std::string text = ReadProc(path);
  // "max" is how cgroup v2 writes "no limit"; text that does not start with a number is rejected
  // just below.
  if (text.empty() || text.compare(0, 3, "max") == 0) return std::nullopt;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str()) return std::nullopt;
  // cgroup v1 writes a huge number for "no limit".
  if (value >= (1ULL << 60)) return std::nullopt;
  return value;
}

}  // namespace

bool ParseTracedFlag(std::string_view status_text) { return LineValue(status_text, "TracerPid:") != 0; }

bool IsTracedByDebugger() { return ParseTracedFlag(ReadProc("/proc/self/status")); }

// VmRSS is given in kB: "VmRSS:  2048 kB" gives 2097152 bytes.
uint64_t ResidentMemoryBytes() { return LineValue(ReadProc("/proc/self/status"), "VmRSS:") * 1024; }

uint64_t ParseMemAvailable(std::string_view meminfo_text) {
  return LineValue(meminfo_text, "MemAvailable:") * 1024;
}

// With cgroup v2, a line "0::/user.slice/x.scope" gives base "/sys/fs/cgroup/user.slice/x.scope",
// and the root group "/" gives "/sys/fs/cgroup". A memory.max of "max" skips the branch and falls
// through to /proc/meminfo. A limit of 1000 with usage 400 gives 600; usage that is unreadable or
// at or above the limit gives 0.
uint64_t AvailableMemoryBytes() {
  // cgroup v2 (the process's group is "0::<path>" in /proc/self/cgroup).
  std::string groups = ReadProc("/proc/self/cgroup");
  size_t v2 = groups.find("0::");
  if (v2 != std::string::npos) {
    size_t end = groups.find('\n', v2);
    std::string group = groups.substr(v2 + 3, end == std::string::npos ? std::string::npos : end - v2 - 3);
    const std::string base = "/sys/fs/cgroup" + (group == "/" ? std::string() : group);
    if (std::optional<uint64_t> limit = ReadLimit(base + "/memory.max")) {
      std::optional<uint64_t> usage = ReadLimit(base + "/memory.current");
      return usage && *usage < *limit ? *limit - *usage : 0;
    }
  } else if (std::optional<uint64_t> limit = ReadLimit("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
    std::optional<uint64_t> usage = ReadLimit("/sys/fs/cgroup/memory/memory.usage_in_bytes");
    return usage && *usage < *limit ? *limit - *usage : 0;
  }
  return ParseMemAvailable(ReadProc("/proc/meminfo"));
}

// Each build-id byte becomes two upper-case hex digits (bytes 0x0a, 0xff give "0AFF"); the 3-byte
// buffer holds two digits plus the NUL. With no ELF facts or no build id, the answer is empty.
std::string MainExecutableBuildId() {
  std::optional<loader::ElfFacts> facts = loader::ReadElfFacts(loader::ImageHeader(0));
  if (!facts || facts->build_id == nullptr) return {};
  std::string text;
  char byte[3];
  for (size_t i = 0; i < facts->build_id_size; ++i) {
    std::snprintf(byte, sizeof byte, "%02X", facts->build_id[i]);
    text += byte;
  }
  return text;
}

// A thread seen before is measured from its previous sample: at 100 ticks per second, 500 then 650
// ticks over 1 s gives 1.5 s / 1 s = 150%. A new thread, or every thread on the first call, is
// measured from its start: its start tick over hz, taken from uptime, gives its lifetime so far.
// The now > at_nanos check keeps the interval from being zero or negative.
std::optional<std::vector<ThreadCpuMeter::ThreadUsage>> ThreadCpuMeter::Sample() {
  std::optional<std::vector<long>> ids = ThreadIds();
  if (!ids) return std::nullopt;
  const int64_t now = GetClock().MonotonicNanos();
  const double hz = ClockTicksPerSecond();
  const double uptime = UptimeSeconds();
  std::map<pid_t, Previous> next;
  std::vector<ThreadUsage> usages;
  usages.reserve(ids->size());
  for (long id : *ids) {
    std::optional<ThreadCpuTicks> ticks = ThreadCpuTime(id);
    if (!ticks) continue;  // ended meanwhile
    const auto tid = static_cast<pid_t>(id);
    double used_seconds = 0;
    double elapsed = 0;
    auto it = previous_.find(tid);
    if (it != previous_.end() && now > it->second.at_nanos) {
      used_seconds = static_cast<double>(ticks->used - it->second.used_ticks) / hz;
      elapsed = static_cast<double>(now - it->second.at_nanos) / 1e9;
    } else {
      used_seconds = static_cast<double>(ticks->used) / hz;
      elapsed = uptime - static_cast<double>(ticks->start) / hz;
    }
    ThreadUsage usage;
    usage.tid = tid;
    // A zero or negative interval reports 0 rather than dividing by it.
    usage.percent = elapsed > 0 ? static_cast<float>(used_seconds * 100.0 / elapsed) : 0.0f;
    usages.push_back(usage);
    next[tid] = Previous{ticks->used, now};
  }
  // Threads missing from this sample drop out of the map, so the map only grows with the live
  // thread count.
  previous_ = std::move(next);
  return usages;
}

}  // namespace tarvo::plat
