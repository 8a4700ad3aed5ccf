// TVKLock is a plain, non-recursive mutex with a block-scoped form. It
// satisfies the standard Lockable requirements (lock, unlock, try_lock), so
// std::lock_guard and std::unique_lock work with it.
//
// Thread safety: any thread. A thread that holds the lock must not take it
// again (that deadlocks), and only the holder may unlock it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

class TVKLock {
 public:
  // A new lock.
  static std::shared_ptr<TVKLock> newLock();

  TVKLock() = default;
  TVKLock(const TVKLock&) = delete;
  TVKLock& operator=(const TVKLock&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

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
