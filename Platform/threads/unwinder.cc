#include "Platform/threads/unwinder.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <atomic>

#include "Platform/threads/cached_unwinder.h"

namespace tarvo::plat::threads {
namespace {

// 0: not prepared, 1: being prepared, 2: prepared. Acquire/release, so a
// thread that sees 2 also sees libunwind's cache policy set.
std::atomic<int> g_prepared{0};

// Steps `cursor` on, writing at most `max_frames` addresses after leaving
// out `skip`. Async-signal-safe with the shared cache off.
size_t Walk(unw_cursor_t* cursor, uintptr_t* frames, size_t max_frames, size_t skip) {
  size_t count = 0;
  while (count < max_frames) {
    unw_word_t ip = 0;
    if (unw_get_reg(cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    if (skip > 0) {
      --skip;
    } else {
      frames[count++] = static_cast<uintptr_t>(ip);
    }
    if (unw_step(cursor) <= 0) break;
  }
  return count;
}

}  // namespace

void PrepareUnwinder() {
  if (g_prepared.load(std::memory_order_acquire) == 2) return;
  int expected = 0;
  if (g_prepared.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_NONE);
    g_prepared.store(2, std::memory_order_release);
    return;
  }
  // Another thread is preparing: it takes microseconds.
  while (g_prepared.load(std::memory_order_acquire) != 2) {
  }
}

size_t UnwindFromSignalContext(const void* ucontext, uintptr_t* frames, size_t max_frames) {
  if (ucontext == nullptr || max_frames == 0) return 0;
  PrepareUnwinder();
  unw_cursor_t cursor;
  // libunwind reads the context and never writes it.
  auto* context = static_cast<unw_context_t*>(const_cast<void*>(ucontext));
  if (unw_init_local2(&cursor, context, UNW_INIT_SIGNAL_FRAME) != 0) return 0;
  return Walk(&cursor, frames, max_frames, 0);
}

__attribute__((noinline)) size_t UnwindCurrentThread(uintptr_t* frames, size_t max_frames, size_t skip) {
  if (max_frames == 0) return 0;
  PrepareUnwinder();
  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return 0;
  // The first frame is this function's own.
  return Walk(&cursor, frames, max_frames, skip + 1);
}

__attribute__((noinline)) size_t BacktraceCurrentThread(uintptr_t* frames, size_t max_frames, size_t skip) {
  // The first frame is this function's own.
  return BacktraceFromHere(frames, max_frames, skip + 1, nullptr);
}

__attribute__((noinline)) size_t BacktraceByLibunwind(uintptr_t* frames, size_t max_frames, size_t skip) {
  constexpr size_t kMaxRaw = 128;
  PrepareUnwinder();
  void* raw[kMaxRaw];
  // This function's own frame comes first.
  size_t want = max_frames + skip + 1;
  if (want > kMaxRaw) want = kMaxRaw;
  const int got = unw_backtrace(raw, static_cast<int>(want));
  size_t count = 0;
  for (size_t i = skip + 1; i < static_cast<size_t>(got > 0 ? got : 0) && count < max_frames; ++i) {
    if (raw[i] == nullptr) break;  // the end of the stack, as for the cached walk
    frames[count++] = reinterpret_cast<uintptr_t>(raw[i]);
  }
  return count;
}

}  // namespace tarvo::plat::threads
