// The one way to take another thread's stack in this process.
//
// The caller names the threads (kernel ids) and gives, for each, a buffer
// for its frames. Each named thread is sent the capture signal
// (kCaptureSignalOffset above SIGRTMIN, one real-time signal for every
// stack the platform layer takes) with rt_tgsigqueueinfo, carrying the
// index of a slot of a process-wide table. The thread's handler unwinds
// itself from the signal's context (unwinder.h) into its slot, says so
// through the slot's state word, and then stays in the handler, held
// still, until ReleaseThreads() lets it go (or kMaxHoldNanos have passed),
// so the stacks of all named threads are read at one moment. The caller
// copies the frames out of the slot as soon as they are there; a handler
// never writes the caller's memory, so a caller that gives up on a thread
// leaves nothing behind that a late answer could spoil. A thread that does
// not answer in time (it blocks the signal, is stopped, is held by another
// caller, or its unwind waits on a lock the caller holds) yields no
// frames, and a late signal finds nothing to do.
//
// The same signal gives threads an alternate signal stack instead: a
// request with `alt_stack` set makes the thread take that stack when it has
// none (the crash reporter's way to reach threads that already run).
//
// The caller's side allocates nothing and takes no lock (atomics, futex,
// rt_tgsigqueueinfo, clock_gettime), so a crash handler uses it. Several
// callers may run at once; each holds the slots it claimed. The handler
// only touches its slot, the caller's buffer and the futex word.
//
// Thread safety: every function may be called from any thread; a
// ThreadRequest array belongs to the caller that passes it and must stay
// in place from CaptureThreads() to ReleaseThreads().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "Platform/threads/thread_id.h"

namespace plat::threads {

// SIGRTMIN + kCaptureSignalOffset.
inline constexpr int kCaptureSignalOffset = 7;
// The most threads held at once, by all callers together (a crash report's
// 256 and a sampler's 64), and the most frames taken of one thread.
inline constexpr size_t kCaptureSlots = 320;
inline constexpr size_t kMaxCaptureFrames = 512;
// How long an answered thread waits in its handler for its release.
inline constexpr int64_t kMaxHoldNanos = 2'000'000'000;

// Installs the capture signal's handler (once) and answers its number, or
// -1 when it cannot be installed. Not async-signal-safe the first time.
int InstallCaptureSignal();

struct ThreadRequest {
  // Set by the caller.
  pid_t tid = 0;
  uintptr_t* frames = nullptr;  // at least max_frames entries
  size_t max_frames = 0;        // at most kMaxCaptureFrames are taken
  void* alt_stack = nullptr;  // when set: take this alternate stack instead of unwinding
  size_t alt_stack_size = 0;
  // Set by CaptureThreads().
  bool answered = false;
  size_t count = 0;     // frames written; for an alternate stack, 1 when it was taken
  uint32_t held_in = 0;  // 1 + the index of the slot that holds the thread, 0 for none
  // (Every member starts as zero, so arrays of requests in static storage
  // take no room in the binary.)
};

// Sends the capture signal to every requested thread (the calling thread
// and tid 0 are skipped), waits at most `wait_nanos` in all for their
// answers and answers how many answered. The answering threads stay held
// until ReleaseThreads(). Async-signal-safe (after InstallCaptureSignal()).
size_t CaptureThreads(ThreadRequest* requests, size_t count, int64_t wait_nanos);

// Lets the threads of `requests` go. Async-signal-safe.
void ReleaseThreads(ThreadRequest* requests, size_t count);

}  // namespace plat::threads
