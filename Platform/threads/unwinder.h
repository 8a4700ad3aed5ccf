// The one unwinder of the platform layer: the return addresses of a stack,
// innermost first, with libunwind.
//
//  * UnwindFromSignalContext(): a thread's own stack as a signal found it.
//    It starts at the interrupted instruction itself, read from the
//    signal's context, and never looks for the signal trampoline on the
//    stack (libunwind's signal-frame flag is set on the interrupted frame
//    by some releases, on the trampoline by others).
//  * UnwindCurrentThread(): the calling thread from where it stands,
//    leaving out this function's frame and `skip` frames above it.
//  * BacktraceCurrentThread(): the same answer through the call frame
//    information's rules kept in a table, else libunwind's fast path; for
//    hot paths (the allocation hook), not for signal handlers.
//
// Before its first unwind every entry point turns libunwind's shared cache
// off (PrepareUnwinder()): the cache's lock is taken while libunwind reads
// the loaded images, so a thread that unwinds from inside the loader's lock
// (an allocation in a dl_iterate_phdr callback, with the allocation hook
// taking stacks) and one that holds the cache's lock while it waits for the
// loader's would wait on each other for ever; and a signal handler must take
// no lock at all.
//
// Thread safety: every function may be called from any thread.
// UnwindFromSignalContext() and UnwindCurrentThread() are async-signal-safe
// once PrepareUnwinder() has run (they allocate nothing and take no lock
// of libunwind's; they read the loader's image list).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/threads/cached_unwinder.h"

namespace tarvo::plat::threads {

// Turns libunwind's shared cache off, once per process. Not
// async-signal-safe the first time; call it before installing a signal
// handler or hook that unwinds.
void PrepareUnwinder();

// `ucontext` is the third argument of an SA_SIGINFO handler. The first
// frame is the interrupted instruction; the others are return addresses.
size_t UnwindFromSignalContext(const void* ucontext, uintptr_t* frames, size_t max_frames);

// This function's own frame and `skip` frames above it are left out: with
// `skip` 0 the first frame is the return address into the function that
// called UnwindCurrentThread(), with 1 the one into that function's caller.
size_t UnwindCurrentThread(uintptr_t* frames, size_t max_frames, size_t skip);

// UnwindCurrentThread() for hot paths: by the call frame information's
// rules kept in a table (cached_unwinder.h); where those rules do not
// serve, through libunwind's per-thread trace cache, whose first use on a
// thread sets it up (it may allocate). The frames end before an address 0.
size_t BacktraceCurrentThread(uintptr_t* frames, size_t max_frames, size_t skip);

// BacktraceFromHere()'s libunwind half: the same frames as
// UnwindCurrentThread() with the same `skip`.
size_t BacktraceByLibunwind(uintptr_t* frames, size_t max_frames, size_t skip);

// The walk of BacktraceCurrentThread(), inlined into the function that
// runs it (a hot path saves a call level): the frames from that function's
// own frame outwards, the first `skip` left out; by the cached rules with
// the calling thread's `memo` when it has one, else by libunwind. After a
// call with a memo, memo->leading less `skip` is how many of the frames
// answered first are the ones the last call with it answered first (when
// that is 0 or less, none are known to be).
__attribute__((always_inline)) inline size_t BacktraceFromHere(uintptr_t* frames, size_t max_frames, size_t skip,
                                                               WalkMemo* memo) {
  FrameRegisters registers;
  CallerRegisters(&registers);
  const int walked = WalkWithCachedRules(registers, frames, max_frames, skip, memo);
  if (walked >= 0) return static_cast<size_t>(walked);
  return BacktraceByLibunwind(frames, max_frames, skip);
}

}  // namespace tarvo::plat::threads
