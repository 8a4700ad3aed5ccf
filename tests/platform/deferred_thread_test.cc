#include "Platform/foundation/deferred_thread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tarvo::plat {
namespace {

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Counts calls and lets a test wait for a number of them (bounded, so a
// broken starter fails the test instead of hanging it).
class Counter {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(DeferredThreadTest, EachBodyRunsOnceOnAThreadOfItsOwnAndJoinWaitsForIt) {
  constexpr int kThreads = 24;
  std::vector<DeferredThread> threads;
  threads.reserve(kThreads);
  std::vector<std::atomic<int>> runs(kThreads);
  std::vector<std::atomic<pid_t>> tids(kThreads);
  std::vector<std::atomic<bool>> knew_itself(kThreads);
  const pid_t caller = Tid();
  Counter checked;
  // A body may start before the objects after its own are made: each waits
  // until every one has been asked for before it looks at them.
  Counter all_asked;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (!all_asked.WaitFor(1)) return;
      knew_itself[i] = threads[i].IsCurrent() && !threads[(i + 1) % kThreads].IsCurrent();
      tids[i] = Tid();
      checked.Add();
      // Slow bodies: a join that returned early would see a missing run.
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 4));
      runs[i].fetch_add(1);
    });
  }
  all_asked.Add();
  for (auto& t : threads) EXPECT_FALSE(t.IsCurrent());
  // The objects stay as they are until every body has asked them.
  ASSERT_TRUE(checked.WaitFor(kThreads));
  for (auto& t : threads) {
    EXPECT_TRUE(t.joinable());
    t.join();
    EXPECT_FALSE(t.joinable());
  }
  std::set<pid_t> distinct;
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].load(), 1);
    EXPECT_TRUE(knew_itself[i].load());
    EXPECT_NE(tids[i].load(), caller);
    distinct.insert(tids[i].load());
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

TEST(DeferredThreadTest, ALetGoThreadStillRuns) {
  Counter ran;
  // Detached at once (most likely before the starter has made it), dropped
  // while joinable, and assigned over while joinable: each body runs.
  DeferredThread([&] { ran.Add(); }).detach();
  { DeferredThread dropped([&] { ran.Add(); }); }
  DeferredThread replaced([&] { ran.Add(); });
  replaced = DeferredThread([&] { ran.Add(); });
  replaced.join();
  EXPECT_TRUE(ran.WaitFor(4));
  EXPECT_EQ(ran.count(), 4);
}

// While a hold lives, asked-for threads wait (nested holds: until the last
// ends); join() makes a held thread at once; a hold kept past its limit
// delays threads but does not keep them back for good.
TEST(DeferredThreadTest, AHoldKeepsThreadsBackUntilItsLastHoldEnds) {
  // The hold's limit ends it anyway: what is seen after the limit (a slow
  // machine) says nothing about the hold itself.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(DeferredThreadHold::kMaxHoldMs);
  Counter ran;
  std::atomic<bool> outer_alive{true};
  std::atomic<bool> ran_while_held{false};
  auto outer = std::make_unique<DeferredThreadHold>();
  DeferredThread held;
  {
    DeferredThreadHold inner;
    held = DeferredThread([&] {
      ran_while_held = outer_alive.load();
      ran.Add();
    });
    // A joined thread is made by its joiner, hold or not.
    DeferredThread joined([&] { ran.Add(); });
    joined.join();
    EXPECT_GE(ran.count(), 1);
  }
  // One of two holds ended: still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(DeferredThreadHold::kMaxHoldMs / 4));
  const int seen = ran.count();
  outer_alive = false;
  const bool within_limit = std::chrono::steady_clock::now() < limit;
  outer.reset();
  ASSERT_TRUE(ran.WaitFor(2));
  held.join();
  if (within_limit) {
    EXPECT_EQ(seen, 1) << "a thread started while a hold lived";
    EXPECT_FALSE(ran_while_held.load());
  }
}

TEST(DeferredThreadTest, AHoldKeptPastItsLimitNoLongerKeepsThreadsBack) {
  Counter ran;
  DeferredThreadHold hold;
  const auto asked = std::chrono::steady_clock::now();
  DeferredThread thread([&] { ran.Add(); });
  // Made while the hold still lives, once its limit has passed.
  ASSERT_TRUE(ran.WaitFor(1));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(DeferredThreadHold::kMaxHoldMs / 2));
  thread.join();
}

// ThreadSanitizer ends a child of a multi-threaded process that starts a
// thread, and AddressSanitizer's allocator (clang 16) takes no lock over a
// fork, so a child of a process whose threads allocate may find it locked
// for good: the fork tests below are left out of both builds.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TARVO_NO_THREADS_AFTER_FORK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define TARVO_NO_THREADS_AFTER_FORK 1
#endif
#endif

#if !defined(TARVO_NO_THREADS_AFTER_FORK)
// Forks a child that asks for one detached thread (nothing but a starter
// makes it), which writes a byte to the parent; answers whether the byte
// came within `timeout_ms`. The child is ended either way.
bool ForkedChildGetsItsThread(int timeout_ms) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe";
    return false;
  }
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    ADD_FAILURE() << "no fork";
    return false;
  }
  if (child == 0) {
    close(fds[0]);
    const int out = fds[1];
    DeferredThread([out] {
      const char byte = 'x';
      (void)!write(out, &byte, 1);
    }).detach();
    poll(nullptr, 0, timeout_ms);  // until the parent has read the byte (or given up)
    _exit(0);
  }
  close(fds[1]);
  pollfd readable{fds[0], POLLIN, 0};
  char byte = 0;
  const bool wrote = poll(&readable, 1, timeout_ms) == 1 && read(fds[0], &byte, 1) == 1 && byte == 'x';
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  return wrote;
}

// A fork taken while the parent's starter is busy: the child's own requests
// are still made, by a starter of the child's (the parent's does not exist
// there).
TEST(DeferredThreadTest, AForkChildMakesItsOwnThreads) {
  constexpr int kParentThreads = 40;  // keeps the parent's starter busy well past the fork
  std::vector<DeferredThread> parents;
  parents.reserve(kParentThreads);
  for (int i = 0; i < kParentThreads; ++i) parents.emplace_back([] {});
  const bool wrote = ForkedChildGetsItsThread(20000);
  for (auto& t : parents) t.join();
  EXPECT_TRUE(wrote) << "the child's detached thread never ran";
}

// Forks taken while another thread asks for threads all the time, so that
// some forks find the starter's queue in use: every child still gets its
// thread made (a lock of the starter held at the fork must not stay held in
// the child).
TEST(DeferredThreadTest, ForksWhileThreadsAreAskedForLeaveEveryChildAStarter) {
  std::atomic<bool> stop{false};
  // Each asks for a thread and joins it, over and over: the queue stays
  // short, and the starter's lock is taken all the time. One per core (at
  // least two), so that the lock is busy however many cores there are.
  const unsigned asker_count = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> askers;
  for (unsigned i = 0; i < asker_count; ++i) {
    askers.emplace_back([&stop] {
      while (!stop.load()) DeferredThread([] {}).join();
    });
  }
  constexpr int kForks = 200;
  int stuck = 0;
  for (int i = 0; i < kForks && stuck == 0; ++i) {
    if (!ForkedChildGetsItsThread(10000)) ++stuck;
  }
  stop.store(true);
  for (auto& t : askers) t.join();
  EXPECT_EQ(stuck, 0) << "a fork child's thread was never made";
}
#endif  // !TARVO_NO_THREADS_AFTER_FORK

}  // namespace
}  // namespace tarvo::plat
