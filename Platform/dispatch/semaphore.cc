/*
 * Counts under mu_ and waits on cv_. Timed waits measure their deadline on the installed clock and
 * register a clock waker, so a clock change wakes them to check again.
 */
#include "Platform/dispatch/semaphore.h"

#include <chrono>
#include <cmath>

#include "Platform/foundation/clock.h"
#include "Platform/runloop/clock_wake.h"

namespace tarvo::plat {

void DispatchSemaphore::Signal() {
  plat::MutexLock lock(mu_);
  ++value_;
  cv_.notify_one();
}

bool DispatchSemaphore::Wait(double timeout_seconds) {
  if (std::isnan(timeout_seconds)) timeout_seconds = 0;
  if (timeout_seconds < 0) {
    plat::MutexLock lock(mu_);
    cv_.wait(lock.native(), [&] {
      mu_.AssertHeld();
      return value_ > 0;
    });
    --value_;
    return true;
  }
  // Time-outs above 1e9 s use INT64_MAX / 4, so adding the current reading cannot overflow; 0.5 s
  // becomes 500000000 ns.
  const int64_t deadline = GetClock().MonotonicNanos() +
                           (timeout_seconds > 1e9 ? INT64_MAX / 4 : static_cast<int64_t>(timeout_seconds * 1e9));
  // Registered before taking mu_: the waker takes mu_ with the registry lock held.
  uint64_t waker = RegisterClockWaker([this] {
    plat::MutexLock lock(mu_);
    cv_.notify_all();
  });
  bool taken = false;
  {
    plat::MutexLock lock(mu_);
    for (;;) {
      if (value_ > 0) {
        --value_;
        taken = true;
        break;
      }
      // Computed again on each pass, since a wake may come from a clock change rather than from
      // Signal().
      int64_t wait_ns = NanosUntil(deadline, 3600LL * 1000000000LL);
      if (wait_ns <= 0) break;
      cv_.wait_for(lock.native(), std::chrono::nanoseconds(wait_ns));
    }
  }
  UnregisterClockWaker(waker);
  return taken;
}

}  // namespace tarvo::plat
