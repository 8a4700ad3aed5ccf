// WaitUntil: the tests' one way to wait for something another thread does.
//
// Two forms: one polls a predicate that reads thread-safe state; the other
// waits on a condition variable for a predicate over state that the mutex
// of `lock` guards (the predicate runs with the lock held). Both give up
// after `limit` of real time, an upper bound for things that take
// milliseconds, never a speed check.
//
// Thread safety: any thread; the predicate must be safe to call from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvo_test {

inline constexpr std::chrono::seconds kSanityWait{15};

// Polls `pred` every 2 ms until it holds or `limit` passes; answers pred().
template <typename Pred>
bool WaitUntil(Pred&& pred, std::chrono::steady_clock::duration limit = kSanityWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Waits on `cv` (holding `lock`) until `pred` holds or `limit` passes;
// answers pred().
template <typename Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred&& pred,
               std::chrono::steady_clock::duration limit = kSanityWait) {
  return cv.wait_for(lock, limit, pred);
}

}  // namespace tarvo_test
