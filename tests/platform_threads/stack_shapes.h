// Stacks of several shapes for the unwinder tests, built optimised (the
// suite itself is built without optimisation, where every function keeps a
// frame pointer): frames without a frame pointer, frames with one and a
// size the caller chooses, realigned frames. Each ends in
// tarvo_shape_take(), which takes the stack twice into `tarvo_shape_walks`:
// by the cached rules (with the memo, skip and maximum given there) and by
// libunwind's full unwind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/threads/cached_unwinder.h"

struct TarvoShapeWalks {
  static constexpr size_t kMax = 128;
  tarvo::plat::threads::WalkMemo* memo = nullptr;
  size_t skip = 0;  // for the cached walk
  size_t max = kMax;
  int cached = -2;
  uintptr_t cached_frames[kMax];
  size_t full = 0;
  uintptr_t full_frames[kMax];
};

// One walk of a run on a thread of its own (tarvo_shape_run_thread()):
// tarvo_shape_outer(outer, inner), or with `wide` its frames of the inner
// part larger and the walk from another frame, under one of two frames of different sizes (`site`), or with
// `in_signal` a walk inside a SIGUSR2 handler (the test's) raised there.
struct TarvoShapeStep {
  int outer;
  int inner;
  bool wide;
  int site;
  bool in_signal;
};
struct TarvoShapeRun {
  const TarvoShapeStep* steps;
  int count;
  TarvoShapeWalks* walks;  // one per step, each with the run's memo
  int* leading;            // the memo's count after each step
};

// One walk of a run of another kind, on a thread of its own
// (tarvo_shape_rbp_run_thread()): tarvo_shape_plain(inner) under a middle
// frame, which either keeps a value of its own in rbp across its call
// (having saved the caller's) or is one of the same size that leaves rbp
// alone, under a frame based on the stack pointer or one based on the frame
// pointer (an alloca frame, sized so that the middle frame and the frames
// inside it lie at the same stack pointers under either). Stepping the frame
// pointer based one takes the rbp that a saving middle frame restores.
struct TarvoRbpStep {
  bool under_fp;      // the frame under the middle one is based on the frame pointer
  bool middle_saves;  // the middle frame keeps a value of its own in rbp
  int inner;
};
struct TarvoRbpRun {
  const TarvoRbpStep* steps;
  int count;
  TarvoShapeWalks* walks;  // one per step, each with the run's memo
  uintptr_t* middle_sp;    // the middle frame's stack pointer at each step
};

extern "C" {
extern thread_local TarvoShapeWalks* tarvo_shape_walks;
// A thread's start routine: the steps of a `TarvoShapeRun`, with no frame
// of the test's own (none keeping a frame pointer) between the walk and the
// end of the thread's stack.
void* tarvo_shape_run_thread(void* run);
// The same for a `TarvoRbpRun`.
void* tarvo_shape_rbp_run_thread(void* run);
void tarvo_shape_take();
// Without a frame pointer, `depth` calls deep.
void tarvo_shape_plain(int depth);
// With a frame pointer (the frame's size is the caller's choice: `bytes`
// more than the last).
void tarvo_shape_sized(int depth, size_t bytes);
// Realigned for a local aligned above the stack's alignment.
void tarvo_shape_aligned(int depth);
// Frame-pointer frames (of sizes chosen at run time) and plain ones in turn.
void tarvo_shape_mixed(int depth);
// `outer` plain frames, then tarvo_shape_plain(inner): stacks that differ
// below a part they share.
void tarvo_shape_outer(int outer, int inner);
// tarvo_shape_outer() with frames that keep values in rbp (as a register
// like any other) across their calls: stepping from them restores the frame
// pointer that the test's own frames, which keep one, are stepped by.
void tarvo_shape_outer_saving(int outer, int inner);
// tarvo_shape_outer_saving() under a frame that leaves rbp alone: the frame
// pointer its caller is stepped by is the one the outermost saving frame
// restores.
void tarvo_shape_saved(int outer, int inner);
// tarvo_shape_plain(inner) under one of two frames of the same size, one
// that saves rbp (`saving`) and one that does not, under two frames that
// are the same either way: stacks that differ in one frame only.
void tarvo_shape_twin(bool saving, int inner);
}
