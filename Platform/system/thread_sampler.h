// Backtraces of other threads of this process, taken while each thread is
// held still: the lag monitor's and the frame-rate monitor's sampler.
//
// The threads are read through the platform layer's one capture protocol
// (Platform/threads/stack_capture.h): a real-time signal sent to each
// thread alone, whose handler unwinds its own stack from the signal's
// context and waits in the handler until every requested thread has
// answered. What is the sampler's own: at most kThreadSamplerMaxThreads
// threads per request, kThreadSamplerAnswerMillis to answer, and one
// request at a time (a process-wide lock), so two samplers of the main
// thread take turns instead of making each other wait out the time limit.
// A thread that does not answer in time (it blocks the signal, or is
// stopped) yields no frames.
//
// Frames are instruction addresses, innermost first: the interrupted
// position, then the return addresses of its callers.
//
// Thread safety: any thread may call these functions. A thread asking for
// its own stack gets 0 frames.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace plat {

// The signal the sampler's threads answer (the capture protocol's, a
// real-time signal installed on first use).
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

}  // namespace plat
