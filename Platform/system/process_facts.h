// Facts about this process read from /proc and the cgroup files: whether a
// debugger traces it, its resident memory, the memory still available to it,
// and the CPU usage of its threads.
//
// Thread safety: the free functions may be called from any thread. A
// ThreadCpuMeter belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::plat {

// The "TracerPid:" field of /proc/self/status is not 0.
bool IsTracedByDebugger();
// Parses a /proc/<pid>/status text; false when the field is missing or 0.
bool ParseTracedFlag(std::string_view status_text);

// Resident memory of the process in bytes (VmRSS); 0 when unknown.
uint64_t ResidentMemoryBytes();

// Memory still available to the process in bytes: the cgroup limit minus the
// cgroup's usage when a (v2 or v1) limit is set, else "MemAvailable" of
// /proc/meminfo; 0 when unknown.
uint64_t AvailableMemoryBytes();
// The "MemAvailable" line of a /proc/meminfo text in bytes; 0 when missing.
uint64_t ParseMemAvailable(std::string_view meminfo_text);

// The GNU build id of the main executable as upper-case hex text, empty when
// it has none.
std::string MainExecutableBuildId();

// CPU usage of every thread of the process, in percent of one core, over the
// time since the previous Sample() (since each thread started, on the first
// sample or for a new thread). Time is read from the process's own CPU
// clock's companion, the installed plat clock's monotonic reading.
class ThreadCpuMeter {
 public:
  struct ThreadUsage {
    pid_t tid = 0;
    float percent = 0;  // percent of one core
  };
  // nullopt when the thread list cannot be read.
  std::optional<std::vector<ThreadUsage>> Sample();

 private:
  struct Previous {
    uint64_t used_ticks = 0;
    int64_t at_nanos = 0;
  };
  std::map<pid_t, Previous> previous_;
};

}  // namespace tarvo::plat
