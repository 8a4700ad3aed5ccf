// Return addresses of the calling thread, for the allocation logger's
// stacks. Unwinds with libunwind (the frame-pointer chain loses the
// application's frames as soon as a library built without frame pointers
// is on the stack).
//
// Thread safety: any thread; allocates nothing after the thread's first
// unwind (libunwind keeps a per-thread cache).
#pragma once

#include <cstdint>

namespace tarvo::plat::alloc {

// Writes at most `max` return addresses, innermost first, leaving out this
// function's own frame and `skip` more frames. Answers the count.
int CaptureStack(uintptr_t* pcs, int max, int skip);

// The stack of the code that called into the hook library: every frame up
// to and including the innermost run of frames inside the hook library is
// left out. When no frame lies in the hook library (the logger was called
// directly), `fallback_skip` frames after this function's own are left out.
int CaptureCallerStack(uintptr_t* pcs, int max, int fallback_skip);

}  // namespace tarvo::plat::alloc
