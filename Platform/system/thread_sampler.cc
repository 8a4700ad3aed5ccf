/*
 * Adapts the shared capture protocol to the sampler. BacktraceThreads fills one request per
 * thread, captures and releases them under a process-wide lock, then copies out the frame counts
 * of threads that answered; BacktraceThread is the one-thread case.
 */
#include "Platform/system/thread_sampler.h"

#include <type_traits>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/threads/stack_capture.h"

namespace plat {
namespace {

static_assert(std::is_same_v<uint64_t, uintptr_t>, "frames are handed over as they are");

Mutex& RequestMutex() {
  static NoDestructor<Mutex> mu;
  return *mu;
}

}  // namespace

int ThreadSamplerSignal() { return threads::InstallCaptureSignal(); }

bool BacktraceThreads(const pid_t* tids, size_t count, uint64_t* const* buffers, size_t max_frames,
                      size_t* lengths) {
  // Lengths are cleared first, so a refused call and a thread that never answers both report 0.
  for (size_t i = 0; i < count; ++i) lengths[i] = 0;
  if (count > kThreadSamplerMaxThreads) return false;
  if (count == 0 || max_frames == 0) return true;
  threads::ThreadRequest requests[kThreadSamplerMaxThreads];
  for (size_t i = 0; i < count; ++i) {
    requests[i].tid = buffers[i] != nullptr ? tids[i] : 0;  // no buffer: not asked
    requests[i].frames = buffers[i];
    requests[i].max_frames = max_frames;
  }
  MutexLock lock(RequestMutex());
  // The limit goes over in nanoseconds: 200 ms becomes 200,000,000.
  threads::CaptureThreads(requests, count, int64_t{kThreadSamplerAnswerMillis} * 1'000'000);
  // Release comes right after the capture, still under the lock, before any count is read.
  threads::ReleaseThreads(requests, count);
  for (size_t i = 0; i < count; ++i) {
    if (requests[i].answered) lengths[i] = requests[i].count;
  }
  return true;
}

size_t BacktraceThread(pid_t tid, uint64_t* frames, size_t max_frames) {
  size_t length = 0;
  uint64_t* buffers[1] = {frames};
  if (!BacktraceThreads(&tid, 1, buffers, max_frames, &length)) return 0;
  return length;
}

}  // namespace plat
