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
// Thread safety: any thread, async-signal-safe (a walk with a memo: not
// while another walk on that memo is under way, see WalkMemo). Table slots
// are single atomic words.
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

// One thread's walks, so that the next one need not step again through
// frames the last ones went through. It holds two runs of frames, each
// anchored where such frames stay put:
//  * the inner run: frames from the start of a walk, held less the walk's
//    first stack pointer (the same calls from a deeper or shallower place
//    are the same frames at other stack pointers). A walk takes it from its
//    own first frame at the same address. It is written by the steps a walk
//    takes by the rules while all its frames so far are the run's, which
//    cuts the run after the frame written; a walk that leaves the run for
//    frames it finds elsewhere leaves the run's later frames as they are
//    (a deeper stack of the same calls takes them again).
//  * the outer run: the frames of a walk that went to the stack's end by
//    the rules through the inner run alone, held at their own stack
//    pointers (the part of the stack below which the calls change). A walk
//    takes it from a frame at the same address and stack pointer as one of
//    its frames.
// Each slot holds a frame's address and where its rule put its return
// address, its caller's stack pointer (sp[i + 1]) and the saved frame
// pointer, and the last frame up to it that restores the frame pointer: a
// slot's rule is that of its address, and the next slot is taken only once
// the return address read where the slot's rule puts it is the next slot's
// address, so a walk steps as the rules would, whatever walk wrote the run.
// Only frames whose base is the stack pointer are held.
//
// Owned and used by one thread, by one walk at a time: a walk that
// interrupts another on the same memo (in a signal handler) rewrites the
// runs under it, and either walk may then answer frames that are not its
// stack's. So a memo must not be used by a walk that can interrupt a walk
// on it. In the allocation hooks the hook library's per-thread in-logger
// flag sees to that: an allocation made while the thread runs the logger,
// in a signal handler too, is not logged, so no second capture starts on
// the thread's memo. Zero-initialised it is empty.
struct WalkMemo {
  static constexpr int kFrames = 64;
  static constexpr uint32_t kKeepsFp = UINT32_MAX;  // the frame leaves the frame pointer as it is
  struct Run {
    int count;      // frames held
    bool complete;  // the stack ends at the last one
    uintptr_t ip[kFrames];
    uintptr_t sp[kFrames + 1];   // sp[i + 1]: the stack pointer once frame i has returned
    uintptr_t ret_pos[kFrames];  // where the return address lies
    uint32_t fp_at[kFrames];     // where the saved rbp lies, from sp[]
    int8_t fp_last[kFrames];     // the last frame up to this one that restores rbp, or -1
  };
  Run inner;  // less the first stack pointer of the walk that wrote it
  Run outer;  // as they are
  // How many of the last walk's first frames are the inner run's first.
  int prefix;
  // Written by each walk that answers: how many of its frames from the
  // start (the skipped ones counted) are, address for address, the last
  // walk's first frames (0 after a walk that answered nothing). It may
  // count fewer than the two have in common.
  int leading;
  int hint;  // the outer frame the last look found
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
