// Return addresses of the calling thread, for the allocation logger's
// stacks, through the platform layer's unwinder (Platform/threads/
// unwinder.h; the frame-pointer chain loses the application's frames as
// soon as a library built without frame pointers is on the stack). What is
// policy here: which frames are the hook's own and are left out.
//
// Thread safety: any thread; allocates nothing after the thread's first
// unwind (libunwind keeps a per-thread cache) once PrepareCallerStacks()
// has run.
#pragma once

#include <cstdint>

#include "Platform/threads/cached_unwinder.h"

namespace tarvo::plat::alloc {

// One thread's last capture, so that the next need not look again for
// what has not changed: the walk's memo and where the caller's stack began.
// Owned and used by one thread, by one capture at a time (never by one that
// interrupts another: plat::threads::WalkMemo); zero-initialised it is
// empty.
struct CallerStackMemo {
  plat::threads::WalkMemo walk;
  // Where the last capture's answer began in `raw`, when the frames up to
  // and including that one decided it (0: not known).
  int first;
  // Whether it began after frames of the hook library, else after the
  // fallback's count (the hook library's code unknown); never with
  // `first` 0.
  bool after_hook;
  // Written by each capture: how many of the answer's frames from the
  // first are, address for address, the last capture's first frames
  // (fewer than the two have in common, perhaps).
  int same;
};

// Makes everything the stacks need ready outside the allocation hook:
// libunwind's shared cache off (its lock must never be waited for by a
// thread inside the loader's lock) and the hook library's code range
// found. Called before a logger is installed; not from inside the hook.
void PrepareCallerStacks();

// The addresses CaptureCallerStack() may write into `raw`.
inline constexpr int kCallerStackRoom = 96;

// The stack of the code that called into the hook library: every frame up
// to and including the innermost run of frames inside the hook library is
// left out. When no frame lies in the hook library (the logger was called
// directly), `fallback_skip` frames after this function's own are left out.
// The walk goes into `raw` (kCallerStackRoom addresses) and the stack is
// left where it lies there, uncopied: the answer is its first frame, and
// *count (at most `max`) its number of frames. No address of it is 0.
// `memo`: the calling thread's own, or null.
const uintptr_t* CaptureCallerStack(uintptr_t* raw, int max, int fallback_skip, CallerStackMemo* memo, int* count);

}  // namespace tarvo::plat::alloc
