#include "tests/monitor_memory/capture_shapes.h"

#include <algorithm>

#include "monitor/memory/tvk_zarn_event_buffer.h"

namespace {

volatile int g_sink = 0;

__attribute__((noinline)) int TakeAtSite0(tvk_zarn_pthread_stack_info* info, bool filter, uint64_t* hash,
                                          uint64_t* frames) {
  uint64_t room[kTvkZarnStackWalkRoom];
  const uint64_t* at = nullptr;
  const int n = thread_stack_pcs(info, room, kTvkZarnMaxStackFrames, 0, filter, hash, &at);
  std::copy(at, at + n, frames);
  g_sink = g_sink + 1;  // no tail call
  return n;
}

__attribute__((noinline)) int TakeAtSite1(tvk_zarn_pthread_stack_info* info, bool filter, uint64_t* hash,
                                          uint64_t* frames) {
  uint64_t room[kTvkZarnStackWalkRoom];
  const uint64_t* at = nullptr;
  const int n = thread_stack_pcs(info, room, kTvkZarnMaxStackFrames, 0, filter, hash, &at);
  std::copy(at, at + n, frames);
  g_sink = g_sink + 2;  // not the same code as site 0's
  return n;
}

__attribute__((noinline)) int Below(tvk_zarn_pthread_stack_info* info, int depth, int site, bool filter,
                                    uint64_t* hash, uint64_t* frames) {
  int n = 0;
  if (depth > 0) {
    n = Below(info, depth - 1, site, filter, hash, frames);
  } else if (site == 0) {
    n = TakeAtSite0(info, filter, hash, frames);
  } else {
    n = TakeAtSite1(info, filter, hash, frames);
  }
  g_sink = g_sink + 1;  // no tail call
  return n;
}

}  // namespace

extern "C" int tarvo_capture_shape(tvk_zarn_pthread_stack_info* info, int depth, int site, bool filter,
                                   uint64_t* hash, uint64_t* frames) {
  const int n = Below(info, depth, site, filter, hash, frames);
  g_sink = g_sink + 1;
  return n;
}
