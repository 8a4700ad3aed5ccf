/*
 * Tests TVKLock's mutual exclusion by probing it from a second thread. FreeForAnotherThread
 * reports whether some other thread could take the lock at that moment. The tests cover withLock
 * releasing the lock when its block throws, explicit lock/unlock, the TVKLockGuard scope, use
 * through std::lock_guard, and a counter raced by eight threads.
 */
#include "core/utils/TVKLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/utils/TVKException.h"

namespace {

// Runs try_lock on a fresh thread and joins it before returning, so the answer reflects the lock's
// state at the call. A successful probe unlocks at once, leaving the lock as it found it. Probing
// from another thread tests exclusion against others rather than the caller's own hold.
bool FreeForAnotherThread(TVKLock& lock) {
  bool took = false;
  std::thread([&] {
    if (lock.try_lock()) {
      took = true;
      lock.unlock();
    }
  }).join();
  return took;
}

TEST(TVKLockTest, WithLockReleasesTheLockWhenTheBlockThrowsAndLetsTheExceptionThrough) {
  auto lock = TVKLock::newLock();
  bool held_inside = false;
  try {
    lock->withLock([&] {
      held_inside = !FreeForAnotherThread(*lock);
      TVKException::raiseWithReason("inside");
    });
    FAIL() << "the exception did not reach the caller";
  } catch (const TVKException& e) {
    EXPECT_EQ(e.reason(), "inside");
  }
  EXPECT_TRUE(held_inside);
  EXPECT_TRUE(FreeForAnotherThread(*lock));
  // And the lock still works normally afterwards.
  EXPECT_EQ(lock->withLock([] { return 42; }), 42);
}

TEST(TVKLockTest, LockAndUnlockExcludeOtherThreads) {
  auto lock = TVKLock::newLock();
  lock->lock();
  EXPECT_FALSE(FreeForAnotherThread(*lock));
  lock->unlock();
  EXPECT_TRUE(FreeForAnotherThread(*lock));
  {
    TVKLockGuard guard(*lock);
    EXPECT_FALSE(FreeForAnotherThread(*lock));
  }
  EXPECT_TRUE(FreeForAnotherThread(*lock));
  // Each newLock call yields a distinct object.
  EXPECT_NE(TVKLock::newLock(), TVKLock::newLock());
}

TEST(TVKLockTest, WithLockSerialisesUpdatesFromManyThreads) {
  TVKLock lock;
  long counter = 0;  // deliberately not atomic: the lock is what protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        if (i % 2) {
          lock.withLock([&] { ++counter; });
        } else {
          if (i % 4) {
            // std::lock_guard accepts TVKLock because it offers lock() and unlock(). Mixing it
            // with withLock and TVKLockGuard shows all three serialise on the same lock.
            std::lock_guard<TVKLock> guard(lock);
            ++counter;
          } else {
            TVKLockGuard guard(lock);
            ++counter;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 5000 increments is 40000. An unserialised ++ on the plain long could lose
  // updates and leave the count short.
  EXPECT_EQ(counter, 8 * 5000);
}

}  // namespace
