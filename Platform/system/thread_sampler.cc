#include "Platform/system/thread_sampler.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Platform/foundation/log_sink.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"

namespace plat {
namespace {

// Slot states. Requester: Idle -> Requested; handler: Requested -> Capturing
// -> Captured; requester: Captured -> Resume; handler: Resume -> Idle.
// A requester that gives up moves Requested -> Abandoned.
enum SlotState : int32_t { kIdle = 0, kRequested, kCapturing, kCaptured, kResume, kAbandoned };

struct Slot {
  std::atomic<int32_t> state{kIdle};
  // Written by the requester before the signal is sent (state Requested),
  // read by the handler after it won the Requested -> Capturing exchange.
  std::atomic<pid_t> tid{0};
  uint64_t* frames = nullptr;
  size_t max_frames = 0;
  // Written by the handler before Captured, read by the requester after.
  size_t count = 0;
};

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free,
              "the slot state is used as a futex word");

Slot g_slots[kThreadSamplerMaxThreads];

int32_t* FutexWord(Slot& slot) { return reinterpret_cast<int32_t*>(&slot.state); }

void FutexWake(Slot& slot) { syscall(SYS_futex, FutexWord(slot), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0); }

// Waits while the state equals `value`, at most `timeout` (nullptr: no limit).
void FutexWait(Slot& slot, int32_t value, const struct timespec* timeout) {
  syscall(SYS_futex, FutexWord(slot), FUTEX_WAIT_PRIVATE, value, timeout, nullptr, 0);
}

int64_t MonotonicMillis() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Async-signal-safe: atomics, the futex and gettid system calls, and the
// local unwinder, which reads the stack and the unwind tables only.
void SamplerHandler(int, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (info == nullptr || info->si_code != SI_QUEUE || info->si_pid != getpid()) {
    errno = saved_errno;
    return;
  }
  const auto index = static_cast<size_t>(info->si_value.sival_int);
  if (index >= kThreadSamplerMaxThreads) {
    errno = saved_errno;
    return;
  }
  Slot& slot = g_slots[index];
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  int32_t expected = kRequested;
  // A late signal finds its slot abandoned or reused for another thread.
  if (slot.tid.load(std::memory_order_acquire) != self || !slot.state.compare_exchange_strong(expected, kCapturing, std::memory_order_acq_rel)) {
    errno = saved_errno;
    return;
  }
  size_t count = 0;
  unw_cursor_t cursor;
  if (unw_init_local2(&cursor, static_cast<unw_context_t*>(context), UNW_INIT_SIGNAL_FRAME) == 0) {
    while (count < slot.max_frames) {
      unw_word_t ip = 0;
      if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
      slot.frames[count++] = static_cast<uint64_t>(ip);
      if (unw_step(&cursor) <= 0) break;
    }
  }
  slot.count = count;
  slot.state.store(kCaptured, std::memory_order_release);
  FutexWake(slot);
  // Held here until the requester has every thread it asked for.
  while (slot.state.load(std::memory_order_acquire) != kResume) FutexWait(slot, kCaptured, nullptr);
  slot.state.store(kIdle, std::memory_order_release);
  FutexWake(slot);
  errno = saved_errno;
}

int InstallHandler() {
  const int signal_number = SIGRTMIN + kThreadSamplerSignalOffset;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = SamplerHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal_number, &action, nullptr) != 0) {
    Logf(LogLevel::kError, "sampler", "sigaction of signal %d failed: %s", signal_number, strerror(errno));
    return -1;
  }
  return signal_number;
}

Mutex& RequestMutex() {
  static NoDestructor<Mutex> mu;
  return *mu;
}

bool SendTo(pid_t tid, int signal_number, size_t index) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = signal_number;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value.sival_int = static_cast<int>(index);
  return syscall(SYS_rt_tgsigqueueinfo, getpid(), tid, signal_number, &info) == 0;
}

// Waits until the slot is no longer Requested/Capturing or the deadline has
// passed; gives the slot up when its thread never started to answer.
bool AwaitCapture(Slot& slot, int64_t deadline_ms) {
  for (;;) {
    int32_t state = slot.state.load(std::memory_order_acquire);
    if (state == kCaptured) return true;
    if (state == kCapturing) {  // the unwind is under way: it always finishes
      struct timespec short_wait = {0, 1000000};
      FutexWait(slot, kCapturing, &short_wait);
      continue;
    }
    int64_t left = deadline_ms - MonotonicMillis();
    if (left <= 0) {
      int32_t expected = kRequested;
      if (slot.state.compare_exchange_strong(expected, kAbandoned, std::memory_order_acq_rel)) return false;
      continue;  // the handler won the race: wait for its answer
    }
    struct timespec wait = {static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
    FutexWait(slot, kRequested, &wait);
  }
}

}  // namespace

int ThreadSamplerSignal() {
  static const int signal_number = InstallHandler();
  return signal_number;
}

bool BacktraceThreads(const pid_t* tids, size_t count, uint64_t* const* buffers, size_t max_frames,
                      size_t* lengths) {
  for (size_t i = 0; i < count; ++i) lengths[i] = 0;
  if (count > kThreadSamplerMaxThreads) return false;
  const int signal_number = ThreadSamplerSignal();
  if (signal_number < 0 || count == 0 || max_frames == 0) return true;
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));

  MutexLock lock(RequestMutex());
  bool sent[kThreadSamplerMaxThreads] = {};
  for (size_t i = 0; i < count; ++i) {
    Slot& slot = g_slots[i];
    if (tids[i] == self || buffers[i] == nullptr) continue;
    slot.tid.store(tids[i], std::memory_order_release);
    slot.frames = buffers[i];
    slot.max_frames = max_frames;
    slot.count = 0;
    slot.state.store(kRequested, std::memory_order_release);
    sent[i] = SendTo(tids[i], signal_number, i);
    if (!sent[i]) slot.state.store(kIdle, std::memory_order_release);
  }
  const int64_t deadline = MonotonicMillis() + kThreadSamplerAnswerMillis;
  bool captured[kThreadSamplerMaxThreads] = {};
  for (size_t i = 0; i < count; ++i) {
    if (sent[i]) captured[i] = AwaitCapture(g_slots[i], deadline);
  }
  // Every answering thread is held now; let them go.
  for (size_t i = 0; i < count; ++i) {
    if (!captured[i]) continue;
    lengths[i] = g_slots[i].count;
    g_slots[i].state.store(kResume, std::memory_order_release);
    FutexWake(g_slots[i]);
  }
  // A slot is reused only after its handler has left it.
  for (size_t i = 0; i < count; ++i) {
    if (!captured[i]) continue;
    Slot& slot = g_slots[i];
    while (slot.state.load(std::memory_order_acquire) == kResume) FutexWait(slot, kResume, nullptr);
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
