// Locks held for short steps of the upload client's adds.
// Thread safety: as the mutex it holds.
#ifndef TARVO_C_PRODUCER_LOG_SPIN_LOCK_H
#define TARVO_C_PRODUCER_LOG_SPIN_LOCK_H

#include "Platform/foundation/mutex.h"

namespace obx {

// Tells the processor that the thread waits in a loop for another one.
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Holds a mutex that is held only for short steps (a few hundred
// nanoseconds): a contended one is usually free again soon, so the thread
// retries briefly before it sleeps, which spares threads that add at once
// a sleep and a wake-up each.
class SCOPED_CAPABILITY SpinThenLock {
 public:
  explicit SpinThenLock(tarvo::plat::Mutex &mu) ACQUIRE(mu) : SpinThenLock(mu, [] {}) {}
  // The same, running `on_contended()` once when the first try finds the
  // mutex held (work that the holder's step then overlaps).
  template <typename OnContended>
  SpinThenLock(tarvo::plat::Mutex &mu, OnContended on_contended) ACQUIRE(mu) NO_THREAD_SAFETY_ANALYSIS : mu_(mu) {
    if (mu_.TryLock()) return;
    on_contended();
    for (int i = 1; i < kTries; ++i) {
      CpuPause();
      if (mu_.TryLock()) return;
    }
    mu_.Lock();
  }
  ~SpinThenLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }
  SpinThenLock(const SpinThenLock &) = delete;
  SpinThenLock &operator=(const SpinThenLock &) = delete;

 private:
  static constexpr int kTries = 64;
  tarvo::plat::Mutex &mu_;
};

}  // namespace obx

#endif  // TARVO_C_PRODUCER_LOG_SPIN_LOCK_H
