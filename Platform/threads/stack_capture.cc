#include "Platform/threads/stack_capture.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "Platform/threads/unwinder.h"

namespace plat::threads {
namespace {

// A slot's state word: the thread's id above three state bits, so that one
// compare-and-swap checks both which thread a request is for and where it
// stands. Idle is the word 0; a claimed slot has no thread yet.
//
//   caller:  Idle -> Claimed -> Requested(tid)           (claim, then ask)
//   handler: Requested -> Capturing -> Captured          (unwind, then hold)
//   caller:  Captured -> Resume;   handler: Resume -> Idle
//   caller gives up: Requested -> Idle, or Capturing -> Abandoned, which
//                    the handler turns into Idle without holding
//   handler's hold runs out: Captured -> Idle
enum State : uint32_t { kIdle = 0, kClaimed = 1, kRequested = 2, kCapturing = 3, kCaptured = 4, kResume = 5, kAbandoned = 6 };
constexpr uint32_t Word(pid_t tid, State state) { return static_cast<uint32_t>(tid) << 3 | state; }
// Kernel thread ids stay at most 2^22 (the kernel's PID_MAX_LIMIT on 64-bit
// systems), so they fit above the three state bits.
constexpr uint32_t kMaxThreadId = 1u << 22;
static_assert(Word(kMaxThreadId, kAbandoned) >> 3 == kMaxThreadId, "thread ids must fit in the state word");

struct alignas(64) Slot {
  // Memory order: every change of the word is a release (or acq_rel
  // compare-and-swap) and every read that goes on to use the fields is an
  // acquire, so the fields below are handed over with the word:
  //  * max_frames, alt_stack, alt_stack_size: written by the caller before
  //    its release store of Requested, read by the handler after its
  //    acquire compare-and-swap to Capturing;
  //  * frames, count: written by the handler before its release
  //    compare-and-swap to Captured, read by the caller after its acquire
  //    load of Captured (the handler writes nothing after it).
  std::atomic<uint32_t> word{kIdle};
  size_t max_frames = 0;
  void* alt_stack = nullptr;
  size_t alt_stack_size = 0;
  size_t count = 0;
  uintptr_t frames[kMaxCaptureFrames] = {};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the state word is used as a futex word");

// Zero at load (constant-initialized, in .bss): only the slots used are
// ever touched.
constinit Slot g_slots[kCaptureSlots];
// The signal's number once installed (acquire/release with the install).
std::atomic<int> g_signal{0};

uint32_t* FutexWord(Slot& slot) { return reinterpret_cast<uint32_t*>(&slot.word); }
void Wake(Slot& slot) { syscall(SYS_futex, FutexWord(slot), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }
// Waits while the word is `value`, at most `nanos`.
void WaitWhile(Slot& slot, uint32_t value, int64_t nanos) {
  timespec wait{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
  syscall(SYS_futex, FutexWord(slot), FUTEX_WAIT_PRIVATE, value, &wait, nullptr, 0);
}

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The kernel puts the alternate stack saved in the signal's context back
// when the handler returns, so the new one is written there too.
size_t TakeAlternateStack(void* stack, size_t size, void* ucontext) {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return 0;  // has one
  stack_t wanted{};
  wanted.ss_sp = stack;
  wanted.ss_size = size;
  if (sigaltstack(&wanted, nullptr) != 0) return 0;
  if (ucontext != nullptr) static_cast<ucontext_t*>(ucontext)->uc_stack = wanted;
  return 1;
}

// The handler's work. Async-signal-safe: getpid, gettid, sigaltstack,
// clock_gettime and futex system calls, atomics, and the unwinder.
void Answer(const siginfo_t* info, void* ucontext) {
  if (info == nullptr || info->si_code != SI_QUEUE || info->si_pid != getpid()) return;
  const int index = info->si_value.sival_int;
  if (index < 0 || static_cast<size_t>(index) >= kCaptureSlots) return;
  Slot& slot = g_slots[index];
  const pid_t self = CurrentThreadId();
  uint32_t expected = Word(self, kRequested);
  // A late or stray signal finds its slot given up or asked of another
  // thread, and leaves it alone.
  if (!slot.word.compare_exchange_strong(expected, Word(self, kCapturing), std::memory_order_acq_rel)) return;
  if (slot.alt_stack != nullptr) {
    slot.count = TakeAlternateStack(slot.alt_stack, slot.alt_stack_size, ucontext);
  } else {
    slot.count = UnwindFromSignalContext(ucontext, slot.frames, slot.max_frames);
  }
  expected = Word(self, kCapturing);
  if (!slot.word.compare_exchange_strong(expected, Word(self, kCaptured), std::memory_order_acq_rel)) {
    // The caller gave up while we unwound: the slot is ours to free.
    slot.word.store(kIdle, std::memory_order_release);
    return;
  }
  Wake(slot);
  // Held here until the caller has read every thread it asked for.
  const int64_t deadline = MonotonicNanos() + kMaxHoldNanos;
  while (true) {
    const uint32_t word = slot.word.load(std::memory_order_acquire);
    if (word != Word(self, kCaptured)) break;  // Resume
    const int64_t left = deadline - MonotonicNanos();
    if (left <= 0) {
      expected = Word(self, kCaptured);
      if (slot.word.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) return;
      break;  // the release came at the last moment
    }
    WaitWhile(slot, word, left);
  }
  slot.word.store(kIdle, std::memory_order_release);
}

void CaptureHandler(int, siginfo_t* info, void* ucontext) {
  const int saved_errno = errno;
  Answer(info, ucontext);
  errno = saved_errno;
}

// Claims the lowest idle slot (so a single sampler keeps touching one).
int ClaimSlot() {
  for (size_t i = 0; i < kCaptureSlots; ++i) {
    uint32_t expected = kIdle;
    if (g_slots[i].word.load(std::memory_order_relaxed) == kIdle &&
        g_slots[i].word.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// `info` holds the signal, code and sender already; the slot's index goes
// with the signal.
bool Send(pid_t tid, siginfo_t* info, int index) {
  info->si_value.sival_int = index;
  return syscall(SYS_rt_tgsigqueueinfo, info->si_pid, tid, info->si_signo, info) == 0;
}

// Waits for the answer of one request until `deadline`; copies the frames
// and answers true when the thread answered. On false the slot is given
// up (request.held_in becomes 0).
bool Await(ThreadRequest& request, int64_t deadline) {
  Slot& slot = g_slots[request.held_in - 1];
  const pid_t tid = request.tid;
  while (true) {
    const uint32_t word = slot.word.load(std::memory_order_acquire);
    if (word == Word(tid, kCaptured)) {
      request.count = slot.count;
      if (request.frames != nullptr) {
        const size_t n = request.count < request.max_frames ? request.count : request.max_frames;
        std::memcpy(request.frames, slot.frames, n * sizeof(uintptr_t));
        request.count = n;
      }
      return true;
    }
    const int64_t left = deadline - MonotonicNanos();
    if (left <= 0) {
      uint32_t expected = Word(tid, kRequested);
      if (slot.word.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) break;
      expected = Word(tid, kCapturing);
      if (slot.word.compare_exchange_strong(expected, Word(tid, kAbandoned), std::memory_order_acq_rel)) break;
      continue;  // it moved on meanwhile: look again
    }
    WaitWhile(slot, word, left);
  }
  request.held_in = 0;
  return false;
}

}  // namespace

int InstallCaptureSignal() {
  const int installed = g_signal.load(std::memory_order_acquire);
  if (installed != 0) return installed;
  // Two first callers install the same handler; both answer its number.
  PrepareUnwinder();
  const int signal_number = SIGRTMIN + kCaptureSignalOffset;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = &CaptureHandler;
  // On the alternate stack where there is one: a thread near the end of
  // its stack still answers.
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal_number, &action, nullptr) != 0) return -1;
  g_signal.store(signal_number, std::memory_order_release);
  return signal_number;
}

size_t CaptureThreads(ThreadRequest* requests, size_t count, int64_t wait_nanos) {
  const int signal_number = InstallCaptureSignal();
  const pid_t self = CurrentThreadId();
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = signal_number;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  for (size_t i = 0; i < count; ++i) {
    ThreadRequest& request = requests[i];
    request.answered = false;
    request.count = 0;
    request.held_in = 0;
    if (signal_number < 0 || request.tid <= 0 || request.tid == self) continue;
    const int index = ClaimSlot();
    if (index < 0) continue;
    Slot& slot = g_slots[index];
    slot.max_frames = request.max_frames < kMaxCaptureFrames ? request.max_frames : kMaxCaptureFrames;
    slot.alt_stack = request.alt_stack;
    slot.alt_stack_size = request.alt_stack_size;
    slot.count = 0;
    slot.word.store(Word(request.tid, kRequested), std::memory_order_release);
    if (!Send(request.tid, &info, index)) {
      slot.word.store(kIdle, std::memory_order_release);
      continue;
    }
    request.held_in = static_cast<uint32_t>(index) + 1;
  }
  const int64_t deadline = MonotonicNanos() + wait_nanos;
  size_t answered = 0;
  for (size_t i = 0; i < count; ++i) {
    if (requests[i].held_in == 0) continue;
    requests[i].answered = Await(requests[i], deadline);
    if (requests[i].answered) ++answered;
  }
  return answered;
}

void ReleaseThreads(ThreadRequest* requests, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    ThreadRequest& request = requests[i];
    if (request.held_in == 0) continue;
    Slot& slot = g_slots[request.held_in - 1];
    uint32_t expected = Word(request.tid, kCaptured);
    // Fails only when the handler's hold ran out and it left by itself.
    if (slot.word.compare_exchange_strong(expected, Word(request.tid, kResume), std::memory_order_acq_rel)) {
      Wake(slot);
    }
    request.held_in = 0;
  }
}

}  // namespace plat::threads
