/*
 * Counts outstanding work in a shared State, and wakes waiters and runs notify blocks when the
 * count returns to zero. Enter raises the count. Leave lowers it, and the Leave that reaches zero
 * takes the pending notify list and submits each block to its queue. Async brackets a queued block
 * with Enter and a Leave that runs when the block returns. Wait sleeps on the condition variable,
 * and a clock waker makes it recheck its deadline against the installed clock.
 */
#include "Platform/dispatch/group.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/log_sink.h"
#include "Platform/foundation/mutex.h"
#include "Platform/runloop/clock_wake.h"

namespace plat {

struct DispatchGroup::State {
  plat::Mutex mu;
  std::condition_variable cv;
  long count GUARDED_BY(mu) = 0;
  std::vector<std::pair<std::shared_ptr<DispatchQueue>, DispatchBlock>> notify GUARDED_BY(mu);

  void Leave() EXCLUDES(mu) {
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, DispatchBlock>> ready;
    bool unmatched = false;
    {
      plat::MutexLock lock(mu);
      // A Leave with nothing entered is ignored, so the count never goes below zero.
      if (count == 0) {
        unmatched = true;
      } else {
        // Only the Leave that brings the count to zero flushes the notify list.
        if (--count > 0) return;
        // The list is swapped out so the blocks are submitted after the mutex is released.
        ready.swap(notify);
        cv.notify_all();
      }
    }
    if (unmatched) {  // logged outside the lock: the log sink is host code
      Log(LogLevel::kWarn, "dispatch", "DispatchGroup::Leave without a matching Enter ignored");
      return;
    }
    for (auto& [queue, block] : ready) queue->Async(std::move(block));
  }
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::Enter() {
  plat::MutexLock lock(state_->mu);
  ++state_->count;
}

void DispatchGroup::Leave() { state_->Leave(); }

void DispatchGroup::Async(const std::shared_ptr<DispatchQueue>& queue, DispatchBlock block) {
  if (!queue || !block) return;
  Enter();
  // The lambda holds its own reference to the state, so it stays valid even if the group is gone
  // before the block runs.
  queue->Async([state = state_, block = std::move(block)] {
    struct LeaveOnExit {
      State& state;
      ~LeaveOnExit() { state.Leave(); }
    } leave{*state};
    block();
  });
}

bool DispatchGroup::Wait(double timeout_seconds) {
  State& s = *state_;
  // A NaN timeout acts as zero: one check of the count, then return.
  if (std::isnan(timeout_seconds)) timeout_seconds = 0;
  // A negative timeout waits with no deadline.
  if (timeout_seconds < 0) {
    plat::MutexLock lock(s.mu);
    s.cv.wait(lock.native(), [&] {
      s.mu.AssertHeld();
      return s.count == 0;
    });
    return true;
  }
  // For example, 2.5 seconds gives 2,500,000,000 ns. Anything over 1e9 seconds becomes INT64_MAX /
  // 4, so the addition cannot overflow.
  const int64_t deadline = GetClock().MonotonicNanos() +
                           (timeout_seconds > 1e9 ? INT64_MAX / 4 : static_cast<int64_t>(timeout_seconds * 1e9));
  // Registered before taking the mutex: the waker takes it with the registry lock held.
  uint64_t waker = RegisterClockWaker([&s] {
    plat::MutexLock lock(s.mu);
    s.cv.notify_all();
  });
  bool done = false;
  {
    plat::MutexLock lock(s.mu);
    for (;;) {
      if (s.count == 0) {
        done = true;
        break;
      }
      // Each round sleeps at most an hour, and the loop then checks the count and the deadline
      // again.
      int64_t wait_ns = NanosUntil(deadline, 3600LL * 1000000000LL);
      if (wait_ns <= 0) break;
      s.cv.wait_for(lock.native(), std::chrono::nanoseconds(wait_ns));
    }
  }
  // The waker refers to the state by reference, so it is removed before returning.
  UnregisterClockWaker(waker);
  return done;
}

void DispatchGroup::Notify(const std::shared_ptr<DispatchQueue>& queue, DispatchBlock block) {
  if (!queue || !block) return;
  {
    plat::MutexLock lock(state_->mu);
    // With nothing outstanding, the block is submitted right away.
    if (state_->count > 0) {
      state_->notify.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue->Async(std::move(block));
}

}  // namespace plat
