#include "Platform/system/thread_sampler.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/system/process_facts.h"
#include "Platform/system/threads.h"
#include "gtest/gtest.h"
#include "tests/support/thread_sanitizer.h"

namespace {

pid_t Gettid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The sampled threads spin here, so the innermost frame lies inside it.
// `tid` is set from in here: a thread sampled once it is set is inside.
__attribute__((noinline)) void SpinInMarker(std::atomic<bool>* stop, std::atomic<pid_t>* tid) {
  tid->store(Gettid());
  while (!stop->load(std::memory_order_relaxed)) asm volatile("" ::: "memory");
}

struct Spinner {
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tid{0};
  std::thread thread;
  explicit Spinner(bool block_sampler_signal = false) {
    thread = std::thread([this, block_sampler_signal] {
      if (block_sampler_signal) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, plat::ThreadSamplerSignal());
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      SpinInMarker(&stop, &tid);
    });
    while (tid.load() == 0) std::this_thread::yield();
  }
  ~Spinner() {
    stop = true;
    thread.join();
  }
};

bool InsideMarker(uint64_t address) {
  const auto start = reinterpret_cast<uint64_t>(&SpinInMarker);
  return address >= start && address < start + 4096;
}

// The stack passes through the function the thread runs: at the top, or
// (under ThreadSanitizer, which delivers signals from its own runtime calls)
// a few frames below it.
bool PassesThroughMarker(const uint64_t* frames, size_t count) {
  for (size_t i = 0; i < count && i < 8; ++i) {
    if (InsideMarker(frames[i])) return true;
  }
  return false;
}

TEST(ThreadSamplerTest, StackOfAnotherThreadStartsInsideTheFunctionItRuns) {
  Spinner spinner;
  uint64_t frames[64] = {};
  size_t count = plat::BacktraceThread(spinner.tid, frames, 64);
  ASSERT_GE(count, 2u);
  EXPECT_TRUE(PassesThroughMarker(frames, count)) << std::hex << frames[0];
  // The thread runs on after it was resumed.
  count = plat::BacktraceThread(spinner.tid, frames, 64);
  EXPECT_GE(count, 2u);
}

TEST(ThreadSamplerTest, NoFramesForTheCallerAnEndedThreadOrATooSmallBuffer) {
  uint64_t frames[8] = {};
  EXPECT_EQ(plat::BacktraceThread(Gettid(), frames, 8), 0u);
  pid_t ended = 0;
  std::thread([&] { ended = Gettid(); }).join();
  EXPECT_EQ(plat::BacktraceThread(ended, frames, 8), 0u);
  Spinner spinner;
  EXPECT_EQ(plat::BacktraceThread(spinner.tid, frames, 1), 1u);
  EXPECT_NE(frames[0], 0u);
}

TEST(ThreadSamplerTest, AThreadThatBlocksTheSignalIsGivenUpAndItsLateAnswerHarmsNothing) {
  uint64_t frames[16] = {};
  {
    Spinner deaf(/*block_sampler_signal=*/true);
    EXPECT_EQ(plat::BacktraceThread(deaf.tid, frames, 16), 0u);
  }  // the thread ends with the signal still pending: nothing may wait for it
  Spinner spinner;
  EXPECT_GE(plat::BacktraceThread(spinner.tid, frames, 16), 2u);
}

TEST(ThreadSamplerTest, SeveralThreadsAreHeldAtOnceEachIntoItsOwnBuffer) {
  Spinner a, b, c;
  const pid_t tids[4] = {a.tid, b.tid, Gettid(), c.tid};
  std::vector<std::vector<uint64_t>> storage(4, std::vector<uint64_t>(32, 0));
  uint64_t* buffers[4] = {storage[0].data(), storage[1].data(), storage[2].data(), storage[3].data()};
  size_t lengths[4] = {9, 9, 9, 9};
  ASSERT_TRUE(plat::BacktraceThreads(tids, 4, buffers, 32, lengths));
  // Under ThreadSanitizer a stack may be taken from a late signal context
  // (tests/support/thread_sanitizer.h): only the caller's own slot is checked.
  for (size_t i : {0u, 1u, 3u}) {
    if (tarvo_test::kThreadSanitizer) break;
    SCOPED_TRACE(i);
    EXPECT_GE(lengths[i], 2u);
    EXPECT_TRUE(PassesThroughMarker(storage[i].data(), lengths[i]));
  }
  EXPECT_EQ(lengths[2], 0u);  // the caller itself
  std::vector<pid_t> too_many(plat::kThreadSamplerMaxThreads + 1, a.tid);
  std::vector<uint64_t*> many_buffers(too_many.size(), buffers[0]);
  std::vector<size_t> many_lengths(too_many.size(), 7);
  EXPECT_FALSE(plat::BacktraceThreads(too_many.data(), too_many.size(), many_buffers.data(), 32,
                                      many_lengths.data()));
  EXPECT_EQ(many_lengths[0], 0u);
}

TEST(ProcessFactsTest, TracedFlagAndAvailableMemoryAreReadFromTheirLines) {
  struct Case {
    const char* text;
    bool traced;
  } cases[] = {
      {"Name:\tx\nTracerPid:\t0\nUid:\t1\n", false},
      {"Name:\tx\nTracerPid:\t4242\n", true},
      {"Name:\tx\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plat::ParseTracedFlag(c.text), c.traced);
  }
  EXPECT_EQ(plat::ParseMemAvailable("MemTotal:  100 kB\nMemFree:  10 kB\nMemAvailable:   2048 kB\n"), 2048u * 1024);
  EXPECT_EQ(plat::ParseMemAvailable("MemTotal:  100 kB\n"), 0u);
  EXPECT_FALSE(plat::IsTracedByDebugger());
  EXPECT_GT(plat::ResidentMemoryBytes(), 0u);
  EXPECT_GT(plat::AvailableMemoryBytes(), 0u);
  const std::string build_id = plat::MainExecutableBuildId();
  ASSERT_FALSE(build_id.empty());
  EXPECT_EQ(build_id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << build_id;
}

TEST(ProcessFactsTest, ThreadCpuMeterSeesTheBusyThreadBusierThanTheIdleOne) {
  // The busy thread burns at least 5 clock ticks of CPU between the two
  // samples, which lie exactly 1 s apart on the fake clock: at least 5 %
  // of a core whatever the machine's load.
  plat::ScopedFakeClock clock;
  plat::ThreadCpuMeter meter;
  std::atomic<bool> go{false}, burnt{false}, done{false};
  std::atomic<pid_t> busy_tid{0};
  std::thread busy([&] {
    busy_tid = Gettid();
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t start = plat::ThreadCpuTime(busy_tid)->used;
    while (plat::ThreadCpuTime(busy_tid)->used < start + 5) {
      for (int i = 0; i < 100000; ++i) asm volatile("" ::: "memory");
    }
    burnt = true;
    burnt.notify_one();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (busy_tid.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(meter.Sample().has_value());  // both threads known from here on
  go = true;
  // Blocked, not polling: on a loaded machine the burn can take seconds, and
  // waking every millisecond for that long would cost this thread ticks of
  // its own.
  burnt.wait(false);
  clock->Advance(1.0);
  std::optional<std::vector<plat::ThreadCpuMeter::ThreadUsage>> usages = meter.Sample();
  done = true;
  busy.join();
  ASSERT_TRUE(usages.has_value());
  float busy_percent = -1, idle_percent = -1;
  for (const auto& usage : *usages) {
    if (usage.tid == busy_tid) busy_percent = usage.percent;
    if (usage.tid == Gettid()) idle_percent = usage.percent;
  }
  EXPECT_GE(busy_percent, 5.0f * 100.0f / static_cast<float>(plat::ClockTicksPerSecond()));
  EXPECT_GE(idle_percent, 0.0f);
  EXPECT_LT(idle_percent, busy_percent);
}

}  // namespace
