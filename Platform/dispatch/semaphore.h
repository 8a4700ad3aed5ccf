// A counting semaphore whose time-outs are measured on the installed
// plat::Clock (so a FakeClock plus plat::NotifyClockChanged() drives them).
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Platform/foundation/mutex.h"

namespace tarvo::plat {

class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(int64_t value = 0) : value_(value) {}
  DispatchSemaphore(const DispatchSemaphore&) = delete;
  DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

  // Adds one and wakes a waiter.
  void Signal() EXCLUDES(mu_);
  // Takes one, waiting at most `timeout_seconds` (negative: without limit).
  // Answers false when the time ran out first.
  bool Wait(double timeout_seconds = -1) EXCLUDES(mu_);

 private:
  plat::Mutex mu_;
  std::condition_variable cv_;
  int64_t value_ GUARDED_BY(mu_);
};

}  // namespace tarvo::plat
