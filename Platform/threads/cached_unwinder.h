// A fast walk of the calling thread's stack for hot paths (the allocation
// hook), on x86-64: each frame is stepped by the rule that the image's call
// frame information (.eh_frame) gives for its address, and the rules are
// kept in a process-wide table keyed by address, so a stack whose addresses
// were seen before is walked with a table look-up and a load or two per
// frame.
//
// Only the plain rules that compiled code uses are taken: the frame's base
// is the stack pointer or the frame pointer plus a constant, the return
// address and the saved frame pointer are at constant offsets from it. A
// frame with any other rule (an expression, a signal frame, a base in
// another register) or without call frame information makes the walk give
// up (it answers -1) and the caller unwinds with libunwind instead; so the
// answer is the one libunwind gives or none.
//
// Images are found with the loader's lock-free look-up (_dl_find_object):
// the walk takes no lock and allocates nothing, also inside the loader's
// lock. The table is not told when an image is unloaded: a rule kept for
// an address of an unloaded image serves a new image mapped there.
//
// Thread safety: any thread, async-signal-safe. Table slots are single
// atomic words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo::plat::threads {

// A frame stopped at a call: `ip` is the return address of that call (its
// rule is the one of `ip - 1`), `sp` the stack pointer once the call has
// returned, `fp` the frame pointer register (rbp), whatever it holds.
struct FrameRegisters {
  uintptr_t ip = 0;
  uintptr_t sp = 0;
  uintptr_t fp = 0;
};

// Walks from `start` outwards: writes the return address of each frame,
// `start`'s first, leaving out the first `skip`, at most `max_frames`.
// Answers the count, or -1 when a frame has a rule this walk does not take
// (what is in `frames` then is of no use). Without x86-64 or the loader's
// look-up: always -1.
int WalkWithCachedRules(const FrameRegisters& start, uintptr_t* frames, size_t max_frames, size_t skip);

// The registers of the function that calls it, at that call. Must be called
// directly by the function whose frame starts the walk. All zero without
// x86-64.
void CallerRegisters(FrameRegisters* out);

}  // namespace tarvo::plat::threads
