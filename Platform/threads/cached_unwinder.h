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

// One thread's last walk, so that the next one need not step again through
// the frames the two share. It holds the frames from the start up to the
// first whose base is the frame pointer: each frame's address and stack
// pointer and, but for the last, where its rule put the next frame's return
// address (its stack pointer is the next frame's) and the saved frame
// pointer (from its stack pointer), and the last frame so far whose step
// restores the frame pointer. The next walk takes the memo's frames after one it meets (its
// own first frame at the same address, or a later one at the same address
// and stack pointer) as long as each return address is still in its slot:
// the walk would read the same words there and step by the same rules.
//
// A walk writes its own frames over the memo's as it goes: frame i goes to
// slot i once the walk has stepped from it, so slots [0, i) hold this
// walk's frames and the slots from i on are still the last walk's, where
// the frames it meets are looked up.
//
// Stack pointers and return address slots are held less `sp_base`: a walk
// that takes the memo's frames from the start at other stack pointers (the
// same calls from a deeper or shallower place) moves the base instead of
// every frame.
//
// Owned and used by one thread; zero-initialised it is empty.
struct WalkMemo {
  static constexpr int kFrames = 64;
  static constexpr uint32_t kKeepsFp = UINT32_MAX;  // the frame leaves the frame pointer as it is
  int count;      // frames held
  bool complete;  // the stack ends after them
  // Written by each walk that answers: how many of its frames from the
  // start (the skipped ones counted) are, address for address, the last
  // walk's first frames. It may count fewer than the two have in common.
  int leading;
  uintptr_t sp_base;  // added to sp[] and ret_pos[] (modulo 2^64)
  uintptr_t ip[kFrames];
  uintptr_t sp[kFrames];
  uintptr_t ret_pos[kFrames];  // where the return address lies
  uint32_t fp_at[kFrames];     // where the saved rbp lies, from sp[]
  int8_t fp_last[kFrames];  // the last frame up to this one that restores rbp, or -1
};

// Walks from `start` outwards: writes the return address of each frame,
// `start`'s first, leaving out the first `skip`, at most `max_frames`.
// Answers the count, or -1 when a frame has a rule this walk does not take
// (what is in `frames` then is of no use). With a memo, the calling
// thread's own, it uses and updates it. Without x86-64 or the loader's
// look-up: always -1.
int WalkWithCachedRules(const FrameRegisters& start, uintptr_t* frames, size_t max_frames, size_t skip,
                        WalkMemo* memo = nullptr);

// The registers of the function that calls it, at that call. Must be called
// directly by the function whose frame starts the walk. All zero without
// x86-64.
void CallerRegisters(FrameRegisters* out);

}  // namespace tarvo::plat::threads
