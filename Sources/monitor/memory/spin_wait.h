// The wait of the allocation logger's spin locks: a few turns on the
// processor, then the core is given away on every further turn.
//
// The holder of a spin lock may have been preempted on the waiter's own
// core (a busy machine; an allocating thread holds its buffer's lock for a
// good part of its time): a waiter that only spins would keep the holder
// from running for the rest of its time slice.
//
// Thread safety: one object per waiting call. No allocation, no lock: fit
// for the allocation hook.
#pragma once

#include <thread>

class tvk_zarn_spin_wait {
 public:
  void pause() {
    if (++turns_ < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
      return;
    }
    std::this_thread::yield();
  }

 private:
  int turns_ = 0;
};
