/*
 * Tests the dispatch layer. Covered are serial queues, the main queue driven by the main run loop,
 * global pool queues by QoS, delayed blocks on a fake clock, work-item cancellation, once tokens,
 * groups and semaphores. Results that cross threads are recorded in atomics, in the mutex-guarded
 * Log, or through Gates that fail after 30 real seconds instead of hanging. Timed tests install
 * ScopedFakeClock and call NotifyClockChanged after each Advance, so waiting code sees the new
 * time at once. Main-queue tests run on the main thread and pump its loop with PumpMainUntil.
 */
#include "Platform/dispatch/dispatch_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/dispatch/group.h"
#include "Platform/dispatch/once.h"
#include "Platform/dispatch/semaphore.h"
#include "Platform/foundation/clock.h"
#include "Platform/runloop/clock_wake.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/runloop/run_loop.h"
#include "tests/support/threads_named.h"

namespace tarvo::plat {
namespace {

// A one-shot gate that a test opens; waiting fails the test after a generous
// real-time bound instead of hanging when the code under test is broken.
class Gate {
 public:
  // open_ is set under the lock, so a waiter cannot check it and then miss the notify.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns false if 30 seconds pass with the gate shut. The predicate also covers spurious
    // wakeups and a gate opened before Wait began.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Collects labels from several threads in arrival order. Items returns a copy taken under the
// lock.
class Log {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> Items() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

// Runs the main run loop until done returns true, with 30 as its time bound; callers expect true.
bool PumpMainUntil(const std::function<bool()>& done) { return RunLoop::Main().RunUntil(done, 30); }

TEST(SerialQueueTest, SyncRunsOnTheCallingThreadAfterEarlierTasksAndExcludesLaterOnes) {
  auto q = CreateSerialQueue("test.sync");
  Gate release_first;
  Log log;
  // This task holds the queue until the gate opens, so the Sync below must wait behind it.
  q->Async([&] {
    release_first.Wait();
    log.Add("first");
  });

  std::atomic<pid_t> sync_ran_on{0};
  pid_t caller_tid = 0;
  std::atomic<bool> later_started{false};
  std::atomic<bool> later_saw_sync_finished{false};
  std::atomic<bool> sync_finished{false};
  // Sync is called from another thread because the main thread must stay free to open the gate.
  std::thread caller([&] {
    caller_tid = CurrentThreadTid();
    q->Sync([&] {
      sync_ran_on = CurrentThreadTid();
      EXPECT_TRUE(q->IsCurrent());
      log.Add("sync");
      // Queued from inside the Sync block. It must not start until that block returns.
      q->Async([&] {
        later_saw_sync_finished = sync_finished.load();
        later_started = true;
      });
      // Give the queue's thread every chance to start the later task early.
      for (int i = 0; i < 2000 && !later_started; ++i) std::this_thread::yield();
      sync_finished = true;
    });
  });
  release_first.Open();
  caller.join();
  EXPECT_EQ(sync_ran_on.load(), caller_tid) << "the block runs on the caller's thread, not the queue's";
  EXPECT_EQ(log.Items(), (std::vector<std::string>{"first", "sync"}));
  // An empty Sync waits for everything queued before it, the later task included.
  q->Sync([] {});
  EXPECT_TRUE(later_started);
  EXPECT_TRUE(later_saw_sync_finished) << "a task submitted during Sync started before the Sync block ended";
  EXPECT_FALSE(q->IsCurrent());
}

TEST(SerialQueueTest, SyncFromABlockOfTheSameQueueRunsInlineInsteadOfDeadlocking) {
  auto q = CreateSerialQueue("test.reentrant");
  int depth = 0;
  q->Sync([&] {
    ++depth;
    // The nested Sync on the same queue runs inline; waiting for itself would never end.
    q->Sync([&] { ++depth; });
  });
  EXPECT_EQ(depth, 2);
  std::atomic<int> async_depth{0};
  // The Sync here is called from the queue's own thread; the empty Sync after it waits until the
  // block has finished.
  q->Async([&] { q->Sync([&] { async_depth = 1; }); });
  q->Sync([] {});
  EXPECT_EQ(async_depth.load(), 1);
}

TEST(SerialQueueTest, TasksRunOneAtATimeInSubmissionOrderOnTheQueuesThread) {
  auto q = CreateSerialQueue("test.order");
  constexpr int kThreads = 4, kPerThread = 200;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<pid_t> queue_tid{0};
  std::atomic<bool> wrong_thread{false};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        q->Async([&, t, i] {
          // running above zero on entry means two tasks overlapped.
          if (running.fetch_add(1) != 0) overlapped = true;
          pid_t expected = 0;
          // The first task records the queue thread's id; every later task must find the same id.
          if (!queue_tid.compare_exchange_strong(expected, CurrentThreadTid()) && expected != CurrentThreadTid()) {
            wrong_thread = true;
          }
          {
            std::lock_guard<std::mutex> lock(mu);
            seen[t].push_back(i);
          }
          running.fetch_sub(1);
        });
      }
    });
  }
  for (auto& s : submitters) s.join();
  q->Sync([] {});
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(wrong_thread);
  EXPECT_NE(queue_tid.load(), CurrentThreadTid());
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    // Order is checked per submitter only, since the submitters' tasks interleave.
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(SerialQueueTest, ReleasingTheQueueRunsItsQueuedTasksFirst) {
  std::atomic<int> ran{0};
  {
    auto q = CreateSerialQueue("test.drain");
    for (int i = 0; i < 50; ++i) q->Async([&] { ++ran; });
  }
  // Checked right after the queue is released: all 50 queued tasks had already run.
  EXPECT_EQ(ran.load(), 50);

  // The last reference dropped by one of its own blocks does not deadlock.
  Gate done;
  {
    auto q = CreateSerialQueue("test.self-release");
    // If the block runs after q leaves scope, its delete drops the last reference from the queue's
    // own thread.
    auto* holder = new std::shared_ptr<DispatchQueue>(q);
    q->Async([holder, &done] {
      delete holder;
      done.Open();
    });
  }
  EXPECT_TRUE(done.Wait());

  // ... nor when it is dropped inside a Sync block on another thread.
  auto q = CreateSerialQueue("test.sync-release");
  std::atomic<int> after_sync{0};
  q->Async([&] { ++after_sync; });
  auto* q_ptr = &q;
  // The reset runs on this thread while Sync is still active. The Async queued before it had
  // already run, so after_sync is 1.
  q->Sync([q_ptr] { q_ptr->reset(); });
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(after_sync.load(), 1);
}

using tarvo_test::ThreadsNamed;

size_t ThreadCount() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  // Each entry of /proc/self/task is one thread of this process.
  return static_cast<size_t>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

TEST(SerialQueueTest, ItsThreadStartsWithTheFirstWorkThatNeedsIt) {
  // Made, used through a Sync on the idle queue, released: no thread ever
  // (a thread shows in the process's task list from its clone on; one of an
  // earlier test may end meanwhile, none starts).
  {
    const size_t before = ThreadCount();
    auto q = CreateSerialQueue("test.lazy-none");
    bool ran = false;
    q->Sync([&] { ran = true; });
    EXPECT_TRUE(ran);
    // At most, not equal: a thread left from an earlier test may end in the meantime.
    EXPECT_LE(ThreadCount(), before);
  }

  // The first Async starts it, and its block runs there.
  {
    auto q = CreateSerialQueue("test.lazy-async");
    EXPECT_EQ(ThreadsNamed("test.lazy-async"), 0u);
    std::atomic<size_t> seen{0};
    // ThreadsNamed counts the threads bearing the queue's name. The answer 1 means the thread
    // exists and the block ran while it did.
    q->Async([&] { seen = ThreadsNamed("test.lazy-async"); });
    q->Sync([] {});
    EXPECT_EQ(seen.load(), 1u);
  }

  // A Sync that must wait behind another Sync (no Async ever) is let in
  // once the first ends.
  auto q = CreateSerialQueue("test.lazy-sync");
  Gate holding, release;
  std::atomic<bool> second_ran{false}, second_ran_early{false};
  std::thread first([&] {
    q->Sync([&] {
      holding.Open();
      release.Wait();
      second_ran_early = second_ran.load();
    });
  });
  ASSERT_TRUE(holding.Wait());
  std::thread second([&] { q->Sync([&] { second_ran = true; }); });
  // These yields give a second Sync that is wrongly let in early the chance to run.
  for (int i = 0; i < 2000 && !second_ran; ++i) std::this_thread::yield();
  release.Open();
  first.join();
  second.join();
  EXPECT_TRUE(second_ran);
  EXPECT_FALSE(second_ran_early);
}

TEST(MainQueueTest, AsyncAndSyncFromAWorkerRunOnTheMainThread) {
  // Required: MainQueue counts as current only on the main thread.
  ASSERT_TRUE(IsMainThread());
  auto main = MainQueue();
  EXPECT_TRUE(main->IsCurrent());
  std::atomic<pid_t> async_tid{0}, sync_tid{0};
  std::atomic<bool> sync_returned{false};
  std::thread worker([&] {
    EXPECT_FALSE(main->IsCurrent());
    main->Async([&] { async_tid = CurrentThreadTid(); });
    main->Sync([&] { sync_tid = CurrentThreadTid(); });
    sync_returned = true;
    // Wakes the main loop so it checks sync_returned again instead of staying asleep.
    RunLoop::Main().Wake();
  });
  // The main thread must pump here, or the worker's Sync would never be run and never return.
  EXPECT_TRUE(PumpMainUntil([&] { return sync_returned.load(); }));
  worker.join();
  EXPECT_EQ(async_tid.load(), CurrentThreadTid());
  EXPECT_EQ(sync_tid.load(), CurrentThreadTid());

  // On the main thread Sync runs at once instead of waiting for itself.
  bool inline_ran = false;
  main->Sync([&] { inline_ran = true; });
  EXPECT_TRUE(inline_ran);
}

TEST(GlobalQueueTest, TasksRunConcurrentlyOnPoolThreads) {
  // Eight tasks that each wait for all eight to have started: only a pool
  // that grows to eight threads lets them finish.
  constexpr int kTasks = 8;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> finished{0};
  std::atomic<bool> saw_main{false};
  for (int i = 0; i < kTasks; ++i) {
    // QoS alternates, so both global queues must supply threads at once.
    GlobalQueue(i % 2 ? QoS::kUtility : QoS::kUserInitiated)->Async([&] {
      if (IsMainThread()) saw_main = true;
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      cv.notify_all();
      // finished grows only for tasks that saw all eight start within 30 seconds.
      if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == kTasks; })) ++finished;
      cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished == kTasks; });
  }
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_FALSE(saw_main);
  // kUnspecified and kDefault give the same queue object.
  EXPECT_EQ(GlobalQueue(QoS::kUnspecified), GlobalQueue(QoS::kDefault));
  bool sync_here = false;
  GlobalQueue()->Sync([&] { sync_here = GlobalQueue()->IsCurrent(); });
  EXPECT_TRUE(sync_here);
}

TEST(AfterTest, DelayedBlocksFollowTheFakeClockInDeadlineOrder) {
  ScopedFakeClock clock;
  auto q = CreateSerialQueue("test.after");
  Log log;
  Gate b_ran;
  // Submitted out of order: a is due at 2 s of fake time and b at 1 s.
  q->After(2.0, [&] { log.Add("a"); });
  q->After(1.0, [&] {
    log.Add("b");
    b_ran.Open();
  });
  clock->Advance(1.0);
  NotifyClockChanged();
  ASSERT_TRUE(b_ran.Wait());
  q->Sync([] {});
  // "a" is due only at 2 s of fake time, which has not come.
  EXPECT_EQ(log.Items(), (std::vector<std::string>{"b"}));

  Gate a_ran;
  // Delay 0 makes the block due at once.
  q->After(0, [&] { log.Add("now"); });
  clock->Advance(1.0);
  NotifyClockChanged();
  // Due just after a. By the time this block opens the gate, a has already run on the serial
  // queue.
  q->After(1e-9, [&] { a_ran.Open(); });
  clock->Advance(1.0);
  NotifyClockChanged();
  ASSERT_TRUE(a_ran.Wait());
  q->Sync([] {});
  EXPECT_EQ(log.Items(), (std::vector<std::string>{"b", "now", "a"}));
}

TEST(AfterTest, CancelledWorkItemDoesNothingWhenItsTimeComes) {
  ScopedFakeClock clock;
  auto q = CreateSerialQueue("test.cancel");
  std::atomic<int> cancelled_ran{0}, kept_ran{0};
  Gate marker;
  DispatchWorkItem cancelled([&] { ++cancelled_ran; });
  DispatchWorkItem kept([&] { ++kept_ran; });
  q->After(1.0, cancelled);
  q->After(1.0, kept);
  // Marker runs last; when it opens, cancelled and kept have both had their turn.
  q->After(1.0, [&] { marker.Open(); });  // same deadline: submitted after both
  DispatchWorkItem copy = cancelled;
  copy.Cancel();  // copies share their state
  EXPECT_TRUE(cancelled.IsCancelled());
  EXPECT_FALSE(kept.IsCancelled());
  clock->Advance(1.0);
  NotifyClockChanged();
  ASSERT_TRUE(marker.Wait());
  EXPECT_EQ(cancelled_ran.load(), 0);
  EXPECT_EQ(kept_ran.load(), 1);
  DispatchWorkItem empty;
  EXPECT_FALSE(empty);
  empty();  // harmless
}

TEST(AfterTest, MainQueueAfterRunsOnTheMainThreadWhenDue) {
  ScopedFakeClock clock;
  std::atomic<pid_t> ran_on{0};
  MainQueue()->After(3.0, [&] { ran_on = CurrentThreadTid(); });
  // One pass of the loop before the deadline must not run the block.
  RunLoop::Main().RunOnce();
  EXPECT_EQ(ran_on.load(), 0);
  clock->Advance(3.0);
  NotifyClockChanged();
  EXPECT_TRUE(PumpMainUntil([&] { return ran_on.load() != 0; }));
  EXPECT_EQ(ran_on.load(), CurrentThreadTid());
}

TEST(OnceTest, BlockRunsOnceAndLateCallersWaitForIt) {
  OnceToken token;
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::atomic<int> returned_early{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Eight threads race into the same token; exactly one block may run.
      DispatchOnce(&token, [&] {
        ++runs;
        for (int k = 0; k < 1000; ++k) std::this_thread::yield();
        finished = true;
      });
      // A caller that loses the race must block until the winning block has finished.
      if (!finished) ++returned_early;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(returned_early.load(), 0);
  EXPECT_TRUE(token.IsDone());
  DispatchOnce(&token, [&] { ++runs; });
  EXPECT_EQ(runs.load(), 1);
}

TEST(OnceTest, ThrowingBlockLeavesTheTokenUnused) {
  OnceToken token;
  // The exception passes out of DispatchOnce, and the token stays ready for another try.
  EXPECT_THROW(DispatchOnce(&token, [] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(token.IsDone());
  int runs = 0;
  DispatchOnce(&token, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(token.IsDone());
  DispatchOnce(nullptr, [&] { ++runs; });  // ignored
  EXPECT_EQ(runs, 1);
}

TEST(GroupTest, WaitAndNotifyFollowEveryEnteredBlock) {
  DispatchGroup group;
  auto serial = CreateSerialQueue("test.group");
  std::atomic<int> done{0};
  // Blocks alternate between the serial queue and a global queue; the group counts both.
  for (int i = 0; i < 20; ++i) group.Async(i % 2 ? serial : GlobalQueue(), [&] { ++done; });
  std::atomic<int> seen_by_notify{-1};
  std::atomic<bool> notify_on_serial{false};
  Gate notified;
  // Registered after all 20 blocks were entered, so it may only run once every one has left.
  group.Notify(serial, [&] {
    seen_by_notify = done.load();
    notify_on_serial = serial->IsCurrent();
    notified.Open();
  });
  // A time-out of -1 means no limit.
  EXPECT_TRUE(group.Wait(-1));
  EXPECT_EQ(done.load(), 20);
  ASSERT_TRUE(notified.Wait());
  EXPECT_EQ(seen_by_notify.load(), 20);
  EXPECT_TRUE(notify_on_serial);

  // A Notify on an empty group is submitted at once.
  Gate immediate;
  group.Notify(serial, [&] { immediate.Open(); });
  EXPECT_TRUE(immediate.Wait());
}

TEST(GroupTest, WaitTimesOutWhileAnEntryIsOutstandingAndUnbalancedLeaveIsIgnored) {
  ScopedFakeClock clock;
  DispatchGroup group;
  group.Leave();  // unbalanced: ignored, the count does not go below zero
  group.Enter();
  std::atomic<int> answer{-1};
  // A 3-second time-out on the fake clock; the loop below advances it until the waiter answers.
  std::thread waiter([&] { answer = group.Wait(3.0) ? 1 : 0; });
  while (answer.load() == -1) {
    clock->Advance(1.0);
    NotifyClockChanged();
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(answer.load(), 0);
  group.Leave();
  // A zero time-out only checks the count, which is back at zero.
  EXPECT_TRUE(group.Wait(0));
}

TEST(SemaphoreTest, WaitTimesOutOnTheFakeClockAndTakesSignals) {
  ScopedFakeClock clock;
  DispatchSemaphore sem(0);
  std::atomic<int> answer{-1};
  std::atomic<int64_t> waited_ns{0};
  std::thread waiter([&] {
    // Elapsed time is read from the fake clock, which the loop below advances.
    int64_t start = GetClock().MonotonicNanos();
    answer = sem.Wait(5.0) ? 1 : 0;
    waited_ns = GetClock().MonotonicNanos() - start;
  });
  // Each advance is noticed at once because of the notification (the fake
  // seconds are never slept out in real time).
  while (answer.load() == -1) {
    clock->Advance(1.0);
    NotifyClockChanged();
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(answer.load(), 0);
  // At least 5 s of fake time passed before the wait gave up.
  EXPECT_GE(waited_ns.load(), 5000000000LL) << "timed out before 5 s of clock time";

  sem.Signal();
  sem.Signal();
  // Two signals allow two successful waits; the third, with a zero time-out, fails at once.
  EXPECT_TRUE(sem.Wait(0));
  EXPECT_TRUE(sem.Wait(-1));
  EXPECT_FALSE(sem.Wait(0));
  EXPECT_FALSE(sem.Wait(std::nan(""))) << "a NaN time-out is no time-out at all, not an endless wait";

  // A signal from another thread ends an unlimited wait.
  std::thread signaller([&] { sem.Signal(); });
  // The wait has no limit, so it returns only because of the signaller's Signal.
  EXPECT_TRUE(sem.Wait(-1));
  signaller.join();
}

}  // namespace
}  // namespace tarvo::plat
