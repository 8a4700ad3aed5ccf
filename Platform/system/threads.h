// The threads of the running process and their CPU time, read from
// /proc/self/task.
//
// Thread safety: every function may be called from any thread; they keep no
// state.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace plat {

// The kernel ids of the process's threads, in the order /proc lists them;
// nullopt when the list cannot be read.
std::optional<std::vector<long>> ThreadIds();

struct ThreadCpuTicks {
  uint64_t used = 0;   // user + system time, in clock ticks
  uint64_t start = 0;  // start time after boot, in clock ticks
};
// The CPU time of one thread of this process; nullopt when the thread has
// ended or its record cannot be read.
std::optional<ThreadCpuTicks> ThreadCpuTime(long thread_id);

// Clock ticks per second (the unit of ThreadCpuTicks).
double ClockTicksPerSecond();

}  // namespace plat
