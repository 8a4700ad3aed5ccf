// Thread stacks of this process: the calling thread's return addresses,
// the other threads' taken through a real-time signal, suspending and
// resuming the other threads, and a cursor that symbolicates addresses.
//
// How other threads are read: the caller lists /proc/self/task, sends each
// thread the capture signal (kCaptureSignalOffset above SIGRTMIN) and waits,
// for a bounded time, until each one has unwound itself (libunwind, from
// inside its handler) into a slot of a caller-provided ThreadCapture. The
// signalled threads then stay in their handler, so their stacks hold still,
// until ReleaseThreads() or their own bounded wait ends (kMaxHoldNanos).
// Threads that do not answer in time are listed without frames.
//
// The capture path allocates nothing and takes no lock: a crash handler
// uses it. One capture runs at a time; a second caller waits for the first
// (bounded) and then takes over.
//
// Thread safety: every function may be called from any thread; a
// ThreadCapture belongs to the caller that passes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::plat::crash {

inline constexpr int kCaptureSignalOffset = 8;  // SIGRTMIN + 8 (the thread sampler uses + 7)
inline constexpr int kMaxThreads = 256;
inline constexpr int kMaxFrames = 128;
inline constexpr int64_t kMaxHoldNanos = 2'000'000'000;

struct ThreadSlot {
  long tid = 0;
  std::atomic<int> state{0};  // 0 asked, 1 answered
  int frame_count = 0;
  uintptr_t frames[kMaxFrames] = {};
  char name[16] = {};
};

struct ThreadCapture {
  int count = 0;
  ThreadSlot slots[kMaxThreads];
  std::atomic<bool> release{false};
};

// Installs the capture signal's handler (once). Not signal-safe.
void InstallCaptureHandler();
// The capture signal's number (valid after InstallCaptureHandler()).
int CaptureSignal();

// The kernel id of the calling thread (async-signal-safe).
long CurrentThreadId();

// Unwinds the calling thread into `frames`; with `from_signal`, frames up to
// and including the signal trampoline are left out (the first frame is the
// interrupted instruction). Answers the count. Async-signal-safe.
int UnwindCurrentThread(uintptr_t* frames, int max_frames, bool from_signal, int skip = 0);

// Reads every thread but the caller into `capture` (when `only_tid` is not
// 0, that thread alone), waiting at most `wait_nanos` for the answers. The
// threads stay held until ReleaseThreads(). Answers the number that
// answered. Async-signal-safe.
int CaptureOtherThreads(ThreadCapture* capture, int64_t wait_nanos, long only_tid = 0);
void ReleaseThreads(ThreadCapture* capture);

// Gives every existing thread that has none an alternate signal stack of
// `stack_size` bytes (from one mapping made here), waiting at most
// `wait_nanos`. Answers the number of threads that took one. Not signal-safe.
int GiveThreadsAlternateStacks(size_t stack_size, int64_t wait_nanos);

// Turns the reporter's pthread_create wrapper on (every new thread then
// takes an alternate signal stack of `stack_size` bytes) or, with 0, off.
// Install() turns it on; a benchmark compares both.
void EnableThreadHook(size_t stack_size);

// Platform operations on threads (not signal-safe).
// Holds every other thread in its signal handler until ResumeOtherThreads()
// (or kMaxHoldNanos). False when another suspension is still held.
bool SuspendOtherThreads();
void ResumeOtherThreads();
// The return addresses of thread `tid` of this process (the calling thread
// included), innermost first; empty when the thread did not answer.
std::vector<uintptr_t> ReturnAddresses(long tid);
// The kernel's name of a thread ("comm"), empty when unknown.
std::string ThreadName(long tid);

// A cursor over return addresses that symbolicates each with the dynamic
// linker's view (image, nearest exported symbol).
class StackCursor {
 public:
  struct Frame {
    uintptr_t address = 0;
    std::string image_path;  // empty when no image holds the address
    uintptr_t image_base = 0;
    std::optional<std::string> symbol_name;
    uintptr_t symbol_address = 0;
  };
  explicit StackCursor(std::vector<uintptr_t> addresses) : addresses_(std::move(addresses)) {}
  // The next frame, or false at the end.
  bool Next(Frame* out);
  void Reset() { position_ = 0; }

 private:
  std::vector<uintptr_t> addresses_;
  size_t position_ = 0;
};

}  // namespace tarvo::plat::crash
