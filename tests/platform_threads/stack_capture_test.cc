#include "Platform/threads/stack_capture.h"

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform_threads/frame_names.h"
#include "tests/support/thread_sanitizer.h"
#include "tests/support/wait_until.h"

// Where the suite's threads stand when they are asked for their stacks.
// Plain words and builtins: at -O0 the std::atomic members are calls of
// their own, and the innermost frame must be the named function.
extern "C" {
volatile int tarvo_capture_sink = 0;
__attribute__((noinline)) void tarvo_spin_leaf(uint64_t* counter, const bool* stop) {
  while (!__atomic_load_n(stop, __ATOMIC_ACQUIRE)) __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
}
__attribute__((noinline)) void tarvo_spin_caller_a(uint64_t* counter, const bool* stop) {
  tarvo_spin_leaf(counter, stop);
  tarvo_capture_sink = tarvo_capture_sink + 1;
}
__attribute__((noinline)) void tarvo_spin_caller_b(uint64_t* counter, const bool* stop) {
  tarvo_spin_leaf(counter, stop);
  tarvo_capture_sink = tarvo_capture_sink + 1;
}
__attribute__((noinline)) void tarvo_wait_on_word(int* word) {
  while (__atomic_load_n(word, __ATOMIC_ACQUIRE) == 0) {
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
}
}

namespace tarvo::plat::threads {
namespace {

// Under ThreadSanitizer (thread_sanitizer.h) a thread blocked in the raw
// futex wait does not answer, a second request that comes while the first
// waits is lost, and a stack taken from its late context may be garbage:
// its builds check the protocol's memory order, not the frames.
using tarvo_test::kThreadSanitizer;

constexpr int64_t kWait = 2'000'000'000;  // an upper bound, never reached when all is well

// A thread spinning in tarvo_spin_leaf (through caller a or b), or waiting
// on a futex word, until the test ends it.
class Worker {
 public:
  enum Kind { kSpinA, kSpinB, kFutexWait };
  explicit Worker(Kind kind) : thread_([this, kind] {
      tid_.store(CurrentThreadId());
      if (kind == kFutexWait) {
        tarvo_wait_on_word(&word_);
      } else if (kind == kSpinA) {
        tarvo_spin_caller_a(&counter_, &stop_);
      } else {
        tarvo_spin_caller_b(&counter_, &stop_);
      }
    }) {
    EXPECT_TRUE(tarvo_test::WaitUntil([&] { return tid_.load() != 0; }));
    // A waiter must be inside its wait (asleep), not on its way to it.
    if (kind == kFutexWait) {
      EXPECT_TRUE(tarvo_test::WaitUntil([&] { return State() == 'S'; }));
    }
  }
  ~Worker() {
    __atomic_store_n(&stop_, true, __ATOMIC_RELEASE);
    __atomic_store_n(&word_, 1, __ATOMIC_RELEASE);
    syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    thread_.join();
  }
  pid_t tid() const { return tid_.load(); }
  uint64_t counter() const { return __atomic_load_n(&counter_, __ATOMIC_RELAXED); }

 private:
  // The thread's scheduling state from /proc ('R' running, 'S' asleep).
  char State() const {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid_.load());
    FILE* f = fopen(path, "r");
    if (f == nullptr) return 0;
    char text[512] = {};
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    const std::string stat(text, n);
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
  }

  std::atomic<pid_t> tid_{0};
  uint64_t counter_ = 0;
  bool stop_ = false;
  int word_ = 0;
  std::thread thread_;
};

TEST(StackCaptureTest, EachStackBeginsWhereItsThreadWas) {
  Worker spinner(Worker::kSpinA);
  Worker waiter(Worker::kFutexWait);
  struct Case {
    const Worker* worker;
    const char* image;  // of the first frame; nullptr: the executable
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {&spinner, nullptr, "tarvo_spin_leaf", "tarvo_spin_caller_a"},
      {&waiter, "libc.so.6", "syscall", "tarvo_wait_on_word"},
  };
  const size_t asked = kThreadSanitizer ? 1 : 2;
  uintptr_t frames[2][64];
  ThreadRequest requests[2];
  for (size_t i = 0; i < asked; ++i) {
    requests[i].tid = cases[i].worker->tid();
    requests[i].frames = frames[i];
    requests[i].max_frames = 64;
  }
  EXPECT_EQ(CaptureThreads(requests, asked, kWait), asked);
  ReleaseThreads(requests, asked);
  for (size_t i = 0; i < asked; ++i) {
    SCOPED_TRACE(cases[i].first);
    ASSERT_TRUE(requests[i].answered);
    if (kThreadSanitizer) continue;  // the frames may come from a late context (above)
    const auto named = test::WithoutSanitizerFrames(test::NameFrames(frames[i], requests[i].count, true));
    ASSERT_GE(named.size(), 2u) << test::Describe(named);
    EXPECT_EQ(named[0].image, cases[i].image ? cases[i].image : "<executable>") << test::Describe(named);
    EXPECT_EQ(named[0].function, cases[i].first) << test::Describe(named);
    EXPECT_EQ(named[1].function, cases[i].second) << test::Describe(named);
  }
}

TEST(StackCaptureTest, AnsweredThreadsStayHeldUntilReleased) {
  Worker spinner(Worker::kSpinA);
  uintptr_t frames[16];
  ThreadRequest request;
  request.tid = spinner.tid();
  request.frames = frames;
  request.max_frames = 16;
  ASSERT_EQ(CaptureThreads(&request, 1, kWait), 1u);
  const uint64_t held_at = spinner.counter();
  // Still the same a while later: the thread sits in its handler.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(spinner.counter(), held_at);
  ReleaseThreads(&request, 1);
  EXPECT_TRUE(tarvo_test::WaitUntil([&] { return spinner.counter() != held_at; }));
}

// The caller itself and unnamed threads are not asked; a thread that does
// not answer in time is given up, and its late answer changes nothing: the
// next request of it is served as usual.
TEST(StackCaptureTest, ThreadsThatCannotAnswerAreGivenUp) {
  std::atomic<bool> unblock{false};
  std::atomic<pid_t> deaf_tid{0};
  uint64_t deaf_counter = 0;
  bool deaf_stop = false;
  std::thread deaf([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, InstallCaptureSignal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    deaf_tid = CurrentThreadId();
    while (!unblock.load()) __atomic_add_fetch(&deaf_counter, 1, __ATOMIC_RELAXED);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the late signal arrives here
    tarvo_spin_caller_b(&deaf_counter, &deaf_stop);
  });
  ASSERT_TRUE(tarvo_test::WaitUntil([&] { return deaf_tid.load() != 0; }));

  uintptr_t frames[3][16];
  ThreadRequest requests[3];
  requests[0].tid = CurrentThreadId();
  requests[1].tid = 0;
  requests[2].tid = deaf_tid.load();
  for (size_t i = 0; i < 3; ++i) {
    requests[i].frames = frames[i];
    requests[i].max_frames = 16;
  }
  EXPECT_EQ(CaptureThreads(requests, 3, 50'000'000), 0u);
  for (const ThreadRequest& r : requests) {
    EXPECT_FALSE(r.answered);
    EXPECT_EQ(r.held_in, 0u);
    EXPECT_EQ(r.count, 0u);
  }
  ReleaseThreads(requests, 3);

  unblock = true;
  const uint64_t before = __atomic_load_n(&deaf_counter, __ATOMIC_RELAXED);
  ASSERT_TRUE(tarvo_test::WaitUntil([&] { return __atomic_load_n(&deaf_counter, __ATOMIC_RELAXED) > before + 1000; }));
  ThreadRequest again;
  again.tid = deaf_tid.load();
  again.frames = frames[0];
  again.max_frames = 16;
  ASSERT_EQ(CaptureThreads(&again, 1, kWait), 1u);
  ReleaseThreads(&again, 1);
  // ThreadSanitizer keeps one pending signal of a kind per thread: the late
  // signal and this request's arrive as one, with the context of the late
  // one's arrival, when the thread was still in its first loop. The answer
  // is there, its stack is not this moment's.
  if (!kThreadSanitizer) {
    const auto named = test::WithoutSanitizerFrames(test::NameFrames(frames[0], again.count, true));
    ASSERT_GE(named.size(), 2u) << test::Describe(named);
    EXPECT_EQ(named[1].function, "tarvo_spin_caller_b") << test::Describe(named);
  }
  __atomic_store_n(&deaf_stop, true, __ATOMIC_RELEASE);
  deaf.join();
}

// Two callers ask for the same threads at once, again and again, each for
// one thread at a time (a caller that holds one thread while it waits for
// another, held by the other caller, would wait out its time limit): every
// caller is served, and every answer is the stack of the thread asked for.
TEST(StackCaptureTest, ConcurrentCallersEachGetTheThreadTheyAskedFor) {
  Worker a(Worker::kSpinA);
  Worker b(Worker::kSpinB);
  constexpr int kRounds = 300;
  std::atomic<int> answers{0};
  std::atomic<int> wrong{0};
  auto caller = [&](int first) {
    for (int round = 0; round < kRounds; ++round) {
      const bool ask_a = (round + first) % 2 == 0;
      uintptr_t frames[16];
      ThreadRequest request;
      request.tid = ask_a ? a.tid() : b.tid();
      request.frames = frames;
      request.max_frames = 16;
      CaptureThreads(&request, 1, kWait);
      ReleaseThreads(&request, 1);
      if (!request.answered) continue;
      answers.fetch_add(1);
      const auto named = test::WithoutSanitizerFrames(test::NameFrames(frames, request.count, true));
      if (named.size() < 2 || named[1].function != (ask_a ? "tarvo_spin_caller_a" : "tarvo_spin_caller_b")) {
        wrong.fetch_add(1);
      }
    }
  };
  std::thread first(caller, 0);
  std::thread second(caller, 1);
  first.join();
  second.join();
  if (kThreadSanitizer) {
    EXPECT_GT(answers.load(), kRounds);
  } else {
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answers.load(), 2 * kRounds);
  }
}

TEST(StackCaptureTest, AlternateStackGoesOnlyToAThreadWithoutOne) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  stack_t seen{};
  std::thread worker([&] {
    // Without one of its own (a sanitizer's runtime gives threads theirs).
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    sigaltstack(&none, nullptr);
    tid = CurrentThreadId();
    while (!done.load()) usleep(100);
    sigaltstack(nullptr, &seen);
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);  // the buffer goes away with the test
  });
  ASSERT_TRUE(tarvo_test::WaitUntil([&] { return tid.load() != 0; }));
  static char stack[2][64 * 1024];
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ThreadRequest request;
    request.tid = tid.load();
    request.alt_stack = stack[round];
    request.alt_stack_size = sizeof stack[round];
    ASSERT_EQ(CaptureThreads(&request, 1, kWait), 1u);
    ReleaseThreads(&request, 1);
    EXPECT_EQ(request.count, round == 0 ? 1u : 0u);  // the second finds one in place
  }
  done = true;
  worker.join();
  EXPECT_EQ(seen.ss_sp, static_cast<void*>(stack[0]));
  EXPECT_EQ(seen.ss_size, sizeof stack[0]);
}

}  // namespace
}  // namespace tarvo::plat::threads
