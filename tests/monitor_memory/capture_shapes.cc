/*
 * Builds call chains of a chosen depth that end in thread_stack_pcs, so capture tests can compare
 * frames and hashes across stack shapes. A chain ends either at one of two distinct leaf
 * functions, or at a leaf reached through a hook callback or called directly. Every function is
 * noinline and writes the volatile g_sink after its call. That write keeps the call from turning
 * into a tail call, so each frame stays on the stack while the walk runs.
 */
#include "tests/monitor_memory/capture_shapes.h"

#include <algorithm>

#include "monitor/memory/tvk_zarn_event_buffer.h"

namespace {

volatile int g_sink = 0;

__attribute__((noinline)) int TakeAtSite0(tvk_zarn_pthread_stack_info* info, bool filter, uint64_t* hash,
                                          uint64_t* frames) {
  uint64_t room[kTvkZarnStackWalkRoom];
  const uint64_t* at = nullptr;
  // thread_stack_pcs fills room and sets at to where the frames begin within it. The n frames
  // starting there are copied to the caller's array.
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

// Recurses depth times before choosing a leaf. For example, depth 3 puts four Below frames between
// tarvo_capture_shape and the leaf that takes the stack.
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

namespace {

// Carries the walk's inputs into the callback and its frame count back out, since the hook's
// callback returns nothing.
struct CallBack {
  tvk_zarn_pthread_stack_info* info;
  int skip;
  uint64_t* hash;
  uint64_t* frames;
  int count;
};

__attribute__((noinline)) void TakeCalledBack(void* arg) {
  auto* call = static_cast<CallBack*>(arg);
  uint64_t room[kTvkZarnStackWalkRoom];
  const uint64_t* at = nullptr;
  call->count = thread_stack_pcs(call->info, room, kTvkZarnMaxStackFrames, call->skip, false, call->hash, &at);
  std::copy(at, at + call->count, call->frames);
  g_sink = g_sink + 1;  // no tail call
}

// Given a hook, the leaf runs as a callback from the hook's function, which adds that function's
// frames between the chain and the leaf. Without a hook, the leaf is called directly at the same
// depth.
__attribute__((noinline)) void CalledBackBelow(int depth, TarvoHookEntry hook, CallBack* call) {
  if (depth > 0) {
    CalledBackBelow(depth - 1, hook, call);
  } else if (hook != nullptr) {
    hook(&TakeCalledBack, call);
  } else {
    TakeCalledBack(call);
  }
  g_sink = g_sink + 1;  // no tail call
}

}  // namespace

extern "C" int tarvo_capture_called_back(tvk_zarn_pthread_stack_info* info, int depth, TarvoHookEntry hook, int skip,
                                         uint64_t* hash, uint64_t* frames) {
  CallBack call{info, skip, hash, frames, 0};
  CalledBackBelow(depth, hook, &call);
  g_sink = g_sink + 1;
  // count was written by TakeCalledBack during the call above.
  return call.count;
}
