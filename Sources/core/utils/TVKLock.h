// TVKLock is a plain, non-recursive mutex with a block-scoped form. It
// satisfies the standard Lockable requirements (lock, unlock, try_lock), so
// std::lock_guard and std::unique_lock work with it.
//
// It is a capability to clang's thread-safety analysis: fields marked
// GUARDED_BY(lock) are checked where a TVKLockGuard holds the lock. Code in
// a withLock() block is a separate function to the analysis; a block that
// touches guarded fields starts with lock.assertHeld().
//
// Thread safety: any thread. A thread that holds the lock must not take it
// again (that deadlocks), and only the holder may unlock it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "Platform/foundation/thread_annotations.h"

class CAPABILITY("mutex") TVKLock {
 public:
  // A new lock.
  static std::shared_ptr<TVKLock> newLock();

  TVKLock() = default;
  TVKLock(const TVKLock&) = delete;
  TVKLock& operator=(const TVKLock&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the calling code holds the lock; no check at
  // run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  // Runs `fn` with the lock held and answers its result. The lock is released
  // also when `fn` throws; the exception then continues to the caller.
  template <typename Fn>
  decltype(auto) withLock(Fn&& fn) {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::forward<Fn>(fn)();
  }

 private:
  std::mutex mutex_;
};

// Holds a TVKLock from construction to the end of the block.
class SCOPED_CAPABILITY TVKLockGuard {
 public:
  explicit TVKLockGuard(TVKLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~TVKLockGuard() RELEASE() { lock_.unlock(); }
  TVKLockGuard(const TVKLockGuard&) = delete;
  TVKLockGuard& operator=(const TVKLockGuard&) = delete;

 private:
  TVKLock& lock_;
};
