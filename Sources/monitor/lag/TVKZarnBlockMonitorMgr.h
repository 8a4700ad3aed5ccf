// The main-thread lag monitor. Four observers on the main run loop note when
// each pass begins and ends; a thread of the monitor's own checks once per
// check period (half the threshold) whether the current pass has lasted
// longer than the threshold. A stall whose main-thread stack is meaningful,
// that is a new pass with a stack other than the last one judged, and that
// is within the daily limit is written as a lag dump (TVKZarnDumpInterface)
// typed by what was seen:
//   2001 block while not in the background, 2002 block in the background,
//   2003 CPU-high block, 2007 block before the launch was over (its path is
//   added to "LaunchBlockRecord.dat"; after a background launch, the dumps
//   the record names in the 2007 folder, and nothing else, are deleted at
//   activation), 2011 power-consumption stacks.
// A stall that goes on (the same pass, whatever its stack does meanwhile,
// or the same stack) is judged again only after a back-off that grows like
// the Fibonacci numbers (2, 3, 5, ... periods): one pass, one dump.
// The monitor thread starts checking after a first sleep of 5 s and leaves
// itself out of the allocation log; stopped within that sleep it writes
// nothing.
// While a main-thread dump (with sampling on) or a CPU-high dump is written
// its point data is published for the dump_point* functions
// (TVKZarnPointData.h) and cleared afterwards.
//
// The observers always go on the main run loop, whichever thread calls
// start(): a monitor started from a worker thread (a configuration change)
// still watches the thread whose stalls matter.
//
// Rules that keep the sampling ring sound: the threshold lies in
// [400 ms, 2 s] in steps of 100 ms, the sampling interval in [16 ms, 1 s],
// and the check period is always a whole multiple (>= 1) of the interval;
// a setting that would break a rule is refused with a log line and the
// previous values stay.
//
// Thread safety: the observers run on the main thread and write the run
// state (atomics); checks, filters and dumps run on the monitor thread; the
// public methods may be called from any thread. stop() waits for the
// monitor thread (it is woken from its sleep at once).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/dispatch/notification_center.h"
#include "Platform/foundation/deferred_thread.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/value.h"
#include "Platform/runloop/run_loop.h"
#include "monitor/lag/TVKZarnBlockMonitorConfiguration.h"
#include "monitor/lag/TVKZarnFilterStackHandler.h"
#include "monitor/lag/TVKZarnMainThreadHandler.h"
#include "monitor/lag/TVKZarnPowerConsumeStackCollector.h"
#include "tarvo/zarn/TVKZarnBlockMonitorDelegate.h"

class TVKZarnBlockMonitorMgr;

// Dump types.
enum : uint32_t {
  kTVKZarnDumpTypeNone = 2000,
  kTVKZarnDumpTypeMainThreadBlock = 2001,
  kTVKZarnDumpTypeBackgroundMainThreadBlock = 2002,
  kTVKZarnDumpTypeCPUBlock = 2003,
  kTVKZarnDumpTypeLaunch = 2007,
  kTVKZarnDumpTypeBlockThenForegroundKill = 2010,
  kTVKZarnDumpTypePowerConsume = 2011,
  kTVKZarnDumpTypeFPS = 2014,
};

// Results of needFilter.
enum : uint32_t {
  kTVKZarnFilterNone = 0,
  kTVKZarnFilterMeaningless = 1,
  kTVKZarnFilterSameStack = 2,  // the same stack, or the same pass going on
  kTVKZarnFilterDailyLimit = 3,
};

class TVKZarnBlockMonitorMgr : public TVKZarnPowerConsumeStackCollectorDelegate {
 public:
  static TVKZarnBlockMonitorMgr& shareInstance();

  void resetConfiguration(std::shared_ptr<TVKZarnBlockMonitorConfiguration> configuration);
  void start();
  void stop();
  bool isRunning() const { return !stopped_.load(); }

  void handleBackgroundLaunch();
  void handleSuspend();
  void startTrackCPU() { track_cpu_ = true; }
  void stopTrackCPU() { track_cpu_ = false; }
  bool isBackgroundCPUTooSmall();

  bool setRunloopThreshold(uint32_t threshold) { return setRunloopThreshold(threshold, false); }
  bool setRunloopThreshold(uint32_t threshold, bool isFirstTime);
  bool lowerRunloopThreshold();
  bool recoverRunloopThreshold();
  void setCPUUsagePercent(float percent);
  // Answers whether the interval was taken.
  bool setPerStackInterval(uint32_t interval);
  void setShouldSuspendAllThreads(bool suspend);

  std::optional<std::string> generateLiveReportWithDumpType(uint32_t type, const std::string& reason,
                                                            bool selfDefinedPath);
  std::optional<plat::Value> getUserInfoForCurrentDumpForDumpType(uint32_t type);
  void powerConsumeStackCollectorConclude(const plat::Value& tree) override;
  static uint64_t diffTime(uint64_t startMicros, uint64_t endMicros) { return endMicros - startMicros; }
  void checkRunloopDuration();

  std::shared_ptr<TVKZarnBlockMonitorDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<TVKZarnBlockMonitorDelegate>& delegate);
  std::shared_ptr<TVKZarnBlockMonitorConfigHandler> monitorConfigHandler() const;
  void setMonitorConfigHandler(std::shared_ptr<TVKZarnBlockMonitorConfigHandler> handler);

  // Notification handlers.
  void willTerminate() { stop(); }
  void didBecomeActive();
  void didEnterBackground();
  void willResignActive();
  void thermalStateDidChange();

  // The shared instance's values the setters change.
  static uint32_t runLoopTimeOut();
  static uint32_t checkPeriodTime();
  static uint32_t perStackInterval();
  static uint32_t mainThreadCount();
  static float cpuUsagePercent();
  // The path of the last dump written (nullopt when none).
  std::optional<std::string> lastDumpPath() const;

  // --- tests and benchmarks ---
  // How the monitor thread sleeps (microseconds). The default waits on a
  // condition that stop() signals; a test installs one that advances a fake
  // clock in steps it controls.
  using SleepFunction = std::function<void(uint64_t micros)>;
  void setSleepFunctionForTesting(SleepFunction sleep);
  void setFirstSleepSecondsForTesting(uint32_t seconds);
  // Puts the shared instance's run state and settings back to their
  // initial values (monitor stopped).
  static void resetProcessStateForTesting();
  // The observers (null before start).
  std::shared_ptr<plat::RunLoopObserver> beginObserverForTesting() const;

  TVKZarnBlockMonitorMgr();

 private:
  void ThreadProc();
  uint32_t check();
  uint32_t needFilter();
  void resetStatus();
  void recordCurrentStack();
  std::optional<std::string> dumpFileWithType(uint32_t type);
  void Sleep(uint64_t micros);
  bool Stopped() const { return stopped_.load(); }
  std::shared_ptr<TVKZarnBlockMonitorConfigHandler> Config() const;
  void NoteApplicationState();
  void AddObservers();
  void RemoveObservers();

  // The observers' notes of the main run loop (main thread).
  void RunLoopBegin(plat::RunLoopActivity activity);
  void RunLoopEnd(plat::RunLoopActivity activity);
  void LaunchRunLoopBegin(plat::RunLoopActivity activity);
  void LaunchRunLoopEnd(plat::RunLoopActivity activity);

  // Atomics: written by the observers (main thread), the notification
  // handlers and the setters, read by the monitor thread and the class
  // methods. Times are microseconds of the boot clock (it never goes
  // backwards and counts suspended time).
  // The current run loop pass: whether one is running, when it began and
  // the last activity seen.
  std::atomic<bool> in_run_{false};
  std::atomic<uint64_t> run_start_{0};
  std::atomic<uint32_t> run_loop_activity_{0};
  // Settings: the threshold, the check period (half of it), the sampling
  // interval and the samples a period holds, the stack depth, the CPU limit.
  std::atomic<uint32_t> run_loop_timeout_{2000000};
  std::atomic<uint32_t> check_period_{1000000};
  std::atomic<uint32_t> per_stack_interval_{50000};
  std::atomic<uint32_t> main_thread_count_{0};
  std::atomic<uint32_t> stack_max_count_{100};
  std::atomic<float> cpu_usage_percent_{1000.0f};
  std::atomic<bool> threshold_updated_{false};  // the ring is remade at the next reset
  std::atomic<bool> main_thread_handle_{false};
  std::atomic<bool> main_thread_profile_{false};
  std::atomic<bool> sensitive_hang_detection_{false};
  std::atomic<bool> track_cpu_{false};
  std::atomic<bool> suspend_all_threads_{true};
  std::atomic<bool> enable_snapshot_{true};
  // The application's state and history.
  std::atomic<int> application_state_{0};
  std::atomic<bool> launch_over_{false};
  std::atomic<bool> background_launch_{false};
  std::atomic<uint64_t> suspend_time_{0};
  std::atomic<int> thermal_state_{0};
  std::atomic<uint64_t> last_check_time_{0};
  std::atomic<uint32_t> current_thread_count_{0};
  std::atomic<bool> stopped_{true};

  // Monitor thread only (set up by start() before the thread runs).
  uint64_t interval_time_ = 0;
  uint64_t last_interval_time_ = 0;
  std::vector<uint64_t> last_main_thread_stack_;
  uint64_t block_diff_time_ = 0;
  // The start of the run loop pass the last block check found stalled, and
  // of the pass the filter last let through to a dump (0: none since the
  // last check without a block). One pass is one stall, whatever its stack
  // does meanwhile.
  uint64_t block_run_start_ = 0;
  uint64_t judged_run_start_ = 0;
  uint32_t first_sleep_seconds_ = 5;
  std::unique_ptr<TVKZarnMainThreadHandler> main_thread_handler_;
  std::unique_ptr<TVKZarnCPUHandler> cpu_handler_;
  std::unique_ptr<TVKZarnFilterStackHandler> stack_handler_;
  std::unique_ptr<TVKZarnPowerConsumeStackCollector> power_collector_;
  uint32_t memory_check_tick_ = 0;
  uint64_t record_stack_time_ = 0;

  // Constant after construction.
  std::shared_ptr<plat::DispatchQueue> dump_queue_;
  std::shared_ptr<TVKZarnPowerConsumeStackCollectorDelegate> self_as_collector_delegate_;

  // Guarded by mu_.
  mutable plat::Mutex mu_;
  plat::DeferredThread monitor_thread_ GUARDED_BY(mu_);  // made by the thread starter
  std::optional<std::string> last_dump_path_ GUARDED_BY(mu_);
  std::weak_ptr<TVKZarnBlockMonitorDelegate> delegate_ GUARDED_BY(mu_);
  std::shared_ptr<TVKZarnBlockMonitorConfigHandler> config_handler_ GUARDED_BY(mu_);
  SleepFunction sleep_ GUARDED_BY(mu_);
  uint32_t configured_first_sleep_seconds_ GUARDED_BY(mu_) = 5;
  std::shared_ptr<plat::RunLoopObserver> begin_observer_ GUARDED_BY(mu_);
  std::shared_ptr<plat::RunLoopObserver> end_observer_ GUARDED_BY(mu_);
  std::shared_ptr<plat::RunLoopObserver> launch_begin_observer_ GUARDED_BY(mu_);
  std::shared_ptr<plat::RunLoopObserver> launch_end_observer_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<plat::NotificationObserver>> notification_observers_ GUARDED_BY(mu_);

  // Wakes the default sleep at stop().
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
};

// The run loop mode of the launch.
inline constexpr const char kTVKZarnInitializationRunLoopMode[] = "UIInitializationRunLoopMode";
