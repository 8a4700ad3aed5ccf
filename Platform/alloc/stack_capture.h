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

namespace tarvo::plat::threads {
struct WalkMemo;
}

namespace tarvo::plat::alloc {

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
// `memo`: the calling thread's own (Platform/threads/cached_unwinder.h), or
// null.
const uintptr_t* CaptureCallerStack(uintptr_t* raw, int max, int fallback_skip, plat::threads::WalkMemo* memo,
                                    int* count);

}  // namespace tarvo::plat::alloc
