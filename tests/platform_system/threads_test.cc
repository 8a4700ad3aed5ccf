/*
 * Checks the helpers that read thread and system facts for this process: the live thread ids, each
 * thread's CPU ticks and start time, system CPU totals, uptime, and thread names. Ids are raw
 * kernel thread ids from gettid, which are the ids the helpers take. The first test keeps a worker
 * blocked on a condition variable until it has been listed and measured. The naming test sets each
 * name on a fresh thread and reads it back from that thread.
 */
#include "Platform/system/threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tarvo::plat {
namespace {

// A raw kernel thread id, not std::thread::id; for the main thread it equals the process id.
long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

bool Listed(const std::vector<long>& ids, long id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

TEST(ThreadsTest, ListsLiveThreadsAndTheirCpuTime) {
  std::mutex mu;
  std::condition_variable cv;
  long worker_id = 0;
  bool release = false;
  // The worker publishes its id under the mutex and then waits for release, so it is still alive
  // when ThreadIds and ThreadCpuTime read it and cannot drop out of the list early.
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mu);
    worker_id = CurrentThreadId();
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  long worker_tid;
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return worker_id != 0; });
    worker_tid = worker_id;
  }

  std::optional<std::vector<long>> ids = ThreadIds();
  ASSERT_TRUE(ids.has_value());
  EXPECT_TRUE(Listed(*ids, CurrentThreadId()));
  EXPECT_TRUE(Listed(*ids, worker_tid));
  EXPECT_TRUE(Listed(*ids, static_cast<long>(getpid()))) << "the main thread's id is the process id";

  std::optional<ThreadCpuTicks> main_ticks = ThreadCpuTime(static_cast<long>(getpid()));
  std::optional<ThreadCpuTicks> worker_ticks = ThreadCpuTime(worker_tid);
  ASSERT_TRUE(main_ticks.has_value());
  ASSERT_TRUE(worker_ticks.has_value());
  // Start times count ticks since boot, and the worker was created after the main thread; equal
  // values pass because ticks are coarse.
  EXPECT_LE(main_ticks->start, worker_ticks->start) << "the worker started after the main thread";

  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  worker.join();
  EXPECT_FALSE(ThreadCpuTime(-1).has_value());
  EXPECT_GT(ClockTicksPerSecond(), 0);
}

TEST(ThreadsTest, SystemCpuTimeAndUptime) {
  std::optional<SystemCpuTicks> cpu = SystemCpuTime();
  ASSERT_TRUE(cpu.has_value());
  EXPECT_GT(cpu->user + cpu->system + cpu->idle, 0u);
  const double up = UptimeSeconds();
  EXPECT_GT(up, 0);
  std::optional<ThreadCpuTicks> self = ThreadCpuTime(static_cast<long>(getpid()));
  ASSERT_TRUE(self.has_value());
  // Dividing start ticks by ticks per second gives seconds since boot, e.g. 12000 ticks at 100 per
  // second is 120 s; that must not exceed the uptime plus one second of slack for the rounding
  // between the two reads.
  EXPECT_LE(static_cast<double>(self->start) / ClockTicksPerSecond(), up + 1) << "the process started after boot";
}

// The kernel refuses a name of 16 bytes or more outright (the thread would
// keep its old name); the setter cuts it to 15 so the start of it survives.
TEST(ThreadsTest, ThreadNamesAreCutToTheKernelLimit) {
  const struct {
    std::string name;
    std::string kept;
  } cases[] = {
      {"w", "w"},
      {"FPS Logging 7", "FPS Logging 7"},
      {"FPS Logging 999", "FPS Logging 999"},          // exactly 15
      {"FPS Logging 1000", "FPS Logging 100"},         // 16: would be refused whole
      {"FPS Logging -2147483648", "FPS Logging -21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool set = false;
    std::optional<std::string> seen;
    // A fresh thread for each case leaves the test thread's own name untouched.
    std::thread worker([&] {
      set = SetCurrentThreadName(c.name);
      seen = ThreadName(CurrentThreadId());
    });
    worker.join();
    EXPECT_TRUE(set);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, c.kept);
    EXPECT_LE(seen->size(), kThreadNameMaxLength);
  }
  EXPECT_FALSE(ThreadName(-1).has_value());
}

}  // namespace
}  // namespace tarvo::plat
