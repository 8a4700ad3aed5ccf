// Backtraces of other threads of this process, taken while each thread is
// held still.
//
// A thread is "suspended" by a real-time signal (kThreadSamplerSignal) sent
// to it alone. Its handler unwinds its own stack from the signal context
// (libunwind) into a slot the requester prepared in advance, tells the
// requester, and waits inside the handler until it is resumed. The requester
// copies nothing while threads are held: the frames are already in its
// buffers. A thread that does not answer within the time limit (it blocks
// the signal, or is stopped) yields no frames; a late answer finds its slot
// abandoned and returns at once.
//
// Frames are instruction addresses, innermost first: the interrupted
// position, then the return addresses of its callers.
//
// Thread safety: any thread may call these functions; requests are served
// one at a time (a process-wide lock). A thread asking for its own stack
// gets 0 frames. The handler itself only touches the prepared slot, atomics
// and the futex system call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tarvo::plat {

// The signal the sampler uses (a real-time signal, installed on first use):
// SIGRTMIN + kThreadSamplerSignalOffset. The crash reporter holds threads
// with a real-time signal of its own, which must differ.
inline constexpr int kThreadSamplerSignalOffset = 7;
int ThreadSamplerSignal();

// How long a request waits for a thread to answer before giving it up.
inline constexpr int kThreadSamplerAnswerMillis = 200;

// The most threads one BacktraceThreads() call can hold at once.
inline constexpr size_t kThreadSamplerMaxThreads = 64;

// Holds thread `tid` of this process still, writes at most `max_frames`
// frames into `frames` and resumes it. Answers the number of frames; 0 when
// `tid` is the calling thread, has ended or did not answer.
size_t BacktraceThread(pid_t tid, uint64_t* frames, size_t max_frames);

// Holds all `count` threads still at once (each answers into its own
// buffer), then resumes them all. lengths[i] gets the frames of tids[i]
// (0 as above). Answers false, with every length 0, when `count` is above
// kThreadSamplerMaxThreads.
bool BacktraceThreads(const pid_t* tids, size_t count, uint64_t* const* buffers, size_t max_frames,
                      size_t* lengths);

}  // namespace tarvo::plat
