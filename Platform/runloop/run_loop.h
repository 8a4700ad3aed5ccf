// A RunLoop runs, on one thread, posted tasks, timers and the callbacks of
// run-loop observers, pass after pass, and sleeps in between until there is
// work. Every thread can have one (RunLoop::Current()); the main run loop
// (RunLoop::Main()) belongs to the main thread (Platform/runloop/main_thread.h)
// and is what the main dispatch queue posts to.
//
// One pass of RunInMode() in mode M:
//   Entry (once per run)
//   BeforeTimers, BeforeSources
//   the posted tasks queued at that moment (only when M is a common mode)
//   BeforeWaiting, sleep until a task, Wake(), Stop(), a due timer or the end
//   of the run, AfterWaiting (both skipped when a task ran in this pass or the
//   run has no time left: the pass then does not sleep)
//   the timers of M that are due, in fire-date order
//   ... next pass, until stopped or out of time ...
//   Exit (once per run)
// Observers are called in ascending `order` (insertion order among equals),
// so an observer with the lowest order sees the start of a stretch of work
// first and one with the highest order sees its end last.
//
// Modes: items added to kRunLoopCommonModes are in every common mode; the
// default mode is common, AddCommonMode() makes another mode common. Any other
// string names a mode of its own. Posted tasks run in the common modes only.
//
// Timers and the sleep use the installed plat::Clock (MonotonicNanos), so a
// test can drive them with a FakeClock; call plat::NotifyClockChanged() after
// advancing it. The length of a run (the `seconds` of RunInMode, RunFor,
// RunUntil) is real time: it is a budget for pumping, not an event time.
//
// Thread safety: PostTask(), Wake(), Stop(), the observer, timer and mode
// methods and PendingTaskCountForTesting() may be called from any thread.
// The Run* methods only on the loop's own thread (the main thread for the
// main loop); elsewhere they log and answer kWrongThread / false. Callbacks
// run without any lock of the loop held, so they may post, add, remove,
// invalidate and run the loop again (nested runs have their own Entry/Exit).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/visibility.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

enum RunLoopActivity : uint32_t {
  kRunLoopEntry = 1u << 0,
  kRunLoopBeforeTimers = 1u << 1,
  kRunLoopBeforeSources = 1u << 2,
  kRunLoopBeforeWaiting = 1u << 5,
  kRunLoopAfterWaiting = 1u << 6,
  kRunLoopExit = 1u << 7,
  kRunLoopAllActivities = 0x0FFFFFFFu,
};

// "DefaultRunLoopMode" and the pseudo-mode "RunLoopCommonModes".
extern const char* const kRunLoopDefaultMode;
extern const char* const kRunLoopCommonModes;

class RunLoopObserver {
 public:
  using Callback = std::function<void(RunLoopObserver& observer, RunLoopActivity activity)>;

  // An observer of the activities in the `activities` mask. A non-repeating
  // observer is invalidated after its first callback.
  static std::shared_ptr<RunLoopObserver> Create(uint32_t activities, bool repeats, int64_t order,
                                                 Callback callback);

  uint32_t activities() const { return activities_; }
  bool repeats() const { return repeats_; }
  int64_t order() const { return order_; }

  // After Invalidate() the observer is never called again and drops out of
  // every loop and mode. Any thread.
  void Invalidate() { valid_.store(false, std::memory_order_release); }
  bool IsValid() const { return valid_.load(std::memory_order_acquire); }

 private:
  friend class RunLoop;
  struct Key {};

 public:
  RunLoopObserver(Key, uint32_t activities, bool repeats, int64_t order, Callback callback)
      : activities_(activities), repeats_(repeats), order_(order), callback_(std::move(callback)) {}

 private:
  // Constant after construction.
  const uint32_t activities_;
  const bool repeats_;
  const int64_t order_;
  const Callback callback_;
  std::atomic<bool> valid_{true};
};

class RunLoopTimer {
 public:
  using Callback = std::function<void(RunLoopTimer& timer)>;

  // A timer that first fires `delay_seconds` after now (installed clock) and,
  // when `interval_seconds` > 0, again every interval (missed fire dates are
  // skipped, not fired in a burst). A one-shot timer is invalidated after it
  // fires. It fires only once added to a loop, on that loop's thread.
  static std::shared_ptr<RunLoopTimer> Create(double delay_seconds, double interval_seconds,
                                              Callback callback);

  double interval() const { return static_cast<double>(interval_ns_) / 1e9; }
  int64_t NextFireMonotonicNanos() const { return fire_ns_.load(std::memory_order_acquire); }

  void Invalidate() { valid_.store(false, std::memory_order_release); }
  bool IsValid() const { return valid_.load(std::memory_order_acquire); }

 private:
  friend class RunLoop;
  struct Key {};

 public:
  RunLoopTimer(Key, int64_t fire_ns, int64_t interval_ns, Callback callback)
      : interval_ns_(interval_ns), callback_(std::move(callback)), fire_ns_(fire_ns) {}

 private:
  // Constant after construction.
  const int64_t interval_ns_;
  const Callback callback_;
  std::atomic<int64_t> fire_ns_;
  std::atomic<bool> valid_{true};
};

enum class RunLoopResult {
  kStopped,        // Stop() was called
  kTimedOut,       // the run's time is over
  kHandledSource,  // a task ran and the run was asked to return after one
  kFinished,       // RunUntil's predicate became true
  kWrongThread,    // called on a thread that does not own the loop
};

class RunLoop : public std::enable_shared_from_this<RunLoop> {
 public:
  // The main thread's loop (created on first use, never destroyed).
  static RunLoop& Main();
  // The calling thread's loop: Main() on the main thread, else a loop made
  // for this thread on first use and released when the thread exits (hold
  // shared_from_this() to keep it across that).
  static RunLoop& Current();
  // Whether the main loop is inside a Run* call right now.
  static bool MainIsRunning();

  // --- any thread ---
  // Queues a task for the next pass in a common mode and wakes the loop.
  void PostTask(std::function<void()> task);
  // Makes a sleeping loop start a new pass.
  void Wake();
  // Ends the innermost run in progress after its current pass; when no run
  // is in progress, the next run ends after its first pass.
  void Stop();

  void AddObserver(const std::shared_ptr<RunLoopObserver>& observer, const std::string& mode);
  void RemoveObserver(const std::shared_ptr<RunLoopObserver>& observer, const std::string& mode);
  bool ContainsObserver(const std::shared_ptr<RunLoopObserver>& observer, const std::string& mode) const;
  void AddTimer(const std::shared_ptr<RunLoopTimer>& timer, const std::string& mode);
  void RemoveTimer(const std::shared_ptr<RunLoopTimer>& timer, const std::string& mode);
  // Makes `mode` one of the common modes of this loop.
  void AddCommonMode(const std::string& mode);
  bool IsCommonMode(const std::string& mode) const;

  size_t PendingTaskCountForTesting() const;
  // Whether the calling thread owns this loop.
  bool IsLoopThread() const;

  // --- the loop's thread only ---
  // Runs passes in `mode` for at most `seconds` (0: one pass that does not
  // sleep; negative: no time limit) or until stopped; with
  // `return_after_source_handled`, returns after the first pass that ran a task.
  RunLoopResult RunInMode(const std::string& mode, double seconds, bool return_after_source_handled);
  // Runs the default mode until Stop().
  RunLoopResult Run();
  // One pass of the default mode that does not sleep.
  RunLoopResult RunOnce(const std::string& mode = kRunLoopDefaultMode);
  // Runs `mode` for `seconds`.
  RunLoopResult RunFor(double seconds, const std::string& mode = kRunLoopDefaultMode);
  // Runs `mode` until `done()` answers true (checked before the first pass,
  // after every pass and at least every 10 ms while sleeping), Stop() or
  // `timeout_seconds`. Answers done().
  bool RunUntil(const std::function<bool()>& done, double timeout_seconds,
                const std::string& mode = kRunLoopDefaultMode);

 private:
  struct Key {};

 public:
  RunLoop(Key, bool is_main);
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

 private:
  struct ModeItems {
    std::vector<std::shared_ptr<RunLoopObserver>> observers;
    std::vector<std::shared_ptr<RunLoopTimer>> timers;
  };

  RunLoopResult RunInternal(const std::string& mode, double seconds, bool return_after_source_handled,
                            const std::function<bool()>* done);
  void NotifyObservers(const std::string& mode, RunLoopActivity activity);
  bool RunTasks(const std::string& mode);
  void Sleep(const std::string& mode, bool limited, int64_t real_deadline_ns, bool sliced);
  void FireTimers(const std::string& mode);
  bool ConsumeStop();
  // mu_ held.
  std::vector<std::shared_ptr<RunLoopTimer>> TimersLocked(const std::string& mode) REQUIRES(mu_);
  bool IsCommonLocked(const std::string& mode) const REQUIRES(mu_) { return common_modes_.count(mode) != 0; }

  // Constant after construction.
  const bool is_main_;
  const pid_t owner_tid_;  // unused for the main loop (its owner is the main thread)
  uint64_t clock_waker_id_ = 0;

  mutable plat::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool wake_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::set<std::string> common_modes_ GUARDED_BY(mu_);
  std::map<std::string, ModeItems> modes_ GUARDED_BY(mu_);  // kRunLoopCommonModes holds the common items

  // Written on the loop's thread, read by MainIsRunning() from any thread.
  std::atomic<int> run_depth_{0};
};

}  // namespace tarvo::plat
PLAT_VISIBLE_END
