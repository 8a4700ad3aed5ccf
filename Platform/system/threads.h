// The facts of this process's threads: their kernel ids and names and
// their CPU time (from /proc/self/task), and the whole system's CPU time
// (/proc/stat) and the time since boot (/proc/uptime). Thread names: the
// kernel keeps at most kThreadNameMaxLength bytes of a thread's name.
// (The calling thread's id: Platform/threads/stack_capture.h.)
//
// Thread safety: every function may be called from any thread; they keep no
// state. ListThreadIds() and ReadThreadName() are async-signal-safe (no
// allocation, no lock), for the crash path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat {

// The kernel ids of the process's threads, in the order /proc lists them;
// nullopt when the list cannot be read.
std::optional<std::vector<long>> ThreadIds();
// ThreadIds() into `ids` (at most `capacity`), reading the folder with the
// caller's `scratch` (at least file::raw::kFolderBufferMin bytes). Answers
// how many ids were written (0 when the list cannot be read).
size_t ListThreadIds(long* ids, size_t capacity, char* scratch, size_t scratch_size);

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
// ThreadName() into `out` (NUL-terminated, at most `size` - 1 bytes; room
// for kThreadNameMaxLength + 1 holds every name). Answers false, with `out`
// empty, when the name cannot be read.
bool ReadThreadName(long thread_id, char* out, size_t size);

}  // namespace plat
