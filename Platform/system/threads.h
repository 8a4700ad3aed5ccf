// CPU time: the threads of the running process and their CPU time (from
// /proc/self/task), the whole system's CPU time (/proc/stat) and the time
// since boot (/proc/uptime). Thread names: the kernel keeps at most
// kThreadNameMaxLength bytes of a thread's name.
//
// Thread safety: every function may be called from any thread; they keep no
// state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::plat {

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

// Clock ticks per second (the unit of ThreadCpuTicks and SystemCpuTicks).
double ClockTicksPerSecond();

// The first ("cpu") line of /proc/stat: ticks of all CPUs together.
struct SystemCpuTicks {
  uint64_t user = 0;
  uint64_t nice = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
};
// nullopt when /proc/stat cannot be read or does not start with "cpu".
std::optional<SystemCpuTicks> SystemCpuTime();

// Seconds since boot (/proc/uptime); 0 when unknown.
double UptimeSeconds();

// The longest thread name the kernel keeps (without the terminating NUL).
inline constexpr size_t kThreadNameMaxLength = 15;
// Names the calling thread. A longer name is cut to its first
// kThreadNameMaxLength bytes (the kernel refuses longer names outright).
// Answers whether the kernel took the name.
bool SetCurrentThreadName(const std::string& name);
// The name of one thread of this process ("comm"); nullopt when the thread
// has ended or its record cannot be read.
std::optional<std::string> ThreadName(long thread_id);

}  // namespace tarvo::plat
