#include "Platform/alloc/stack_capture.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "Platform/alloc/hook_abi.h"
#include "Platform/threads/unwinder.h"

namespace tarvo::plat::alloc {
namespace {

struct CodeRange {
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// The executable segments of the hook library, found by
// PrepareCallerStacks() (0..0 when it is not loaded). Release/acquire with
// g_range_known.
std::atomic<bool> g_range_known{false};
std::atomic<uintptr_t> g_hook_start{0};
std::atomic<uintptr_t> g_hook_end{0};

// dl_iterate_phdr callback: allocates nothing.
int FindRange(dl_phdr_info* info, size_t, void* data) {
  auto* probe = static_cast<std::pair<uintptr_t, CodeRange*>*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t end = start + ph.p_memsz;
    if (probe->first >= start && probe->first < end) {
      probe->second->start = start;
      probe->second->end = end;
      return 1;
    }
  }
  return 0;
}

}  // namespace

void PrepareCallerStacks() {
  plat::threads::PrepareUnwinder();
  if (g_range_known.load(std::memory_order_acquire)) return;
  CodeRange range;
  void* symbol = dlsym(RTLD_DEFAULT, TARVO_ALLOC_HOOK_SLOTS_SYMBOL);
  if (symbol != nullptr) {
    std::pair<uintptr_t, CodeRange*> probe{reinterpret_cast<uintptr_t>(symbol), &range};
    dl_iterate_phdr(&FindRange, &probe);
  }
  g_hook_start.store(range.start, std::memory_order_relaxed);
  g_hook_end.store(range.end, std::memory_order_relaxed);
  g_range_known.store(true, std::memory_order_release);
}

__attribute__((noinline)) const uintptr_t* CaptureCallerStack(uintptr_t* raw, int max, int fallback_skip,
                                                              CallerStackMemo* memo, int* count) {
  *count = 0;
  if (memo != nullptr) memo->same = 0;
  if (max <= 0) return raw;
  // Unknown before PrepareCallerStacks(): then every frame is the caller's.
  const bool known = g_range_known.load(std::memory_order_acquire);
  const uintptr_t hook_start = known ? g_hook_start.load(std::memory_order_relaxed) : 0;
  const uintptr_t hook_end = known ? g_hook_end.load(std::memory_order_relaxed) : 0;
  // Room for the logger's own frames above the caller's.
  int want = max + 16;
  if (want > kCallerStackRoom) want = kCallerStackRoom;
  // The walk starts at this function's own frame (raw[0]), with no call
  // level between.
  const int got = static_cast<int>(
      plat::threads::BacktraceFromHere(raw, static_cast<size_t>(want), 0, memo != nullptr ? &memo->walk : nullptr));
  // The frames at the start of `raw` that are the last capture's.
  const int leading = memo != nullptr ? memo->walk.leading : 0;
  int first = -1;
  bool after_hook = false;
  if (hook_end != 0) {
    if (memo != nullptr && memo->after_hook && leading > memo->first) {
      // The frames the last look went through, and the one it stopped at,
      // are the same: it would stop there again.
      first = memo->first;
      after_hook = true;
    } else {
      // The first frame inside the hook library, then past the run it
      // starts (one unsigned compare: an address below the start wraps
      // high).
      const uintptr_t hook_size = hook_end - hook_start;
      int i = 0;
      while (i < got && raw[i] - hook_start >= hook_size) ++i;
      if (i < got) {
        while (i < got && raw[i] - hook_start < hook_size) ++i;
        first = i;
        after_hook = true;
      }
    }
  }
  if (first < 0) first = fallback_skip + 1;  // raw[0] is this function's own frame
  if (first >= got) {
    if (memo != nullptr) {
      memo->first = 0;
      memo->after_hook = false;
    }
    return raw;
  }
  *count = std::min(got - first, max);
  if (memo != nullptr) {
    // An answer from the same place in `raw` as the last one: its frames
    // before `leading` are the last answer's.
    if (memo->first == first && leading > first) memo->same = std::min(leading - first, *count);
    memo->first = first;
    memo->after_hook = after_hook;
  }
  return raw + first;
}

}  // namespace tarvo::plat::alloc
