#include "Platform/alloc/stack_capture.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include "Platform/alloc/hook_abi.h"

namespace tarvo::plat::alloc {
namespace {

constexpr int kMaxRaw = 96;

struct CodeRange {
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// The executable segments of the hook library, found once (0..0 when it is
// not loaded). Threads that race to find it first store the same values;
// no lock, since this runs inside the allocation hook.
std::atomic<int> g_range_state{0};  // 0 unknown, 1 known
std::atomic<uintptr_t> g_hook_start{0};
std::atomic<uintptr_t> g_hook_end{0};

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

CodeRange HookRange() {
  if (g_range_state.load(std::memory_order_acquire) == 0) {
    CodeRange range;
    void* symbol = dlsym(RTLD_DEFAULT, TARVO_ALLOC_HOOK_SLOTS_SYMBOL);
    if (symbol != nullptr) {
      std::pair<uintptr_t, CodeRange*> probe{reinterpret_cast<uintptr_t>(symbol), &range};
      dl_iterate_phdr(&FindRange, &probe);
    }
    g_hook_start.store(range.start, std::memory_order_relaxed);
    g_hook_end.store(range.end, std::memory_order_relaxed);
    g_range_state.store(1, std::memory_order_release);
  }
  return CodeRange{g_hook_start.load(std::memory_order_relaxed), g_hook_end.load(std::memory_order_relaxed)};
}

}  // namespace

__attribute__((noinline)) int CaptureStack(uintptr_t* pcs, int max, int skip) {
  void* raw[kMaxRaw];
  if (max <= 0 || skip < 0) return 0;
  int want = max + skip + 1;
  if (want > kMaxRaw) want = kMaxRaw;
  const int got = unw_backtrace(raw, want);
  int count = 0;
  for (int i = skip + 1; i < got && count < max; ++i) pcs[count++] = reinterpret_cast<uintptr_t>(raw[i]);
  return count;
}

__attribute__((noinline)) int CaptureCallerStack(uintptr_t* pcs, int max, int fallback_skip) {
  void* raw[kMaxRaw];
  if (max <= 0) return 0;
  const CodeRange hook = HookRange();
  // Room for the logger's own frames above the caller's.
  int want = max + 16;
  if (want > kMaxRaw) want = kMaxRaw;
  const int got = unw_backtrace(raw, want);
  int first = -1;
  if (hook.end != 0) {
    for (int i = 0; i < got; ++i) {
      const uintptr_t pc = reinterpret_cast<uintptr_t>(raw[i]);
      const bool inside = pc >= hook.start && pc < hook.end;
      if (inside) {
        first = i + 1;
      } else if (first >= 0) {
        break;
      }
    }
  }
  if (first < 0) first = fallback_skip + 1;
  int count = 0;
  for (int i = first; i < got && count < max; ++i) pcs[count++] = reinterpret_cast<uintptr_t>(raw[i]);
  return count;
}

}  // namespace tarvo::plat::alloc
