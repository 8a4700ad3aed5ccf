#include "core/native/vyn_sync.h"

#include <stdint.h>

#include <atomic>

namespace {

// The in-handler flag and the handling thread in one word: 0 while no
// handler runs, else the handling thread's token (the address of its
// thread-local marker, unique among live threads and never 0).
std::atomic<uintptr_t> g_handler_owner{0};
static_assert(std::atomic<uintptr_t>::is_always_lock_free);

thread_local char t_marker;

uintptr_t SelfToken() { return reinterpret_cast<uintptr_t>(&t_marker); }

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

bool vyn_sync__block_for_signal_handler(void) {
  uintptr_t owner = g_handler_owner.load(std::memory_order_acquire);
  if (owner == 0) return true;
  if (owner == SelfToken()) return false;
  while (g_handler_owner.load(std::memory_order_acquire) != 0) CpuPause();
  return true;
}

void vyn_sync__enter_signal_handler(void) {
  uintptr_t self = SelfToken();
  for (;;) {
    uintptr_t expected = 0;
    if (g_handler_owner.compare_exchange_weak(expected, self, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
      return;
    }
    if (expected == self) return;  // already inside on this thread
    CpuPause();
  }
}

void vyn_sync__leave_signal_handler(void) {
  uintptr_t self = SelfToken();
  g_handler_owner.compare_exchange_strong(self, 0, std::memory_order_acq_rel);
}
