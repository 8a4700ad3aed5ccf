// Mutex types that clang's thread-safety analysis understands (the standard
// library's std::mutex carries no capability attributes, so a GUARDED_BY
// naming one would never be checked).
//
//   plat::Mutex           wraps std::mutex
//   plat::RecursiveMutex  wraps std::recursive_mutex (the analysis itself does
//                         not model re-entry: a function that takes it while a
//                         caller may hold it is not annotated EXCLUDES)
//   plat::MutexLock / plat::RecursiveMutexLock
//                         block-scoped holders; Unlock()/Lock() release and
//                         retake early; native() hands the std::unique_lock to
//                         a std::condition_variable (or _any) wait.
//
// A condition-variable predicate is a separate function to the analysis;
// it states that it runs with the lock held by calling mu.AssertHeld()
// first, e.g.
//   cv_.wait(lock.native(), [&] { mu_.AssertHeld(); return done_; });
//
// Thread safety: like the wrapped standard types. Only the thread that holds
// a mutex unlocks it; a MutexLock is used only by the thread that made it.
#pragma once

#include <mutex>

#include "Platform/foundation/thread_annotations.h"

namespace tarvo::plat {

namespace mutex_internal {

template <typename Native>
class CAPABILITY("mutex") BasicMutex {
 public:
  BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the calling code holds the mutex; no check at
  // run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // The wrapped mutex, for a std::unique_lock handed to a condition variable.
  Native& native() RETURN_CAPABILITY(this) { return mu_; }

 private:
  Native mu_;
};

template <typename Native>
class SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(BasicMutex<Native>& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~BasicMutexLock() RELEASE() {}
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

  // Releases the mutex before the end of the block / takes it again.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  // The held std::unique_lock, for std::condition_variable waits (which
  // release and retake it; the mutex is held again when the wait returns).
  std::unique_lock<Native>& native() { return lock_; }

 private:
  std::unique_lock<Native> lock_;
};

}  // namespace mutex_internal

using Mutex = mutex_internal::BasicMutex<std::mutex>;
using RecursiveMutex = mutex_internal::BasicMutex<std::recursive_mutex>;
using MutexLock = mutex_internal::BasicMutexLock<std::mutex>;
using RecursiveMutexLock = mutex_internal::BasicMutexLock<std::recursive_mutex>;

}  // namespace tarvo::plat
