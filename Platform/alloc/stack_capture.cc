#include "Platform/alloc/stack_capture.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

namespace plat::alloc {

__attribute__((noinline)) int CaptureStack(uintptr_t* pcs, int max, int skip) {
  constexpr int kMaxRaw = 128;
  void* raw[kMaxRaw];
  if (max <= 0 || skip < 0) return 0;
  int want = max + skip + 1;
  if (want > kMaxRaw) want = kMaxRaw;
  const int got = unw_backtrace(raw, want);
  int count = 0;
  for (int i = skip + 1; i < got && count < max; ++i) pcs[count++] = reinterpret_cast<uintptr_t>(raw[i]);
  return count;
}

}  // namespace plat::alloc
