/*
 * Implements per-thread run loops that hold a task queue, timers and observers grouped by mode.
 * Current() creates a thread's loop on first use, and the main loop is a never-destroyed
 * singleton. Other threads post tasks, stop or wake the loop through mu_ and cv_. RunInternal
 * drives passes in a fixed order: notify observers, run queued tasks, sleep until there is work,
 * then fire due timers and check stop, predicate and deadline. Entries added under
 * kRunLoopCommonModes apply to every mode in common_modes_, which starts with the default mode.
 */
#include "Platform/runloop/run_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/log_sink.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/runloop/clock_wake.h"
#include "Platform/runloop/main_thread.h"

namespace plat {

const char* const kRunLoopDefaultMode = "DefaultRunLoopMode";
const char* const kRunLoopCommonModes = "RunLoopCommonModes";

namespace {

constexpr int64_t kNanosPerSecond = 1000000000LL;
// How long RunUntil sleeps at most before it looks at its predicate again
// (a predicate may be made true by another thread without waking the loop).
constexpr int64_t kUntilSliceNs = 10 * 1000000LL;
// Longest single sleep; a sleep is always re-evaluated after it.
constexpr int64_t kMaxSleepNs = 3600 * kNanosPerSecond;

// Zero, negative and NaN all give 0, because the test is !(seconds > 0). Values above 1e9 seconds
// clamp to INT64_MAX/4 so that adding the result to a clock reading cannot overflow. Example:
// 0.0015 gives 1500000.
int64_t SecondsToNanos(double seconds) {
  if (!(seconds > 0)) return 0;
  if (seconds > 1e9) return INT64_MAX / 4;
  return static_cast<int64_t>(std::llround(seconds * 1e9));
}

// Run deadlines use real steady time, while timers use the installed clock, which may be fake.
int64_t RealNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The calling thread's own loop, released when the thread exits.
thread_local std::shared_ptr<RunLoop> t_loop;

}  // namespace

std::shared_ptr<RunLoopObserver> RunLoopObserver::Create(uint32_t activities, bool repeats, int64_t order,
                                                         Callback callback) {
  return std::make_shared<RunLoopObserver>(Key{}, activities, repeats, order, std::move(callback));
}

std::shared_ptr<RunLoopTimer> RunLoopTimer::Create(double delay_seconds, double interval_seconds,
                                                   Callback callback) {
  // An interval of 0 makes a one-shot timer, which FireTimers invalidates when it fires.
  int64_t fire = GetClock().MonotonicNanos() + SecondsToNanos(delay_seconds);
  return std::make_shared<RunLoopTimer>(Key{}, fire, SecondsToNanos(interval_seconds), std::move(callback));
}

RunLoop::RunLoop(Key, bool is_main) : is_main_(is_main), owner_tid_(CurrentThreadTid()) {
  common_modes_.insert(kRunLoopDefaultMode);
  // The waker captures this, and the destructor unregisters it. Unregistering takes the registry
  // lock, which is held while wakers run, so no call to Wake is still in progress afterwards.
  clock_waker_id_ = RegisterClockWaker([this] { Wake(); });
}

RunLoop::~RunLoop() {
  UnregisterClockWaker(clock_waker_id_);
  // Tasks still queued are dropped, and only a warning is logged.
  if (!tasks_.empty()) {
    Logf(LogLevel::kWarn, "runloop", "run loop of thread %d released with %zu task(s) that never ran",
              static_cast<int>(owner_tid_), tasks_.size());
  }
}

RunLoop& RunLoop::Main() {
  // Never destroyed, and reachable for the leak checker.
  static plat::NoDestructor<std::shared_ptr<RunLoop>> main(std::make_shared<RunLoop>(Key{}, true));
  return **main;
}

bool RunLoop::MainIsRunning() { return Main().run_depth_.load(std::memory_order_acquire) > 0; }

RunLoop& RunLoop::Current() {
  if (IsMainThread()) return Main();
  // The loop is held in a thread_local, so it is released when its thread exits.
  if (!t_loop) t_loop = std::make_shared<RunLoop>(Key{}, false);
  return *t_loop;
}

// The main loop follows whichever thread is currently designated main; any other loop stays bound
// to the thread that created it.
bool RunLoop::IsLoopThread() const { return is_main_ ? IsMainThread() : CurrentThreadTid() == owner_tid_; }

void RunLoop::PostTask(std::function<void()> task) {
  if (!task) return;
  plat::MutexLock lock(mu_);
  tasks_.push_back(std::move(task));
  // The task runs on the loop's next pass, but only when that pass's mode is a common mode.
  cv_.notify_all();
}

void RunLoop::Wake() {
  plat::MutexLock lock(mu_);
  wake_ = true;
  cv_.notify_all();
}

void RunLoop::Stop() {
  plat::MutexLock lock(mu_);
  stop_ = true;
  cv_.notify_all();
}

// Clearing the flag makes one Stop end one run. A Stop requested while the loop is idle ends the
// next run after its first pass.
bool RunLoop::ConsumeStop() {
  plat::MutexLock lock(mu_);
  bool stopped = stop_;
  stop_ = false;
  return stopped;
}

void RunLoop::AddObserver(const std::shared_ptr<RunLoopObserver>& observer, const std::string& mode) {
  // Invalid observers and repeats within the same mode are ignored.
  if (!observer || !observer->IsValid()) return;
  plat::MutexLock lock(mu_);
  auto& list = modes_[mode].observers;
  if (std::find(list.begin(), list.end(), observer) != list.end()) return;
  // Keep the list sorted by order, insertion order among equal orders.
  auto pos = std::upper_bound(list.begin(), list.end(), observer->order(),
                              [](int64_t order, const auto& o) { return order < o->order(); });
  list.insert(pos, observer);
}

void RunLoop::RemoveObserver(const std::shared_ptr<RunLoopObserver>& observer, const std::string& mode) {
  plat::MutexLock lock(mu_);
  auto it = modes_.find(mode);
  if (it == modes_.end()) return;
  auto& list = it->second.observers;
  list.erase(std::remove(list.begin(), list.end(), observer), list.end());
}

bool RunLoop::ContainsObserver(const std::shared_ptr<RunLoopObserver>& observer,
                               const std::string& mode) const {
  plat::MutexLock lock(mu_);
  auto it = modes_.find(mode);
  if (it == modes_.end()) return false;
  const auto& list = it->second.observers;
  // Invalid observers are pruned only lazily, so an invalid one still in the list is reported as
  // absent.
  return observer && observer->IsValid() && std::find(list.begin(), list.end(), observer) != list.end();
}

void RunLoop::AddTimer(const std::shared_ptr<RunLoopTimer>& timer, const std::string& mode) {
  if (!timer || !timer->IsValid()) return;
  plat::MutexLock lock(mu_);
  auto& list = modes_[mode].timers;
  if (std::find(list.begin(), list.end(), timer) != list.end()) return;
  list.push_back(timer);
  // The new timer may be due before the loop's current sleep ends.
  wake_ = true;
  cv_.notify_all();
}

void RunLoop::RemoveTimer(const std::shared_ptr<RunLoopTimer>& timer, const std::string& mode) {
  plat::MutexLock lock(mu_);
  auto it = modes_.find(mode);
  if (it == modes_.end()) return;
  auto& list = it->second.timers;
  list.erase(std::remove(list.begin(), list.end(), timer), list.end());
}

void RunLoop::AddCommonMode(const std::string& mode) {
  if (mode == kRunLoopCommonModes) return;
  plat::MutexLock lock(mu_);
  common_modes_.insert(mode);
  // Wakes a sleeping loop so Sleep re-checks queued tasks against the new common mode.
  cv_.notify_all();
}

bool RunLoop::IsCommonMode(const std::string& mode) const {
  plat::MutexLock lock(mu_);
  return IsCommonLocked(mode);
}

size_t RunLoop::PendingTaskCountForTesting() const {
  plat::MutexLock lock(mu_);
  return tasks_.size();
}

RunLoopResult RunLoop::RunInMode(const std::string& mode, double seconds, bool return_after_source_handled) {
  return RunInternal(mode, seconds, return_after_source_handled, nullptr);
}

RunLoopResult RunLoop::Run() { return RunInternal(kRunLoopDefaultMode, -1, false, nullptr); }

RunLoopResult RunLoop::RunOnce(const std::string& mode) { return RunInternal(mode, 0, false, nullptr); }

RunLoopResult RunLoop::RunFor(double seconds, const std::string& mode) {
  return RunInternal(mode, seconds < 0 ? 0 : seconds, false, nullptr);
}

bool RunLoop::RunUntil(const std::function<bool()>& done, double timeout_seconds, const std::string& mode) {
  if (done()) return true;
  // A negative timeout becomes a single pass. Passing done makes Sleep wake every 10 ms to re-test
  // the predicate.
  RunLoopResult result = RunInternal(mode, timeout_seconds < 0 ? 0 : timeout_seconds, false, &done);
  if (result == RunLoopResult::kWrongThread) return false;
  return done();
}

RunLoopResult RunLoop::RunInternal(const std::string& mode, double seconds, bool return_after_source_handled,
                                   const std::function<bool()>* done) {
  if (!IsLoopThread()) {
    Logf(LogLevel::kError, "runloop", "a run loop can only be run on its own thread (called on thread %d)",
              static_cast<int>(CurrentThreadTid()));
    return RunLoopResult::kWrongThread;
  }
  // NaN is treated like 0, giving one pass; a negative value, as Run passes, means no deadline.
  if (std::isnan(seconds)) seconds = 0;
  const bool limited = seconds >= 0;
  const bool no_sleep = limited && seconds == 0;
  const int64_t real_deadline = limited ? RealNowNs() + SecondsToNanos(seconds) : 0;
  // The depth is raised before the Entry notice, so MainIsRunning is already true while observers
  // run.
  run_depth_.fetch_add(1, std::memory_order_acq_rel);
  NotifyObservers(mode, kRunLoopEntry);
  RunLoopResult result;
  for (;;) {
    {
      // A pass is starting: earlier wake-up requests are answered by it.
      plat::MutexLock lock(mu_);
      // A Wake that arrives while this pass runs tasks leaves wake_ set, so the pass's Sleep
      // returns at once.
      wake_ = false;
    }
    NotifyObservers(mode, kRunLoopBeforeTimers);
    NotifyObservers(mode, kRunLoopBeforeSources);
    bool handled = RunTasks(mode);
    if (handled && return_after_source_handled) {
      result = RunLoopResult::kHandledSource;
      break;
    }
    // Sleeps only when no task ran. Tasks posted by the tasks of this pass wait for the next pass.
    if (!handled && !no_sleep) {
      NotifyObservers(mode, kRunLoopBeforeWaiting);
      Sleep(mode, limited, real_deadline, done != nullptr);
      NotifyObservers(mode, kRunLoopAfterWaiting);
    }
    FireTimers(mode);
    // Stop is checked before the predicate and the deadline, so it wins when several hold. RunOnce
    // and RunFor(0) end here or at the deadline check after one pass.
    if (ConsumeStop()) {
      result = RunLoopResult::kStopped;
      break;
    }
    if (done && (*done)()) {
      result = RunLoopResult::kFinished;
      break;
    }
    if (limited && RealNowNs() >= real_deadline) {
      result = RunLoopResult::kTimedOut;
      break;
    }
  }
  NotifyObservers(mode, kRunLoopExit);
  run_depth_.fetch_sub(1, std::memory_order_acq_rel);
  return result;
}

// Collects the due observers under the lock and calls them outside it, so callbacks may add
// observers, remove them or post tasks. An observer listed under both the mode and the common
// modes is called once.
void RunLoop::NotifyObservers(const std::string& mode, RunLoopActivity activity) {
  std::vector<std::shared_ptr<RunLoopObserver>> due;
  {
    plat::MutexLock lock(mu_);
    auto collect = [&](const std::string& key) {
      mu_.AssertHeld();
      auto it = modes_.find(key);
      if (it == modes_.end()) return;
      auto& list = it->second.observers;
      list.erase(std::remove_if(list.begin(), list.end(), [](const auto& o) { return !o->IsValid(); }),
                 list.end());
      for (const auto& o : list) {
        if ((o->activities() & activity) != 0 && std::find(due.begin(), due.end(), o) == due.end()) {
          due.push_back(o);
        }
      }
    };
    collect(mode);
    if (IsCommonLocked(mode)) collect(kRunLoopCommonModes);
  }
  if (due.empty()) return;
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->order() < b->order(); });
  for (const auto& o : due) {
    if (!o->IsValid()) continue;
    // A one-shot observer is invalidated before its callback, so a nested run started inside the
    // callback does not call it again.
    if (!o->repeats()) o->Invalidate();
    o->callback_(*o, activity);
  }
}

// Runs tasks only in a common mode. Swapping out the whole queue means tasks posted during the
// batch wait for the next pass, and the batch runs outside the lock.
bool RunLoop::RunTasks(const std::string& mode) {
  std::deque<std::function<void()>> batch;
  {
    plat::MutexLock lock(mu_);
    if (!IsCommonLocked(mode)) return false;
    batch.swap(tasks_);
  }
  for (auto& task : batch) task();
  return !batch.empty();
}

// The caller must hold mu_. Invalid timers are pruned, and the result merges the mode's list with
// the common list without repeats.
std::vector<std::shared_ptr<RunLoopTimer>> RunLoop::TimersLocked(const std::string& mode) {
  std::vector<std::shared_ptr<RunLoopTimer>> out;
  auto collect = [&](const std::string& key) {
    mu_.AssertHeld();
    auto it = modes_.find(key);
    if (it == modes_.end()) return;
    auto& list = it->second.timers;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& t) { return !t->IsValid(); }),
               list.end());
    for (const auto& t : list) {
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
  };
  collect(mode);
  if (IsCommonLocked(mode)) collect(kRunLoopCommonModes);
  return out;
}

// The wait is recomputed on every wake-up, because timers, tasks and flags may change while
// waiting. Timer waits come from the installed clock via NanosUntil; the deadline and the slice
// use real time.
void RunLoop::Sleep(const std::string& mode, bool limited, int64_t real_deadline_ns, bool sliced) {
  plat::MutexLock lock(mu_);
  const int64_t slice_end = RealNowNs() + kUntilSliceNs;
  for (;;) {
    if (wake_ || stop_ || (!tasks_.empty() && IsCommonLocked(mode))) break;
    int64_t wait_ns = kMaxSleepNs;
    bool timer_pending = false;
    for (const auto& t : TimersLocked(mode)) {
      timer_pending = true;
      wait_ns = std::min(wait_ns, NanosUntil(t->NextFireMonotonicNanos(), kMaxSleepNs));
    }
    // A timer already due ends the sleep at once.
    if (timer_pending && wait_ns == 0) break;
    const int64_t now = RealNowNs();
    if (limited) wait_ns = std::min(wait_ns, real_deadline_ns - now);
    if (sliced) wait_ns = std::min(wait_ns, slice_end - now);
    if (wait_ns <= 0) break;
    // A spurious or notify-only wake-up simply loops and re-checks every condition.
    cv_.wait_for(lock.native(), std::chrono::nanoseconds(wait_ns));
  }
  wake_ = false;
}

void RunLoop::FireTimers(const std::string& mode) {
  std::vector<std::shared_ptr<RunLoopTimer>> due;
  // Now is read once, so a timer counts as due only if it was due at this moment.
  const int64_t now = GetClock().MonotonicNanos();
  {
    plat::MutexLock lock(mu_);
    for (auto& t : TimersLocked(mode)) {
      if (t->NextFireMonotonicNanos() <= now) due.push_back(std::move(t));
    }
  }
  // Earliest fire date first; the stable sort keeps mode-list entries ahead of common-list entries
  // with equal dates.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    return a->NextFireMonotonicNanos() < b->NextFireMonotonicNanos();
  });
  for (const auto& t : due) {
    // Skips a timer that an earlier callback in this batch invalidated.
    if (!t->IsValid()) continue;
    const int64_t fired_at = t->NextFireMonotonicNanos();
    if (t->interval_ns_ > 0) {
      // Next fire date strictly after now, on the timer's original grid.
      int64_t missed = (now - fired_at) / t->interval_ns_;
      t->fire_ns_.store(fired_at + (missed + 1) * t->interval_ns_, std::memory_order_release);
    } else {
      t->Invalidate();
    }
    // Callbacks run without mu_ held, so they may add or remove timers.
    t->callback_(*t);
  }
}

}  // namespace plat
