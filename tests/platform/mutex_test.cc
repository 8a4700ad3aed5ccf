#include "Platform/foundation/mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace {

// Whether another thread can take `mu` right now.
template <typename M>
bool FreeForOthers(M& mu) {
  bool taken = false;
  std::thread other([&] {
    if (mu.TryLock()) {
      taken = true;
      mu.Unlock();
    }
  });
  other.join();
  return taken;
}

TEST(MutexTest, ScopedLockHoldsUntilUnlockOrEndOfScope) {
  plat::Mutex mu;
  {
    plat::MutexLock lock(mu);
    EXPECT_FALSE(FreeForOthers(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeForOthers(mu));
    lock.Lock();
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));
  {
    // Unlocked before the end of the scope: the destructor must not unlock again.
    plat::MutexLock lock(mu);
    lock.Unlock();
  }
  EXPECT_TRUE(FreeForOthers(mu));
}

TEST(MutexTest, RecursiveMutexIsReentrantOnItsThreadOnly) {
  plat::RecursiveMutex mu;
  // Re-entered from a callee, the way the agent's recursive locks are (the
  // analysis does not model re-entry within one function).
  auto reenter = [&] {
    plat::RecursiveMutexLock inner(mu);
    return FreeForOthers(mu);
  };
  plat::RecursiveMutexLock outer(mu);
  EXPECT_FALSE(reenter());
  EXPECT_FALSE(FreeForOthers(mu));  // still held by `outer`
  outer.Unlock();
  EXPECT_TRUE(FreeForOthers(mu));
}

// A flag handed from one thread to another through a condition variable
// waiting on the scoped lock's native() lock.
struct Handoff {
  plat::Mutex mu;
  std::condition_variable cv;
  int value GUARDED_BY(mu) = 0;
};

TEST(MutexTest, ConditionVariableWaitsOnTheScopedLock) {
  Handoff h;
  std::thread producer([&] {
    plat::MutexLock lock(h.mu);
    h.value = 42;
    h.cv.notify_all();
  });
  int seen = 0;
  {
    plat::MutexLock lock(h.mu);
    h.cv.wait(lock.native(), [&] {
      h.mu.AssertHeld();
      return h.value != 0;
    });
    seen = h.value;
    EXPECT_FALSE(FreeForOthers(h.mu));  // held again after the wait
  }
  producer.join();
  EXPECT_EQ(seen, 42);
}

}  // namespace
