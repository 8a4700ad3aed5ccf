/*
 * Runs the main-thread lag monitor as one process-wide instance. Observers on the main run loop
 * stamp when each pass starts and ends. A monitor thread wakes once per check period, compares the
 * current pass's age with the run-loop threshold, and also follows app CPU and memory. A stall
 * that passes the filters is written as a dump, with main-thread samples or CPU-heavy stacks
 * published around the write; during launch the dump takes the launch type and its path goes into
 * a record file. start copies the configuration into atomics, registers observers and starts the
 * thread; stop undoes this and joins it.
 */
#include "monitor/lag/TVKZarnBlockMonitorMgr.h"

#include <climits>
#include <cstdlib>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/system/file.h"
#include "Platform/system/process_info.h"
#include "Platform/system/thread_sampler.h"
#include "Platform/ui/application.h"
#include "monitor/lag/TVKZarnPointData.h"
#include "monitor/report/TVKZarnGetCallStackReportHandler.h"
#include "monitor/shared/TVKZarnAdapter.h"
#include "monitor/shared/TVKZarnDeviceInfo.h"
#include "monitor/shared/TVKZarnDumpInterface.h"
#include "monitor/shared/TVKZarnThreadIgnore.h"

namespace {

// Bounds and step for the run-loop threshold, in µs: 400 ms to 2 s in 100 ms steps.
constexpr uint32_t kMinRunloopThreshold = 400000;
constexpr uint32_t kMaxRunloopThreshold = 2000000;
constexpr uint32_t kRunloopThresholdStep = 100000;
// Bounds for the pause between two main-thread samples, in µs.
constexpr uint32_t kMinPerStackInterval = 16000;
constexpr uint32_t kMaxPerStackInterval = 1000000;
// A sampling turn that takes longer than 10 s is treated as a process suspension.
constexpr uint64_t kSuspendedTurnMicros = 10000000;
// A tick of 6000000 is above kMemoryCheckEvery - 1, so check returns before advancing it and
// memory is never read. Otherwise the tick grows by the check period and wraps at 5000000. Example
// with a 1 s period: the ticks run 0, 1, 2, 3, 4 s, then wrap, so memory is read every fifth
// check.
constexpr uint32_t kMemoryCheckOff = 6000000;
constexpr uint32_t kMemoryCheckEvery = 5000000;
// Frames taken from the main thread for the filter comparison when no sampled stack is available.
constexpr size_t kFilterStackFrames = 300;
constexpr size_t kMaxLaunchRecordBytes = 4 * 1024 * 1024;

// Every time stamp in this file comes from this one clock, in µs.
uint64_t NowMicros() { return static_cast<uint64_t>(plat::GetClock().BootNanos() / 1000); }

// Registered with atexit once, so the monitor thread is stopped and joined at process exit.
void exitCallBack() { TVKZarnBlockMonitorMgr::shareInstance().stop(); }

// The launch-lag dump a record entry names: a file directly in `folder`,
// named bare or (as the record is written) by its full path there. Nullopt
// for an entry that names anything else (another folder, "." or "..", a
// path below the folder, nothing).
std::optional<std::string> LaunchDumpOfEntry(const std::string& entry, const std::string& folder) {
  // The prefix before the last slash must equal folder exactly. Example with folder "/d/l":
  // "/d/l/a" and "a" both give "/d/l/a", while "/d/l/s/a" has prefix "/d/l/s" and is refused.
  std::string name = entry;
  const size_t slash = entry.rfind('/');
  if (slash != std::string::npos) {
    if (folder.empty() || entry.compare(0, slash, folder) != 0 || slash != folder.size()) return std::nullopt;
    name = entry.substr(slash + 1);
  }
  if (folder.empty() || name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return folder + "/" + name;
}

// Empty pieces are dropped. Example: "a,,b," gives ["a", "b"], and "" gives none.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

}  // namespace

// NoDestructor keeps the instance usable from the atexit handler and from queued blocks that call
// shareInstance.
TVKZarnBlockMonitorMgr& TVKZarnBlockMonitorMgr::shareInstance() {
  static plat::NoDestructor<TVKZarnBlockMonitorMgr> instance;
  return *instance;
}

TVKZarnBlockMonitorMgr::TVKZarnBlockMonitorMgr()
    : dump_queue_(plat::CreateSerialQueue("com.tarvo.rum.lag-dump", plat::QoS::kUtility)) {
  // The manager lives for the process; the collector holds it weakly
  // through this non-owning handle.
  self_as_collector_delegate_ =
      std::shared_ptr<TVKZarnPowerConsumeStackCollectorDelegate>(this, [](TVKZarnPowerConsumeStackCollectorDelegate*) {});
  // Dumps built by the call-stack reports carry the delegate's custom user
  // information.
  TVKZarnGetCallStackReportHandler::setUserInfoSource(
      [](uint32_t type) { return shareInstance().getUserInfoForCurrentDumpForDumpType(type); });
  // config_handler_ is taken under mu_, like every later read through Config().
  plat::MutexLock lock(mu_);
  config_handler_ = std::make_shared<TVKZarnBlockMonitorConfigHandler>();
}

std::shared_ptr<TVKZarnBlockMonitorConfigHandler> TVKZarnBlockMonitorMgr::Config() const {
  plat::MutexLock lock(mu_);
  return config_handler_;
}

// A null configuration leaves the new handler with defaults, so this call also resets to the
// defaults. The new handler replaces the old one.
void TVKZarnBlockMonitorMgr::resetConfiguration(std::shared_ptr<TVKZarnBlockMonitorConfiguration> configuration) {
  auto handler = std::make_shared<TVKZarnBlockMonitorConfigHandler>();
  handler->setConfiguration(std::move(configuration));
  setMonitorConfigHandler(std::move(handler));
}

std::shared_ptr<TVKZarnBlockMonitorDelegate> TVKZarnBlockMonitorMgr::delegate() const {
  plat::MutexLock lock(mu_);
  return delegate_.lock();
}

void TVKZarnBlockMonitorMgr::setDelegate(const std::shared_ptr<TVKZarnBlockMonitorDelegate>& delegate) {
  plat::MutexLock lock(mu_);
  delegate_ = delegate;
}

std::shared_ptr<TVKZarnBlockMonitorConfigHandler> TVKZarnBlockMonitorMgr::monitorConfigHandler() const {
  return Config();
}

// A null handler is ignored. Most values are only read at start, but the threshold setters read
// Config() at each call.
void TVKZarnBlockMonitorMgr::setMonitorConfigHandler(std::shared_ptr<TVKZarnBlockMonitorConfigHandler> handler) {
  if (handler == nullptr) return;
  plat::MutexLock lock(mu_);
  config_handler_ = std::move(handler);
}

// Returns at once while already running. The threshold is checked against the sampling interval
// already in effect, and then the new interval against the new check period. A refused value
// leaves the previous one.
void TVKZarnBlockMonitorMgr::start() {
  if (!stopped_.load()) return;
  std::shared_ptr<TVKZarnBlockMonitorConfigHandler> config = Config();
  main_thread_handle_ = config->getMainThreadHandle();
  main_thread_profile_ = config->getMainThreadProfile();

  (void)setRunloopThreshold(config->getRunloopTimeOut(), true);  // a refusal is logged; the old value stays
  setCPUUsagePercent(config->getCPUUsagePercent());
  (void)setPerStackInterval(config->getPerStackInterval());  // the same

  // Both filter intervals begin at one check period.
  interval_time_ = last_interval_time_ = check_period_.load();
  block_diff_time_ = 0;
  {
    plat::MutexLock lock(mu_);
    first_sleep_seconds_ = configured_first_sleep_seconds_;
  }
  // check ignores any pass that started before this moment.
  suspend_time_ = NowMicros();
  last_check_time_ = NowMicros();
  // A tick of 0 reads memory at the first check, and kMemoryCheckOff switches the reading off.
  memory_check_tick_ = config->getShouldPrintMemoryUse() ? 0 : kMemoryCheckOff;

  // Example: 1000000 / 50000 gives 20 samples per period. The divisor is never zero, because
  // setPerStackInterval refuses anything below 16000 µs.
  main_thread_count_ = check_period_.load() / per_stack_interval_.load();
  main_thread_handler_ = std::make_unique<TVKZarnMainThreadHandler>(static_cast<int32_t>(main_thread_count_.load()));
  stack_max_count_ = static_cast<uint32_t>(TVKZarnMainThreadHandler::getStackMaxCount());

  track_cpu_ = true;
  cpu_handler_ = std::make_unique<TVKZarnCPUHandler>(config->getPowerConsumeCPULimit());
  power_collector_.reset();
  if (config->getShouldGetPowerConsumeStack()) {
    power_collector_ = std::make_unique<TVKZarnPowerConsumeStackCollector>(config->getPowerConsumeCPULimit());
    power_collector_->setDelegate(self_as_collector_delegate_);
  }
  sensitive_hang_detection_ = config->getSensitiveRunloopHangDetection();
  suspend_all_threads_ = config->getShouldSuspendAllThreads();
  enable_snapshot_ = config->getShouldEnableSnapshot();

  plat::NotificationCenter& center = plat::NotificationCenter::Default();
  std::vector<std::shared_ptr<plat::NotificationObserver>> observers;
  // Each notification block calls a member of this instance. The observers are kept so stop can
  // remove them.
  auto observe = [&](const char* name, void (TVKZarnBlockMonitorMgr::*handler)()) {
    observers.push_back(
        center.AddObserver(std::string(name), nullptr, nullptr, [this, handler](const plat::Notification&) { (this->*handler)(); }));
  };
  observe(plat::kUIApplicationWillTerminateNotification, &TVKZarnBlockMonitorMgr::willTerminate);
  observe(plat::kUIApplicationDidBecomeActiveNotification, &TVKZarnBlockMonitorMgr::didBecomeActive);
  observe(plat::kUIApplicationDidEnterBackgroundNotification, &TVKZarnBlockMonitorMgr::didEnterBackground);
  observe(plat::kUIApplicationWillResignActiveNotification, &TVKZarnBlockMonitorMgr::willResignActive);
  thermal_state_ = static_cast<int>(plat::GetThermalState());
  observe(plat::kThermalStateDidChangeNotification, &TVKZarnBlockMonitorMgr::thermalStateDidChange);

  // The once flag is static, so restarting after stop does not register the exit handler again.
  static std::once_flag exit_registered;
  std::call_once(exit_registered, [] { std::atexit(exitCallBack); });

  // stopped_ is cleared only after the observers are in place, and the thread is made last.
  AddObservers();
  plat::MutexLock lock(mu_);
  notification_observers_ = std::move(observers);
  stopped_ = false;
  monitor_thread_ = plat::DeferredThread([this] { ThreadProc(); });  // made by the thread starter
}

// Only the first begin activity of a pass stamps run_start_. Later timer and source activities in
// the same pass keep the earliest stamp.
void TVKZarnBlockMonitorMgr::RunLoopBegin(plat::RunLoopActivity activity) {
  run_loop_activity_ = activity;
  switch (activity) {
    // A run is entered after the loop may have been left for a long time
    // (a host that runs the main loop in slices): its first pass is timed
    // from its entry, not from the end of the previous run.
    case plat::kRunLoopEntry:
    case plat::kRunLoopBeforeTimers:
    case plat::kRunLoopBeforeSources:
    case plat::kRunLoopAfterWaiting:
      if (!in_run_.load()) run_start_ = NowMicros();
      in_run_ = true;
      break;
    default:
      break;
  }
}

// Before waiting, the pass ends and run_start_ is stamped. check then sees in_run_ false, so idle
// waiting never counts as a stall.
void TVKZarnBlockMonitorMgr::RunLoopEnd(plat::RunLoopActivity activity) {
  run_loop_activity_ = activity;
  switch (activity) {
    case plat::kRunLoopBeforeWaiting:
      if (sensitive_hang_detection_.load() && in_run_.load()) checkRunloopDuration();
      run_start_ = NowMicros();
      in_run_ = false;
      break;
    case plat::kRunLoopExit:
      in_run_ = false;
      break;
    default:
      break;
  }
}

// Counterparts for the initialization mode. They mark launch_over_ false while a pass there runs
// and true once it waits or exits; entry alone does not restamp the start.
void TVKZarnBlockMonitorMgr::LaunchRunLoopBegin(plat::RunLoopActivity activity) {
  run_loop_activity_ = activity;
  switch (activity) {
    case plat::kRunLoopBeforeTimers:
    case plat::kRunLoopBeforeSources:
    case plat::kRunLoopAfterWaiting:
      run_start_ = NowMicros();
      [[fallthrough]];
    case plat::kRunLoopEntry:
      in_run_ = true;
      launch_over_ = false;
      break;
    default:
      break;
  }
}

void TVKZarnBlockMonitorMgr::LaunchRunLoopEnd(plat::RunLoopActivity activity) {
  run_loop_activity_ = activity;
  switch (activity) {
    case plat::kRunLoopBeforeWaiting:
      run_start_ = NowMicros();
      [[fallthrough]];
    case plat::kRunLoopExit:
      in_run_ = false;
      launch_over_ = true;
      break;
    default:
      break;
  }
}

// Begin observers get the lowest order and end observers the highest, so the stamps bracket the
// pass's other observers.
void TVKZarnBlockMonitorMgr::AddObservers() {
  auto observer = [this](int64_t order, void (TVKZarnBlockMonitorMgr::*note)(plat::RunLoopActivity)) {
    return plat::RunLoopObserver::Create(plat::kRunLoopAllActivities, true, order,
                                         [this, note](plat::RunLoopObserver&, plat::RunLoopActivity activity) {
                                           (this->*note)(activity);
                                         });
  };
  auto begin = observer(LONG_MIN, &TVKZarnBlockMonitorMgr::RunLoopBegin);
  auto end = observer(LONG_MAX, &TVKZarnBlockMonitorMgr::RunLoopEnd);
  auto init_begin = observer(LONG_MIN, &TVKZarnBlockMonitorMgr::LaunchRunLoopBegin);
  auto init_end = observer(LONG_MAX, &TVKZarnBlockMonitorMgr::LaunchRunLoopEnd);
  // Always the main run loop: start() may run on a worker thread whose own
  // loop never turns.
  plat::RunLoop& main = plat::RunLoop::Main();
  main.AddObserver(begin, plat::kRunLoopCommonModes);
  main.AddObserver(end, plat::kRunLoopCommonModes);
  main.AddObserver(init_begin, kTVKZarnInitializationRunLoopMode);
  main.AddObserver(init_end, kTVKZarnInitializationRunLoopMode);
  plat::MutexLock lock(mu_);
  begin_observer_ = begin;
  end_observer_ = end;
  launch_begin_observer_ = init_begin;
  launch_end_observer_ = init_end;
}

// The observers are moved out under the lock and removed outside it. The first two come from the
// common modes and the last two from the initialization mode, matching AddObservers.
void TVKZarnBlockMonitorMgr::RemoveObservers() {
  std::shared_ptr<plat::RunLoopObserver> observers[4];
  {
    plat::MutexLock lock(mu_);
    observers[0] = std::move(begin_observer_);
    observers[1] = std::move(end_observer_);
    observers[2] = std::move(launch_begin_observer_);
    observers[3] = std::move(launch_end_observer_);
  }
  plat::RunLoop& main = plat::RunLoop::Main();
  for (int i = 0; i < 4; ++i) {
    if (observers[i] == nullptr) continue;
    main.RemoveObserver(observers[i], i < 2 ? plat::kRunLoopCommonModes : kTVKZarnInitializationRunLoopMode);
    observers[i]->Invalidate();
  }
}

std::shared_ptr<plat::RunLoopObserver> TVKZarnBlockMonitorMgr::beginObserverForTesting() const {
  plat::MutexLock lock(mu_);
  return begin_observer_;
}

// exchange makes a second stop a no-op. Taking and releasing sleep_mu_ before notifying means a
// thread between its predicate check and its wait is already waiting when the wake comes.
void TVKZarnBlockMonitorMgr::stop() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(sleep_mu_);
  }
  sleep_cv_.notify_all();
  RemoveObservers();
  plat::DeferredThread thread;
  std::vector<std::shared_ptr<plat::NotificationObserver>> observers;
  {
    plat::MutexLock lock(mu_);
    thread = std::move(monitor_thread_);
    observers = std::move(notification_observers_);
  }
  for (const auto& observer : observers) plat::NotificationCenter::Default().RemoveObserver(observer);
  if (thread.joinable()) {
    if (thread.IsCurrent()) {
      thread.detach();  // stop() from a delegate call on the monitor thread: it leaves its loop by itself
    } else {
      thread.join();
    }
  }
}

void TVKZarnBlockMonitorMgr::setSleepFunctionForTesting(SleepFunction sleep) {
  plat::MutexLock lock(mu_);
  sleep_ = std::move(sleep);
}

void TVKZarnBlockMonitorMgr::setFirstSleepSecondsForTesting(uint32_t seconds) {
  plat::MutexLock lock(mu_);
  configured_first_sleep_seconds_ = seconds;
}

// A test hook replaces the wait. Otherwise the wait ends early once stopped_ is set, so stop never
// waits out a whole period.
void TVKZarnBlockMonitorMgr::Sleep(uint64_t micros) {
  SleepFunction sleep;
  {
    plat::MutexLock lock(mu_);
    sleep = sleep_;
  }
  if (sleep) {
    sleep(micros);
    return;
  }
  std::unique_lock<std::mutex> lock(sleep_mu_);
  sleep_cv_.wait_for(lock, std::chrono::microseconds(micros), [this] { return stopped_.load(); });
}

// Each pass takes the delegate again, handles the result of the last check, records stacks, then
// checks again. A main-thread stall reaches the delegate's stall call even when it is filtered.
// Published samples are cleared right after the dump that reads them.
void TVKZarnBlockMonitorMgr::ThreadProc() {
  if (first_sleep_seconds_ > 0) Sleep(static_cast<uint64_t>(first_sleep_seconds_) * 1000000);
  first_sleep_seconds_ = 0;
  // Stopped in the first sleep (the process is exiting): nothing to count,
  // and a counter save queued now could be cut off by the exit.
  if (Stopped()) return;
  stack_handler_ = std::make_unique<TVKZarnFilterStackHandler>();
  tvk_zarn_ignore_current_thread();  // what this thread allocates stays out of the allocation log
  uint32_t type = check();
  while (!Stopped()) {
    std::shared_ptr<TVKZarnBlockMonitorDelegate> listener = delegate();
    if (listener) listener->onBlockMonitorEnterNextCheckWithDumpType(*this, type);
    if (type == kTVKZarnDumpTypeNone) {
      resetStatus();
    } else if (type == kTVKZarnDumpTypeMainThreadBlock || type == kTVKZarnDumpTypeBackgroundMainThreadBlock) {
      const uint32_t filter = needFilter();
      if (filter != kTVKZarnFilterNone) {
        if (listener) listener->onBlockMonitorDumpTypeFilter(*this, type, filter);
      } else {
        const bool sampled = main_thread_handle_.load() && main_thread_handler_ != nullptr;
        if (sampled) {
          std::optional<std::string> profile;
          if (main_thread_profile_.load()) profile = main_thread_handler_->getStackProfile();
          const std::optional<TVKZarnStack> stack = main_thread_handler_->getPointStackCursor();
          TVKZarnPointData::PublishMainThread(stack.value_or(TVKZarnStack{}),
                                              main_thread_handler_->getPointStackRepeatCount(),
                                              profile.value_or(std::string()));
        }
        std::optional<std::string> path = dumpFileWithType(type);
        {
          plat::MutexLock lock(mu_);
          last_dump_path_ = path;
        }
        if (listener) listener->onBlockMonitorGetDumpFile(*this, path, type);
        if (sampled) TVKZarnPointData::ClearMainThread();
      }
      if (listener) listener->onBlockMonitorMainThreadBlock(*this);
    } else if (type == kTVKZarnDumpTypeCPUBlock) {
      const bool collected = power_collector_ != nullptr;
      if (collected) {
        std::vector<TVKZarnPointData::CpuHeavyThread> heavy;
        for (auto& thread : TVKZarnPowerConsumeStackCollector::getCPUHighThreads())
          heavy.push_back({std::move(thread.stack), thread.cpu});
        TVKZarnPointData::PublishCpuHeavyThreads(heavy);
      }
      (void)dumpFileWithType(type);  // the path is not used for this type
      if (collected) TVKZarnPointData::ClearCpuHeavyThreads();
    } else {
      (void)dumpFileWithType(type);  // the same
    }
    recordCurrentStack();
    if (Stopped()) break;
    type = check();
  }
}

// The order of the checks matters: suspension filter, then stall, then CPU, then memory. Example:
// with a 2000000 µs threshold, a pass that started 2.5 s ago and is still running is a stall. A
// pass that started before the last suspension never counts.
uint32_t TVKZarnBlockMonitorMgr::check() {
  const bool run = in_run_.load();
  const uint64_t run_start = run_start_.load();
  const uint64_t now = NowMicros();
  const uint64_t diff = now > run_start ? now - run_start : 0;
  if (run_start < suspend_time_.load()) {
    ZARN_INFO("suspend after run, filter");
    return kTVKZarnDumpTypeNone;
  }
  block_diff_time_ = 0;
  if (run && run_start != 0 && run_start < now && diff > run_loop_timeout_.load()) {
    block_diff_time_ = diff;
    block_run_start_ = run_start;
    ZARN_INFO("check run loop time out threshold %u, application state %ld, bRun %d, runloopActivity %lu, block diff time %llu",
              run_loop_timeout_.load(), static_cast<long>(application_state_.load()), run ? 1 : 0,
              static_cast<unsigned long>(run_loop_activity_.load()), static_cast<unsigned long long>(diff));
    if (background_launch_.load() && !launch_over_.load()) {
      ZARN_INFO("backgroundLaunch before launchOver, filter");
      return kTVKZarnDumpTypeNone;
    }
    // Application state 2 selects the background stall type.
    return application_state_.load() == 2 ? kTVKZarnDumpTypeBackgroundMainThreadBlock : kTVKZarnDumpTypeMainThreadBlock;
  }

  std::shared_ptr<TVKZarnBlockMonitorConfigHandler> config = Config();
  // With a collector, the app CPU usage is read through it, which also feeds its stack collection.
  const float app_cpu =
      power_collector_ ? power_collector_->getCPUUsageAndPowerConsumeStack() : TVKZarnDeviceInfo::appCpuUsage();
  if (config->getShouldPrintCPUUsage()) {
    // The device's usage is read only for this line.
    const float device_cpu = TVKZarnDeviceInfo::cpuUsage();
    if (app_cpu > 40.0f || device_cpu > 40.0f) {
      ZARN_INFO("AppCpuUsage: %.2f, Device: %.2f", static_cast<double>(app_cpu),
                static_cast<double>(device_cpu * static_cast<float>(TVKZarnDeviceInfo::cpuCount())));
    }
  }
  if (track_cpu_.load()) {
    // Seconds since the previous check. Example: 1000000 µs gives 1.0.
    const float period = static_cast<float>(static_cast<double>(now - last_check_time_.load()) / 1000000.0);
    last_check_time_ = now;
    if (cpu_handler_->cultivateCpuUsage(app_cpu, period)) {
      ZARN_INFO("exceed cpu average usage");
      if (power_collector_) power_collector_->makeConclusion();
      if (auto listener = delegate()) listener->onBlockMonitorIntervalCPUTooHigh(*this);
    }
    // The limit is limitCPUPercent times the CPU count. A CPU dump also needs the CPU-high log
    // setting and the collector's own verdict.
    if (app_cpu > cpu_usage_percent_.load()) {
      ZARN_INFO("check cpu over usage dump %f", static_cast<double>(app_cpu));
      if (auto listener = delegate()) listener->onBlockMonitorCurrentCPUTooHigh(*this);
      if (config->getShouldGetCPUHighLog() && power_collector_ && power_collector_->isCPUHighBlock()) {
        return kTVKZarnDumpTypeCPUBlock;
      }
    }
  }
  if (memory_check_tick_ > kMemoryCheckEvery - 1) return kTVKZarnDumpTypeNone;
  if (memory_check_tick_ == 0) {
    const uint64_t footprint = vexil_footprintMemory();
    const uint64_t available_mb = vexil_availableMemory() / (1024 * 1024);
    // A footprint at or above this fixed byte count logs at info level; below it, at debug level.
    if (footprint >= 0x19100000ULL) {
      ZARN_INFO("check memory footprint %llu MB, available: %llu MB",
                static_cast<unsigned long long>(footprint / (1024 * 1024)), static_cast<unsigned long long>(available_mb));
    } else {
      ZARN_DEBUG("check memory footprint %llu MB, available: %llu MB",
                 static_cast<unsigned long long>(footprint / (1024 * 1024)), static_cast<unsigned long long>(available_mb));
    }
    if (footprint / (1024 * 1024) > config->getMemoryWarningThresholdInMB()) {
      if (auto listener = delegate()) listener->onBlockMonitorMemoryExcessive(*this);
    }
  }
  memory_check_tick_ += check_period_.load();
  if (memory_check_tick_ >= kMemoryCheckEvery) memory_check_tick_ = 0;
  return kTVKZarnDumpTypeNone;
}

// Decides whether a stall is written. A stack of fewer than 2 frames is meaningless. A stall in
// the pass already judged, or with the same stack, is the same stall, and its wait grows like
// Fibonacci. Example with a 1 s period: interval_time_ goes 1, 2, 3, 5, 8 s, so recordCurrentStack
// waits longer each time. Only a new stall counts toward the daily limit.
uint32_t TVKZarnBlockMonitorMgr::needFilter() {
  std::vector<uint64_t> stack;
  if (main_thread_handle_.load() && main_thread_handler_ != nullptr) {
    const uint64_t* last = main_thread_handler_->getLastMainThreadStack();
    const uint64_t count = main_thread_handler_->getLastMainThreadStackCount();
    if (last != nullptr) stack.assign(last, last + count);
  } else {
    stack.reserve(kFilterStackFrames);
    TVKZarnGetMainThreadUtil::getCurrentMainThreadStack([&stack](uint64_t address) { stack.push_back(address); },
                                                        kFilterStackFrames);
  }
  if (stack.size() < 2) {
    ZARN_INFO("filter meaningless stack");
    return kTVKZarnFilterMeaningless;
  }
  // The pass already judged goes on (a busy loop's top frames move with
  // every check): the same stall, not a new one.
  const bool same_pass = judged_run_start_ != 0 && block_run_start_ == judged_run_start_;
  if (same_pass || stack == last_main_thread_stack_) {
    const uint64_t previous = interval_time_;
    interval_time_ = interval_time_ + last_interval_time_;
    last_interval_time_ = previous;
    ZARN_INFO("call stack same timeinterval = %lu", static_cast<unsigned long>(interval_time_));
    return kTVKZarnFilterSameStack;
  }
  interval_time_ = last_interval_time_ = check_period_.load();
  last_main_thread_stack_ = std::move(stack);
  judged_run_start_ = block_run_start_;
  const uint64_t count = stack_handler_ ? stack_handler_->addStackFeat(0) : 1;
  if (count > Config()->getDumpDailyLimit()) {
    ZARN_INFO("exceeds report limit today, count:[%lu]", static_cast<unsigned long>(count));
    return kTVKZarnFilterDailyLimit;
  }
  ZARN_INFO("call stack diff");
  return kTVKZarnFilterNone;
}

// Runs after a check that found nothing. A threshold change takes effect here: the sample handler
// is rebuilt so its ring matches the new period.
void TVKZarnBlockMonitorMgr::resetStatus() {
  interval_time_ = last_interval_time_ = check_period_.load();
  last_main_thread_stack_.clear();
  judged_run_start_ = 0;
  block_diff_time_ = 0;
  {
    plat::MutexLock lock(mu_);
    last_dump_path_.reset();
  }
  if (threshold_updated_.exchange(false)) {
    main_thread_count_ = check_period_.load() / per_stack_interval_.load();
    main_thread_handler_ = std::make_unique<TVKZarnMainThreadHandler>(static_cast<int32_t>(main_thread_count_.load()));
  }
}

// Runs interval_time_ / period turns. Each turn takes main_thread_count_ samples spaced
// per_stack_interval_ apart, or else sleeps one period. A turn longer than kSuspendedTurnMicros
// restamps run_start_, so the next check does not count the suspension as a stall.
void TVKZarnBlockMonitorMgr::recordCurrentStack() {
  const uint64_t period = check_period_.load();
  if (interval_time_ < period) return;
  const uint64_t turns = std::max<uint64_t>(interval_time_ / period, 1);
  for (uint64_t turn = 0; turn < turns; ++turn) {
    if (Stopped()) return;
    record_stack_time_ = NowMicros();
    const uint32_t samples = main_thread_count_.load();
    if (main_thread_handle_.load() && samples > 0 && main_thread_handler_ != nullptr) {
      for (uint32_t i = 0; i < samples && !Stopped(); ++i) {
        Sleep(per_stack_interval_.load());
        const uint32_t max = stack_max_count_.load();
        auto buffer = std::make_unique<uint64_t[]>(max);  // zeroed, ready before the thread is held
        uint64_t length = 0;
        uint32_t thread_count = 0;
        TVKZarnGetMainThreadUtil::getCurrentMainThreadStack(
            [&buffer, &length, max](uint64_t address) {
              if (length < max) buffer[length++] = address;
            },
            max, &thread_count);
        current_thread_count_ = thread_count;
        main_thread_handler_->addThreadStack(std::move(buffer), length);
      }
    } else {
      Sleep(period);
    }
    const uint64_t now = NowMicros();
    // record_stack_time_ was stamped at this turn's start, so the difference is the turn's own
    // length.
    if (now - record_stack_time_ > kSuspendedTurnMicros) {
      run_start_ = now;
      ZARN_INFO("running after suspend, diff %llu", static_cast<unsigned long long>(now - record_stack_time_));
      return;
    }
  }
}

// Until launch is over, every dump takes the launch type and its path is added to the record file.
// Example: a record holding "a" becomes "a,b". The file is rewritten atomically with mode 0600.
std::optional<std::string> TVKZarnBlockMonitorMgr::dumpFileWithType(uint32_t type) {
  const bool launch_over = launch_over_.load();
  const uint32_t dump_type = launch_over ? type : kTVKZarnDumpTypeLaunch;
  if (auto listener = delegate()) {
    listener->onBlockMonitorBeginDump(*this, dump_type, block_diff_time_, run_loop_timeout_.load());
  }
  std::optional<std::string> path =
      TVKZarnDumpInterface::dumpReportWithReportType(dump_type, suspend_all_threads_.load(), enable_snapshot_.load());
  if (launch_over || !path) return path;
  const std::string record = TVKZarnCrashBlockFileHandler::getLaunchBlockRecordFilePath();
  std::string text;
  // A missing, unreadable or empty record starts a new list with this path alone.
  if (plat::file::ReadStateFile(record, kMaxLaunchRecordBytes, &text).ok() &&
      !text.empty()) {
    text += "," + *path;
  } else {
    text = *path;
  }
  plat::file::FileStatus status = plat::file::WriteFileAtomically(record, text, 0600);
  if (!status.ok()) ZARN_ERROR("write launch lag record fail: %s", status.message().c_str());
  ZARN_INFO("current launch lag file: %s", path->c_str());
  return path;
}

void TVKZarnBlockMonitorMgr::NoteApplicationState() {
  application_state_ = static_cast<int>(plat::Application::Shared().applicationState());
}

// A background launch that becomes active before launch ended deletes that launch's dumps. An
// entry that maps outside the folder, or that exists and is not a regular file, is refused. An
// entry whose stat fails still goes to Remove. Afterwards launch is over and the record file is
// gone.
void TVKZarnBlockMonitorMgr::didBecomeActive() {
  ZARN_INFO("did become active");
  NoteApplicationState();
  const std::string record = TVKZarnCrashBlockFileHandler::getLaunchBlockRecordFilePath();
  if (background_launch_.load() && !launch_over_.load()) {
    ZARN_INFO("backgroundLaunch before launchOver, clean dump");
    std::string text;
    if (plat::file::ReadStateFile(record, kMaxLaunchRecordBytes, &text).ok()) {
      // The record is a list of names: only regular files in the launch-lag
      // dump folder are deleted, whatever else it says.
      const std::string folder = TVKZarnCrashBlockFileHandler::diretoryOfUserDumpWithType(kTVKZarnDumpTypeLaunch);
      for (const std::string& entry : SplitComma(text)) {
        const std::optional<std::string> path = LaunchDumpOfEntry(entry, folder);
        plat::file::raw::Info info;
        const int stat = path ? plat::file::raw::StatNoFollow(path->c_str(), &info) : 0;
        if (!path || (stat == 0 && info.kind != plat::file::raw::Kind::kRegular)) {
          ZARN_WARNING("refused to remove launch lag entry %s, not a dump file in %s", entry.c_str(), folder.c_str());
          continue;
        }
        ZARN_WARNING("remove wrong launch lag: %s", path->c_str());
        (void)plat::file::Remove(*path);  // already gone is as good as removed
      }
    }
    (void)plat::file::Remove(record);  // the same
    background_launch_ = false;
  }
  launch_over_ = true;
  if (plat::file::Exists(record)) {
    ZARN_INFO("launch over, clear dump file record");
    (void)plat::file::Remove(record);  // the same
  }
}

void TVKZarnBlockMonitorMgr::didEnterBackground() {
  ZARN_INFO("did enter background");
  NoteApplicationState();
}

// Launch ends here as well, so later dumps keep their own type.
void TVKZarnBlockMonitorMgr::willResignActive() {
  ZARN_INFO("will resign active");
  NoteApplicationState();
  launch_over_ = true;
}

// Only a rise of the state value reaches the delegate; a fall just stores the new state.
void TVKZarnBlockMonitorMgr::thermalStateDidChange() {
  ZARN_DEBUG("thermal state did change");
  // On the serial queue, so the read, compare and store of one change never
  // interleave with another's.
  dump_queue_->Async([this] {
    const int state = static_cast<int>(plat::GetThermalState());
    if (state > thermal_state_.load()) {
      if (auto listener = delegate()) listener->onBlockMonitorThermalStateElevated(*this);
    }
    thermal_state_ = state;
  });
}

void TVKZarnBlockMonitorMgr::handleBackgroundLaunch() { background_launch_ = true; }
// check then ignores any pass that started before this moment.
void TVKZarnBlockMonitorMgr::handleSuspend() { suspend_time_ = NowMicros(); }

bool TVKZarnBlockMonitorMgr::isBackgroundCPUTooSmall() {
  return cpu_handler_ != nullptr && cpu_handler_->isBackgroundCPUTooSmall();
}

// After the first call, the configuration must allow dynamic thresholds. The value must lie in
// range and on a 100 ms step, and half of it must be a whole multiple of the sampling interval.
// Example: 1000000 gives a 500000 µs period, which 50000 divides into 10 samples; with 30000 it
// leaves 20000, so the value is refused. Later calls flag the change for resetStatus.
bool TVKZarnBlockMonitorMgr::setRunloopThreshold(uint32_t threshold, bool isFirstTime) {
  if (!isFirstTime && !Config()->getRunloopDynamicThresholdEnabled()) {
    ZARN_INFO("Failed to set runloop threshold: dynamic threshold isn't supported on this device.");
    return false;
  }
  if (threshold < kMinRunloopThreshold || threshold > kMaxRunloopThreshold) {
    ZARN_WARNING("Failed to set runloop threshold: %u isn't in the range of [400ms, 2s].", threshold);
    return false;
  }
  if (threshold % kRunloopThresholdStep != 0) {
    ZARN_WARNING("Failed to set runloop threshold: %u isn't a multiple of 100ms.", threshold);
    return false;
  }
  if (threshold == run_loop_timeout_.load()) {
    ZARN_INFO("Set runloop threshold: same as current value.");
    return true;
  }
  const uint32_t period = threshold / 2;
  const uint32_t interval = per_stack_interval_.load();
  // The ring holds period / interval samples: never zero, never a fraction.
  if (period < interval || period % interval != 0) {
    ZARN_WARNING("Failed to set runloop threshold: check period %u isn't a whole multiple of the per stack interval %u.",
                 period, interval);
    return false;
  }
  const uint32_t before = run_loop_timeout_.load();
  const uint32_t period_before = check_period_.load();
  run_loop_timeout_ = threshold;
  check_period_ = period;
  if (!isFirstTime) threshold_updated_ = true;
  ZARN_INFO("Set runloop threshold: before[%u] after[%u], check period: before[%u] after[%u]", before, threshold,
            period_before, period);
  return true;
}

// Refused when the low threshold is above the default. Otherwise it goes through the same checks
// as setRunloopThreshold.
bool TVKZarnBlockMonitorMgr::lowerRunloopThreshold() {
  std::shared_ptr<TVKZarnBlockMonitorConfigHandler> config = Config();
  if (config->getRunloopLowThreshold() > config->getRunloopTimeOut()) {
    ZARN_WARNING("Failed to lower runloop threshold: lowThreshold [%u] > defaultThreshold [%u].",
                 config->getRunloopLowThreshold(), config->getRunloopTimeOut());
    return false;
  }
  return setRunloopThreshold(config->getRunloopLowThreshold());
}

// Returns to the configured timeout, under the same dynamic-threshold rule.
bool TVKZarnBlockMonitorMgr::recoverRunloopThreshold() { return setRunloopThreshold(Config()->getRunloopTimeOut()); }

void TVKZarnBlockMonitorMgr::setCPUUsagePercent(float percent) {
  ZARN_INFO("set cpuusage before[%lf] after[%lf]", static_cast<double>(cpu_usage_percent_.load()),
            static_cast<double>(percent));
  cpu_usage_percent_ = percent;
}

// Example: with a 1000000 µs period, 40000 is accepted and 30000 is refused. The sample count is
// recomputed only at start or after a threshold change.
bool TVKZarnBlockMonitorMgr::setPerStackInterval(uint32_t interval) {
  const uint32_t period = check_period_.load();
  if (interval < kMinPerStackInterval || interval > kMaxPerStackInterval || interval > period ||
      period % interval != 0) {
    ZARN_WARNING("perstackInterval invalid, current[%u] setTo[%u]", per_stack_interval_.load(), interval);
    return false;
  }
  ZARN_INFO("set per stack interval before[%u] after[%u]", per_stack_interval_.load(), interval);
  per_stack_interval_ = interval;
  return true;
}

// Threads are suspended only when both the call and the configuration ask for it.
void TVKZarnBlockMonitorMgr::setShouldSuspendAllThreads(bool suspend) {
  const bool configured = Config()->getShouldSuspendAllThreads();
  suspend_all_threads_ = suspend && configured;
  ZARN_INFO("setShouldSuspendAllThreads: dynamicConfig = %d, staticConfig = %d", suspend ? 1 : 0, configured ? 1 : 0);
}

std::optional<std::string> TVKZarnBlockMonitorMgr::generateLiveReportWithDumpType(uint32_t type,
                                                                                  const std::string& reason,
                                                                                  bool selfDefinedPath) {
  return TVKZarnDumpInterface::dumpReportWithReportType(type, reason, suspend_all_threads_.load(),
                                                        enable_snapshot_.load(), false, selfDefinedPath);
}

std::optional<plat::Value> TVKZarnBlockMonitorMgr::getUserInfoForCurrentDumpForDumpType(uint32_t type) {
  if (auto listener = delegate()) return listener->onBlockMonitorGetCustomUserInfoForDumpType(*this, type);
  return std::nullopt;
}

// The tree is captured by value and saved on the serial dump queue. An empty tree or a non-array
// is only logged.
void TVKZarnBlockMonitorMgr::powerConsumeStackCollectorConclude(const plat::Value& tree) {
  dump_queue_->Async([tree] {
    if (tree.is_array() && !tree.empty()) {
      ZARN_INFO("save battery cost stack log");
      const std::string report_id = TVKZarnDumpInterface::newReportID();
      const std::optional<std::string> report =
          TVKZarnGetCallStackReportHandler::getReportJsonDataWithPowerConsumeStack(tree, report_id,
                                                                                   kTVKZarnDumpTypePowerConsume);
      // A non-empty tree always gives a document; a failed save is logged
      // by saveDump and nothing waits for the file.
      if (report) (void)TVKZarnDumpInterface::saveDump(*report, kTVKZarnDumpTypePowerConsume, report_id);
    } else {
      ZARN_INFO("save battery cost stack log, but stack tree is empty");
    }
  });
}

// Returns unless the pass lasted from 250001 to 59999999 µs. The report goes to a global queue and
// is skipped while a debugger is attached; the duration is logged in ms.
void TVKZarnBlockMonitorMgr::checkRunloopDuration() {
  const uint64_t d = NowMicros() - run_start_.load();
  if (d < 250001 || d - 250001 > 59749998) return;
  plat::GlobalQueue(plat::QoS::kDefault)->Async([d] {
    if (TVKZarnDeviceInfo::isBeingDebugged()) {
      ZARN_INFO("Runloop hang detected: %llu ms (debugger attached, not reporting)",
                static_cast<unsigned long long>(d / 1000));
      return;
    }
    ZARN_INFO("Runloop hang detected: %llu ms", static_cast<unsigned long long>(d / 1000));
    TVKZarnBlockMonitorMgr& mgr = TVKZarnBlockMonitorMgr::shareInstance();
    if (auto listener = mgr.delegate()) listener->onBlockMonitorRunloopHangDetected(mgr, d);
  });
}

// Static readers of the shared instance's atomics, callable from any thread.
uint32_t TVKZarnBlockMonitorMgr::runLoopTimeOut() { return shareInstance().run_loop_timeout_.load(); }
uint32_t TVKZarnBlockMonitorMgr::checkPeriodTime() { return shareInstance().check_period_.load(); }
uint32_t TVKZarnBlockMonitorMgr::perStackInterval() { return shareInstance().per_stack_interval_.load(); }
uint32_t TVKZarnBlockMonitorMgr::mainThreadCount() { return shareInstance().main_thread_count_.load(); }
float TVKZarnBlockMonitorMgr::cpuUsagePercent() { return shareInstance().cpu_usage_percent_.load(); }

std::optional<std::string> TVKZarnBlockMonitorMgr::lastDumpPath() const {
  plat::MutexLock lock(mu_);
  return last_dump_path_;
}

// Sets the atomics back to fixed values. It leaves the thread, the observers and the handlers
// alone.
void TVKZarnBlockMonitorMgr::resetProcessStateForTesting() {
  TVKZarnBlockMonitorMgr& m = shareInstance();
  m.run_loop_timeout_ = 2000000;
  m.check_period_ = 1000000;
  m.per_stack_interval_ = 50000;
  m.cpu_usage_percent_ = 1000.0f;
  m.main_thread_count_ = 0;
  m.run_start_ = 0;
  m.in_run_ = false;
  m.suspend_time_ = 0;
  m.launch_over_ = false;
  m.background_launch_ = false;
  m.threshold_updated_ = false;
}
