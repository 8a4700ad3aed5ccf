// The crash reporter's policy for this process's threads: which threads a
// report lists and how many of their frames, how long a crash waits for
// them, alternate signal stacks for the threads that run when the reporter
// is installed and for every thread made later, and a cursor that
// symbolicates addresses for reports written in ordinary context.
//
// The stacks themselves are taken through the platform layer's one capture
// protocol (Platform/threads/stack_capture.h): a real-time signal asks each
// thread to unwind itself from the signal's context into a slot, and the
// answered threads stay held in their handler until the report is written,
// so their stacks hold still. The same signal hands the running threads
// their alternate stacks. New threads take theirs at start through the
// thread-start trampoline (thread_hook.cc).
//
// Thread safety: every function may be called from any thread; an
// OtherThreads belongs to the caller that passes it and must stay in place
// until ReleaseOtherThreads().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/threads/stack_capture.h"

namespace plat::crash {

inline constexpr int kMaxThreads = 256;
inline constexpr int kMaxFrames = 128;

// The other threads of a report, in memory prepared in advance (static
// storage on the crash path: a thread that answers late must never write
// into freed memory).
struct OtherThreads {
  struct Thread {
    pid_t tid = 0;
    char name[16] = {};
    uintptr_t frames[kMaxFrames] = {};
  };
  size_t count = 0;
  Thread threads[kMaxThreads];
  // requests[i] asks threads[i]; answered and count say what came back.
  plat::threads::ThreadRequest requests[kMaxThreads];
  long ids[kMaxThreads + 1] = {};  // the listing, the caller included
  char scratch[8192] = {};         // for reading /proc/self/task
};

// Lists every thread but the caller (at most kMaxThreads) with its name
// and asks each for its stack, waiting at most `wait_nanos` for the
// answers. The answered threads stay held until ReleaseOtherThreads().
// Answers how many answered. Async-signal-safe once the capture signal is
// installed (CrashReporter::Install()).
size_t CaptureOtherThreads(OtherThreads* others, int64_t wait_nanos);
void ReleaseOtherThreads(OtherThreads* others);

// Gives every running thread that has none an alternate signal stack of
// `stack_size` bytes (from one mapping made here), waiting at most
// `wait_nanos`. Answers the number of threads that took one. Not
// async-signal-safe.
int GiveThreadsAlternateStacks(size_t stack_size, int64_t wait_nanos);

// From now on every new thread takes an alternate signal stack of
// `stack_size` bytes at its start (with a guard page below it; unmapped
// when the thread ends): through the allocator hook library's trampoline
// when that library is loaded, else by routing the loaded objects'
// pthread_create through the platform layer's (Platform/threads/
// thread_route.h). Sanitizer builds route nothing: their runtimes make the
// threads. Not async-signal-safe.
void GiveNewThreadsAlternateStacks(size_t stack_size);
// An image loaded after GiveNewThreadsAlternateStacks(): its threads are
// routed too.
void RouteNewImage(const void* header);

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

}  // namespace plat::crash
