// The point data of the lag monitor: the main thread's point stack, how
// often each of its frames was seen and its profile while a main-thread
// dump is written, and the CPU-heavy threads' stacks and usage while a
// CPU-high dump is written. The monitor thread publishes them before the
// dump and clears them after; the dump_point* functions answer the current
// value to whoever asks (the crash reporter holds them as its point
// callbacks).
//
// The values live in memory prepared once, with fixed capacities (longer
// values are cut), behind a sequence counter: readers copy without locking
// or allocating and retry while a publication is under way, so every
// dump_point* function is async-signal-safe and never sees half a value
// (after a bounded number of retries it answers 0).
//
// Thread safety: Publish*/Clear* from one thread at a time (serialised by a
// mutex); dump_point* from any thread, a signal handler included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class TVKZarnPointData {
 public:
  static constexpr size_t kMaxStackFrames = 100;
  static constexpr size_t kMaxProfileBytes = 64 * 1024;
  static constexpr size_t kMaxCpuHeavyThreads = 8;

  struct CpuHeavyThread {
    std::vector<uint64_t> stack;
    float cpu = 0;
  };

  static void PublishMainThread(const std::vector<uint64_t>& stack, const std::vector<int32_t>& repeat_counts,
                                std::string_view profile);
  static void ClearMainThread();
  static void PublishCpuHeavyThreads(const std::vector<CpuHeavyThread>& threads);
  static void ClearCpuHeavyThreads();
};

// The point callbacks (see crash_reporter.h for the contract): each copies
// at most `capacity` items and answers how many items the value holds.
size_t dump_pointThreadCallback(uint64_t* addresses, size_t capacity);
size_t dump_pointThreadRepeatNumberCallback(int32_t* counts, size_t capacity);
size_t dump_pointThreadProfileCallback(char* bytes, size_t capacity);
size_t dump_pointCPUHighThreadCallback(size_t thread, uint64_t* addresses, size_t capacity);
size_t dump_pointCpuHighThreadCountCallback();
size_t dump_pointCpuHighThreadArrayCallBack(float* values, size_t capacity);
