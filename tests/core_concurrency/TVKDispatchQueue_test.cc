/*
 * Checks the TVKDispatchQueue wrapper around the platform's serial queues and main run loop: queue
 * labels and QoS, dispatchSync ordering behind earlier asynchronous work, main-queue helpers that
 * run inline on the main thread but post from other threads, a timed synchronous dispatch driven
 * by a fake clock, delayed and cancelled blocks, and once-only blocks. The tests run on the main
 * thread and pump its loop themselves, so where a block runs and when it runs are both under the
 * test's control.
 */
#include "core/utils/TVKDispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/foundation/clock.h"
#include "Platform/runloop/clock_wake.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/runloop/run_loop.h"

namespace {

using plat::CurrentThreadTid;
using plat::RunLoop;

// SetUp requires the main thread because the main-queue helpers run inline only there, and it
// drains tasks left by earlier tests so the pending-task counts checked below start from zero.
class TVKDispatchQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::IsMainThread());
    while (RunLoop::Main().PendingTaskCountForTesting() > 0) RunLoop::Main().RunOnce();
  }
  // Runs the main loop until done holds, passing 30 as RunUntil's limit, and returns what RunUntil
  // answers so a hang shows up as a failed expectation.
  static bool Pump(const std::function<bool()>& done) { return RunLoop::Main().RunUntil(done, 30); }
};

TEST_F(TVKDispatchQueueTest, QueuesAreSerialWithTheirLabels) {
  TVKDispatchQueue plain;
  // A queue built without arguments gets the default label; one built with a null label reports an
  // empty label.
  EXPECT_EQ(plain.queue()->label(), "com.tarvo.rum");
  TVKDispatchQueue named("com.tarvo.rum.work", TVKQueueAttributes{plat::QoS::kUtility, 0});
  EXPECT_EQ(named.queue()->label(), "com.tarvo.rum.work");
  EXPECT_EQ(named.queue()->qos(), plat::QoS::kUtility);
  TVKDispatchQueue unnamed(nullptr, TVKQueueAttributes{});
  EXPECT_EQ(unnamed.queue()->label(), "");

  // setQueue swaps the underlying queue, and queue() then returns that same object.
  auto other = plat::CreateSerialQueue("replacement");
  plain.setQueue(other);
  EXPECT_EQ(plain.queue(), other);
}

TEST_F(TVKDispatchQueueTest, DispatchSyncRunsOnTheCallingThreadAfterQueuedWork) {
  TVKDispatchQueue q;
  std::atomic<int> step{0};
  std::atomic<pid_t> async_tid{0};
  // The asynchronous block runs off the calling thread, so both values it writes are atomics.
  q.dispatchAsyncWithBlock([&] {
    async_tid = CurrentThreadTid();
    step = 1;
  });
  pid_t sync_tid = 0;
  int step_seen = -1;
  // The queue is serial, so dispatchSync waits behind the queued asynchronous block and then runs
  // its own block on the calling thread; step_seen of 1 proves that order.
  q.dispatchSync([&] {
    sync_tid = CurrentThreadTid();
    step_seen = step;
  });
  EXPECT_EQ(sync_tid, CurrentThreadTid());
  EXPECT_EQ(step_seen, 1) << "the earlier asynchronous block had not finished";
  EXPECT_NE(async_tid.load(), CurrentThreadTid());
}

TEST_F(TVKDispatchQueueTest, MainQueueHelpersRunInlineOnTheMainThread) {
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    bool ran = false;
    bool answer = true;
    auto block = [&] { ran = true; };
    if (variant == 0) TVKDispatchQueue::dispatchAsyncOnMainQueue(block);
    if (variant == 1) TVKDispatchQueue::dispatchSyncOnMainQueue(block);
    // A zero timeout still runs the block inline on the main thread and answers true.
    if (variant == 2) answer = TVKDispatchQueue::dispatchSyncOnMainQueue(block, 0.0);
    EXPECT_TRUE(ran) << "not run before the helper returned";
    EXPECT_TRUE(answer);
    // A count of zero shows the helper ran the block itself rather than posting it to the loop.
    EXPECT_EQ(RunLoop::Main().PendingTaskCountForTesting(), 0u) << "posted instead of run inline";
  }
}

TEST_F(TVKDispatchQueueTest, MainQueueHelpersPostFromOtherThreads) {
  std::atomic<pid_t> async_tid{0};
  std::thread worker([&] { TVKDispatchQueue::dispatchAsyncOnMainQueue([&] { async_tid = CurrentThreadTid(); }); });
  worker.join();
  // Even after the worker has joined, the posted block has not run, because only Pump drives the
  // main loop.
  EXPECT_EQ(async_tid.load(), 0) << "ran before the main loop ran";
  EXPECT_TRUE(Pump([&] { return async_tid.load() != 0; }));
  EXPECT_EQ(async_tid.load(), CurrentThreadTid());

  std::atomic<pid_t> sync_tid{0};
  std::atomic<bool> returned{false};
  std::atomic<bool> ran_before_return{false};
  // The synchronous helper blocks this thread until the main loop has run the block, so the
  // block's thread id must already be set when the call returns.
  std::thread syncer([&] {
    TVKDispatchQueue::dispatchSyncOnMainQueue([&] { sync_tid = CurrentThreadTid(); });
    ran_before_return = sync_tid.load() != 0;
    returned = true;
  });
  EXPECT_TRUE(Pump([&] { return returned.load(); }));
  syncer.join();
  EXPECT_TRUE(ran_before_return);
  EXPECT_EQ(sync_tid.load(), CurrentThreadTid());
}

TEST_F(TVKDispatchQueueTest, SyncOnMainQueueWithTimeoutAnswersNoOnTimeOutAndTheBlockRunsLater) {
  plat::ScopedFakeClock clock;
  std::atomic<int> answer{-1};
  std::atomic<int64_t> waited_ns{0};
  std::atomic<pid_t> ran_on{0};
  // With a 2.0 timeout the worker waits on the fake clock, which moves only when the main thread
  // advances it below.
  std::thread worker([&] {
    int64_t start = plat::GetClock().MonotonicNanos();
    answer = TVKDispatchQueue::dispatchSyncOnMainQueue([&] { ran_on = CurrentThreadTid(); }, 2.0) ? 1 : 0;
    waited_ns = plat::GetClock().MonotonicNanos() - start;
  });
  // The main thread does not run its loop, so the block cannot run; time
  // passes on the fake clock until the helper gives up.
  while (answer.load() == -1) {
    // Each pass moves the clock on by 0.5 and NotifyClockChanged wakes the waiter so it rechecks
    // its deadline; after four passes the 2-second timeout has passed and the helper answers
    // false.
    clock->Advance(0.5);
    plat::NotifyClockChanged();
    std::this_thread::yield();
  }
  worker.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_GE(waited_ns.load(), 2000000000LL);
  // Timing out does not drop the block: it stays posted and runs on the next pump.
  EXPECT_EQ(ran_on.load(), 0);
  // The block is still queued and runs once the main loop runs.
  EXPECT_TRUE(Pump([&] { return ran_on.load() != 0; }));
  EXPECT_EQ(ran_on.load(), CurrentThreadTid());

  // In time: answers YES after the block has run.
  std::atomic<bool> ran{false};
  // Here the main loop is pumped while the worker waits, so the block runs inside the timeout and
  // the helper answers true, only after the block has run.
  std::thread in_time([&] {
    answer = TVKDispatchQueue::dispatchSyncOnMainQueue([&] { ran = true; }, 2.0) ? 1 : 0;
    EXPECT_TRUE(ran);
  });
  EXPECT_TRUE(Pump([&] { return ran.load(); }));
  in_time.join();
  EXPECT_EQ(answer.load(), 1);
}

TEST_F(TVKDispatchQueueTest, DispatchAfterAndCancel) {
  plat::ScopedFakeClock clock;
  TVKDispatchQueue q("com.tarvo.rum.after", TVKQueueAttributes{});
  std::atomic<int> cancelled_runs{0};
  int plain_runs = 0;  // guarded by mu
  std::mutex mu;
  std::condition_variable cv;
  // Only a block made by createDispatchBlock can be cancelled; both blocks are due after 1.0
  // second and cancel comes before the clock reaches that.
  TVKDispatchBlock cancellable = TVKDispatchQueue::createDispatchBlock([&] { ++cancelled_runs; });
  q.dispatchAfter(1.0, cancellable);
  q.dispatchAfter(1.0, [&] {
    std::lock_guard<std::mutex> lock(mu);
    ++plain_runs;
    cv.notify_all();
  });
  TVKDispatchQueue::dispatchCancel(cancellable);
  clock->Advance(1.0);
  plat::NotifyClockChanged();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return plain_runs > 0; }));
  }
  // dispatchSync waits behind whatever q already queued, so a cancelled block that had fired
  // anyway would have run by now.
  q.dispatchSync([] {});
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(plain_runs, 1);
  EXPECT_EQ(cancelled_runs.load(), 0);
}

TEST_F(TVKDispatchQueueTest, DispatchOnceRunsOncePerToken) {
  TVKOnceToken token;
  int runs = 0;
  // Three calls with one token run the block once; a fresh token runs it again.
  for (int i = 0; i < 3; ++i) TVKDispatchQueue::dispatchOnce(&token, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  TVKOnceToken other;
  TVKDispatchQueue::dispatchOnce(&other, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

}  // namespace
