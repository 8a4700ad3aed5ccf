/*
 * Tests the per-thread run loop: the order in which one pass calls observers and runs tasks and
 * timers, how modes and common modes decide which items a pass sees, timer dates under a fake
 * clock, and which thread counts as main. Observers are checked through Recorder, which turns each
 * callback into a tag plus an activity name in a mutex-guarded list, and the tests compare Take's
 * output with the expected sequence. The main-loop tests share one process-wide loop, so
 * MainLoopTest drains it first and each test removes what it added. Several tests start a helper
 * thread that waits until the loop runs or sleeps before acting, so that it hits one precise
 * state.
 */
#include "Platform/runloop/run_loop.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/runloop/clock_wake.h"
#include "Platform/runloop/main_thread.h"

namespace tarvo::plat {
namespace {

// Maps each activity to the text used in the expected sequences. Any other value gives ?, so an
// unexpected activity shows up in a diff.
const char* ActivityName(RunLoopActivity a) {
  switch (a) {
    case kRunLoopEntry: return "entry";
    case kRunLoopBeforeTimers: return "before-timers";
    case kRunLoopBeforeSources: return "before-sources";
    case kRunLoopBeforeWaiting: return "before-waiting";
    case kRunLoopAfterWaiting: return "after-waiting";
    case kRunLoopExit: return "exit";
    default: return "?";
  }
}

// Records what happens on a loop, in order, as short texts.
class Recorder {
 public:
  void Add(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(what));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(events_);
  }
  // Makes an observer for the given activity mask and order whose events read as the tag followed
  // by the activity name, for example first:exit. Passing repeats as false makes it fire once.
  std::shared_ptr<RunLoopObserver> Observer(const std::string& tag, uint32_t activities, int64_t order,
                                            bool repeats = true) {
    return RunLoopObserver::Create(activities, repeats, order, [this, tag](RunLoopObserver&, RunLoopActivity a) {
      Add(tag + ActivityName(a));
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Leaves the main loop without observers, timers or tasks from a test.
class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(IsMainThread());
    while (RunLoop::Main().PendingTaskCountForTesting() > 0) RunLoop::Main().RunOnce();
    RunLoop::Main().RunOnce();  // consumes a stale Stop() from an earlier test
  }
  RunLoop& loop() { return RunLoop::Main(); }
};

TEST_F(MainLoopTest, OneIterationWithATaskAndATimerCallsObserversInOrder) {
  ScopedFakeClock clock;
  Recorder rec;
  // Uses an empty tag and all activities, so the events read as bare activity names.
  auto obs = rec.Observer("", kRunLoopAllActivities, 0);
  loop().AddObserver(obs, kRunLoopCommonModes);
  // Due at once: the timer fires after the pass's sources.
  auto timer = RunLoopTimer::Create(0, 0, [&](RunLoopTimer&) { rec.Add("timer"); });
  loop().AddTimer(timer, kRunLoopDefaultMode);
  loop().PostTask([&] { rec.Add("task"); });

  // One pass with no budget does not sleep and returns kTimedOut. The sequence shows that tasks
  // run before due timers within a pass.
  EXPECT_EQ(loop().RunOnce(), RunLoopResult::kTimedOut);
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"entry", "before-timers", "before-sources", "task", "timer",
                                                  "exit"}));
  EXPECT_FALSE(timer->IsValid()) << "a one-shot timer is invalidated after it fires";

  // A pass with nothing to do sleeps: the stretch of work is bracketed by
  // after-waiting ... before-waiting, and a task posted while sleeping runs
  // in the pass that follows the wake-up.
  std::atomic<bool> sleeping{false};
  // Order INT64_MAX puts this observer after the recorder in before-waiting. As a result, sleeping
  // is set only once that event is recorded and the loop is about to block.
  auto sleep_obs = RunLoopObserver::Create(kRunLoopBeforeWaiting, true, INT64_MAX,
                                           [&](RunLoopObserver&, RunLoopActivity) { sleeping = true; });
  loop().AddObserver(sleep_obs, kRunLoopDefaultMode);
  // Posts only after the loop is asleep, so the task's arrival is what wakes it. The following
  // pass runs task2, whose Stop ends the run.
  std::thread poster([&] {
    while (!sleeping) std::this_thread::yield();
    loop().PostTask([&] {
      rec.Add("task2");
      loop().Stop();
    });
  });
  // 30 s is only an upper bound; kStopped shows that the run ended through the task's Stop.
  EXPECT_EQ(loop().RunInMode(kRunLoopDefaultMode, 30, false), RunLoopResult::kStopped);
  poster.join();
  EXPECT_EQ(rec.Take(),
            (std::vector<std::string>{"entry", "before-timers", "before-sources", "before-waiting", "after-waiting",
                                      "before-timers", "before-sources", "task2", "exit"}));
  loop().RemoveObserver(sleep_obs, kRunLoopDefaultMode);
  loop().RemoveObserver(obs, kRunLoopCommonModes);
}

TEST_F(MainLoopTest, ObserversRunByOrderAndOnlyForTheirActivitiesAndModes) {
  // A fresh mode name per run: a mode once made common stays common.
  static int run = 0;
  const std::string kMode = "ObserverTestMode" + std::to_string(++run);
  Recorder rec;
  // Orders INT64_MIN, 0, 1 and INT64_MAX fix the call order within one activity. init_only is
  // added only to kMode, which is not yet common.
  auto last = rec.Observer("last:", kRunLoopBeforeSources | kRunLoopExit, INT64_MAX);
  auto first = rec.Observer("first:", kRunLoopBeforeSources | kRunLoopExit, INT64_MIN);
  auto middle = rec.Observer("middle:", kRunLoopBeforeSources, 0);
  auto once = rec.Observer("once:", kRunLoopBeforeSources, 1, /*repeats=*/false);
  auto init_only = rec.Observer("init:", kRunLoopAllActivities, 0);
  loop().AddObserver(last, kRunLoopCommonModes);
  loop().AddObserver(first, kRunLoopCommonModes);
  loop().AddObserver(middle, kRunLoopDefaultMode);
  loop().AddObserver(middle, kRunLoopDefaultMode);  // a second add is ignored
  loop().AddObserver(once, kRunLoopDefaultMode);
  loop().AddObserver(init_only, kMode);

  // A default-mode pass sees both the common-mode and the default-mode observers. middle appears
  // once, and once fires its single time between middle (order 0) and last.
  loop().RunOnce();
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"first:before-sources", "middle:before-sources",
                                                  "once:before-sources", "last:before-sources", "first:exit",
                                                  "last:exit"}));
  EXPECT_FALSE(once->IsValid());

  // A named mode that is not common sees only its own items.
  loop().RunOnce(kMode);
  // Only init_only is registered for kMode, so its four events are all that appear.
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"init:entry", "init:before-timers", "init:before-sources",
                                                  "init:exit"}));

  // Once common, it also sees the common items (but not the default mode's),
  // merged by order.
  loop().AddCommonMode(kMode);
  // init_only at order 0 falls between first at INT64_MIN and last at INT64_MAX. middle and once,
  // which belong to the default mode, do not run here.
  loop().RunOnce(kMode);
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"init:entry", "init:before-timers", "first:before-sources",
                                                  "init:before-sources", "last:before-sources", "first:exit",
                                                  "init:exit", "last:exit"}));

  loop().RemoveObserver(first, kRunLoopCommonModes);
  EXPECT_FALSE(loop().ContainsObserver(first, kRunLoopCommonModes));
  EXPECT_TRUE(loop().ContainsObserver(last, kRunLoopCommonModes));
  // Invalidating is enough to take last out of the loop without calling RemoveObserver.
  last->Invalidate();
  EXPECT_FALSE(loop().ContainsObserver(last, kRunLoopCommonModes));
  // first is removed, last is invalidated and once is spent, so only middle is left; it watches
  // before-sources alone, so no exit event appears.
  loop().RunOnce();
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"middle:before-sources"}));
  loop().RemoveObserver(middle, kRunLoopDefaultMode);
  loop().RemoveObserver(init_only, kMode);
}

TEST_F(MainLoopTest, TasksRunOnlyInCommonModes) {
  // Zero and NaN budgets are one pass that does not sleep.
  EXPECT_EQ(loop().RunInMode(kRunLoopDefaultMode, std::nan(""), false), RunLoopResult::kTimedOut);
  EXPECT_EQ(loop().RunFor(0), RunLoopResult::kTimedOut);
  int ran = 0;
  loop().PostTask([&] { ++ran; });
  // PrivateMode was never made common, so this pass skips the task and it stays pending.
  loop().RunOnce("PrivateMode");
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(loop().PendingTaskCountForTesting(), 1u);
  // The default mode is common, so this pass runs the task.
  loop().RunOnce();
  EXPECT_EQ(ran, 1);
}

TEST_F(MainLoopTest, RepeatingTimerFollowsTheFakeClockAndSkipsMissedFireDates) {
  ScopedFakeClock clock;
  std::vector<int64_t> fired_at;
  // Fires first 1.0 fake seconds after start, then every 0.5 s.
  auto timer = RunLoopTimer::Create(1.0, 0.5, [&](RunLoopTimer&) {
    fired_at.push_back(GetClock().MonotonicNanos());
  });
  const int64_t start = GetClock().MonotonicNanos();
  loop().AddTimer(timer, kRunLoopCommonModes);

  // No fake time has passed yet, so nothing fires.
  loop().RunOnce();
  EXPECT_TRUE(fired_at.empty());
  clock->Advance(1.0);
  loop().RunOnce();
  ASSERT_EQ(fired_at.size(), 1u);
  // Five intervals late: one firing, next date back on the 0.5 s grid.
  clock->Advance(2.6);
  loop().RunOnce();
  ASSERT_EQ(fired_at.size(), 2u);
  // Trace: the timer fired at start+1.0 s. Advancing 2.6 s brings the clock to start+3.6 s, past
  // the dates 1.5, 2.0, 2.5, 3.0 and 3.5, yet the timer fires once. The next date is the first
  // grid point after now, start+4.0 s.
  EXPECT_EQ(timer->NextFireMonotonicNanos(), start + 4000000000LL);
  // An invalidated timer does not fire, however far the clock moves.
  timer->Invalidate();
  clock->Advance(10);
  loop().RunOnce();
  EXPECT_EQ(fired_at.size(), 2u);
}

TEST_F(MainLoopTest, SleepingLoopWakesForAFakeClockTimerWhenNotified) {
  ScopedFakeClock clock;
  // Due 30 fake seconds out; firing stops the loop.
  auto timer = RunLoopTimer::Create(30.0, 0, [&](RunLoopTimer&) { loop().Stop(); });
  loop().AddTimer(timer, kRunLoopDefaultMode);
  std::thread advancer([&] {
    // The loop sleeps until the timer's (fake) date; advancing the clock and
    // notifying must end that sleep, long before the run's real 20 s.
    while (!RunLoop::MainIsRunning()) std::this_thread::yield();
    clock->Advance(30.0);
    NotifyClockChanged();
  });
  // The run's budget is 20 real seconds, so kStopped shows the sleep ended through the clock
  // notice and the timer's Stop, not through the budget.
  EXPECT_EQ(loop().RunInMode(kRunLoopDefaultMode, 20, false), RunLoopResult::kStopped);
  advancer.join();
  // The one-shot timer is spent after firing.
  EXPECT_FALSE(timer->IsValid());
}

TEST(RunLoopThreadTest, EveryThreadHasItsOwnLoopAndTimersFireOnIt) {
  ScopedFakeClock clock;
  std::atomic<pid_t> timer_tid{0};
  std::atomic<bool> ready{false};
  std::shared_ptr<RunLoop> worker_loop;
  pid_t worker_tid = 0;
  std::thread worker([&] {
    worker_tid = CurrentThreadTid();
    // Current returns this thread's loop, which differs from the main loop and is the same object
    // on each call.
    RunLoop& mine = RunLoop::Current();
    EXPECT_NE(&mine, &RunLoop::Main());
    EXPECT_EQ(&mine, &RunLoop::Current());
    EXPECT_FALSE(IsMainThread());
    // Keeps the loop alive past the worker's exit, for the checks made after join.
    worker_loop = mine.shared_from_this();
    auto timer = RunLoopTimer::Create(0, 0, [&](RunLoopTimer&) { timer_tid = CurrentThreadTid(); });
    mine.AddTimer(timer, kRunLoopDefaultMode);
    ready = true;
    // Runs until the zero-delay timer has fired, for at most 20 s.
    mine.RunUntil([&] { return timer_tid.load() != 0; }, 20);
  });
  while (!ready) std::this_thread::yield();
  // Only the owner may run a loop.
  EXPECT_EQ(worker_loop->RunOnce(), RunLoopResult::kWrongThread);
  worker.join();
  EXPECT_EQ(timer_tid.load(), worker_tid);
  EXPECT_NE(timer_tid.load(), CurrentThreadTid());
  // The loop outlives its thread while referenced; posting to it is harmless.
  worker_loop->PostTask([] {});
  EXPECT_EQ(worker_loop->PendingTaskCountForTesting(), 1u);
}

TEST(MainThreadTest, MainThreadIsTheInitialThreadUnlessDesignated) {
  EXPECT_TRUE(IsMainThread());
  EXPECT_EQ(MainThreadTid(), CurrentThreadTid());
  pthread_t main_handle;
  // Fills in the main thread's pthread handle, which is then checked equal to this thread's
  // handle.
  ASSERT_TRUE(MainThreadPthread(&main_handle));
  EXPECT_TRUE(pthread_equal(main_handle, pthread_self()));
  bool other_is_main = true;
  std::thread([&] { other_is_main = IsMainThread(); }).join();
  EXPECT_FALSE(other_is_main);
}

TEST(MainThreadTest, SetMainThreadMovesTheMainLoopToAnotherThread) {
  const pid_t original = CurrentThreadTid();
  std::atomic<int> ran_on{0};
  std::thread other([&] {
    // Designates this worker as main; from then on the main loop runs here, and the posted task
    // executes on this thread.
    ASSERT_TRUE(SetMainThread());
    EXPECT_TRUE(IsMainThread());
    RunLoop::Main().PostTask([&] { ran_on = CurrentThreadTid(); });
    RunLoop::Main().RunUntil([&] { return ran_on.load() != 0; }, 20);
    EXPECT_EQ(ran_on.load(), CurrentThreadTid());
  });
  other.join();
  EXPECT_FALSE(IsMainThread());
  // Called on the original thread to give the main role back, because MainLoopTest's SetUp asserts
  // that the test thread is main.
  ASSERT_TRUE(SetMainThread());
  EXPECT_EQ(MainThreadTid(), original);
}

TEST(MainThreadTest, SetMainThreadIsRefusedWhileTheMainLoopRuns) {
  std::atomic<bool> stop{false};
  std::atomic<int> answer{-1};
  std::thread other([&] {
    while (!RunLoop::MainIsRunning()) std::this_thread::yield();
    // The main loop is running on the test thread, so the move is refused and answer becomes 0.
    answer = SetMainThread() ? 1 : 0;
    stop = true;
    // Wakes the loop so that RunUntil checks stop again instead of waiting out its 20 s.
    RunLoop::Main().Wake();
  });
  RunLoop::Main().RunUntil([&] { return stop.load(); }, 20);
  other.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_TRUE(IsMainThread());
}

TEST(MainThreadTest, ChildForkedFromAnotherThreadIsItsOwnMainThread) {
  pid_t child = -1;
  std::thread forker([&] {
    // Cache this thread's id first: the child must not keep the stale value.
    ASSERT_FALSE(IsMainThread());
    // In the child only the forking thread survives, so its tid equals the child's pid, and that
    // thread must count as main.
    child = fork();
    if (child == 0) {
      bool ok = IsMainThread() && MainThreadTid() == getpid() && CurrentThreadTid() == getpid();
      int ran = 0;
      // Checks that the child's main loop also works: one posted task must run within 5 s.
      RunLoop::Main().PostTask([&] { ++ran; });
      ok = ok && RunLoop::Main().RunUntil([&] { return ran == 1; }, 5);
      // _exit skips the atexit handlers and stdio flushing inherited from the test process. The
      // exit status tells the parent whether every check passed.
      _exit(ok ? 0 : 1);
    }
  });
  forker.join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarvo::plat
