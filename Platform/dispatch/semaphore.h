// A counting semaphore whose time-outs are measured on the installed
// plat::Clock (so a FakeClock plus plat::NotifyClockChanged() drives them).
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(int64_t value = 0) : value_(value) {}
  DispatchSemaphore(const DispatchSemaphore&) = delete;
  DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

  // Adds one and wakes a waiter.
  void Signal();
  // Takes one, waiting at most `timeout_seconds` (negative: without limit).
  // Answers false when the time ran out first.
  bool Wait(double timeout_seconds = -1);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t value_;  // guarded by mu_
};

}  // namespace plat
