// Return addresses of the calling thread, for the allocation logger's
// stacks. Unwinds with libunwind (the frame-pointer chain loses the
// application's frames as soon as a library built without frame pointers
// is on the stack).
//
// Thread safety: any thread; allocates nothing after the thread's first
// unwind (libunwind keeps a per-thread cache).
#pragma once

#include <cstdint>

namespace plat::alloc {

// Writes at most `max` return addresses, innermost first, leaving out this
// function's own frame and `skip` more frames. Answers the count.
int CaptureStack(uintptr_t* pcs, int max, int skip);

}  // namespace plat::alloc
