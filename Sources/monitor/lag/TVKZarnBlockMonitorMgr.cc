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

constexpr uint32_t kMinRunloopThreshold = 400000;
constexpr uint32_t kMaxRunloopThreshold = 2000000;
constexpr uint32_t kRunloopThresholdStep = 100000;
constexpr uint32_t kMinPerStackInterval = 16000;
constexpr uint32_t kMaxPerStackInterval = 1000000;
constexpr uint64_t kSuspendedTurnMicros = 10000000;
constexpr uint32_t kMemoryCheckOff = 6000000;
constexpr uint32_t kMemoryCheckEvery = 5000000;
constexpr size_t kFilterStackFrames = 300;
constexpr size_t kMaxLaunchRecordBytes = 4 * 1024 * 1024;

// Process-wide run state, shared by the observers (main thread), the
// monitor thread and the class methods. Times are microseconds of the boot
// clock (it never goes backwards and counts suspended time).
std::atomic<uint32_t> g_RunLoopTimeOut{2000000};
std::atomic<uint32_t> g_CheckPeriodTime{1000000};
std::atomic<uint32_t> g_PerStackInterval{50000};
std::atomic<uint32_t> g_StackMaxCount{100};
std::atomic<float> g_CPUUsagePercent{1000.0f};
std::atomic<uint32_t> g_MainThreadCount{0};
std::atomic<uint32_t> g_CurrentThreadCount{0};
std::atomic<uint64_t> g_tvRun{0};
std::atomic<bool> g_bRun{false};
std::atomic<uint32_t> g_runLoopActivity{0};
std::atomic<uint64_t> g_tvSuspend{0};
std::atomic<uint64_t> g_lastCheckTime{0};
std::atomic<bool> g_bLaunchOver{false};
std::atomic<bool> g_bBackgroundLaunch{false};
std::atomic<int> g_thermalState{0};
std::atomic<bool> g_MainThreadHandle{false};
std::atomic<bool> g_MainThreadProfile{false};
std::atomic<bool> g_bSensitiveRunloopHangDetection{false};
std::atomic<bool> g_runloopThresholdUpdated{false};

uint64_t NowMicros() { return static_cast<uint64_t>(plat::GetClock().BootNanos() / 1000); }

void exitCallBack() { TVKZarnBlockMonitorMgr::shareInstance().stop(); }

void RunLoopBeginCallback(plat::RunLoopObserver&, plat::RunLoopActivity activity) {
  g_runLoopActivity = activity;
  switch (activity) {
    // A run is entered after the loop may have been left for a long time
    // (a host that runs the main loop in slices): its first pass is timed
    // from its entry, not from the end of the previous run.
    case plat::kRunLoopEntry:
    case plat::kRunLoopBeforeTimers:
    case plat::kRunLoopBeforeSources:
    case plat::kRunLoopAfterWaiting:
      if (!g_bRun.load()) g_tvRun = NowMicros();
      g_bRun = true;
      break;
    default:
      break;
  }
}

void RunLoopEndCallback(plat::RunLoopObserver&, plat::RunLoopActivity activity) {
  g_runLoopActivity = activity;
  switch (activity) {
    case plat::kRunLoopBeforeWaiting:
      if (g_bSensitiveRunloopHangDetection.load() && g_bRun.load()) {
        TVKZarnBlockMonitorMgr::shareInstance().checkRunloopDuration();
      }
      g_tvRun = NowMicros();
      g_bRun = false;
      break;
    case plat::kRunLoopExit:
      g_bRun = false;
      break;
    default:
      break;
  }
}

void InitializationRunLoopBeginCallback(plat::RunLoopObserver&, plat::RunLoopActivity activity) {
  g_runLoopActivity = activity;
  switch (activity) {
    case plat::kRunLoopBeforeTimers:
    case plat::kRunLoopBeforeSources:
    case plat::kRunLoopAfterWaiting:
      g_tvRun = NowMicros();
      [[fallthrough]];
    case plat::kRunLoopEntry:
      g_bRun = true;
      g_bLaunchOver = false;
      break;
    default:
      break;
  }
}

void InitializationRunLoopEndCallback(plat::RunLoopObserver&, plat::RunLoopActivity activity) {
  g_runLoopActivity = activity;
  switch (activity) {
    case plat::kRunLoopBeforeWaiting:
      g_tvRun = NowMicros();
      [[fallthrough]];
    case plat::kRunLoopExit:
      g_bRun = false;
      g_bLaunchOver = true;
      break;
    default:
      break;
  }
}

// The launch-lag dump a record entry names: a file directly in `folder`,
// named bare or (as the record is written) by its full path there. Nullopt
// for an entry that names anything else (another folder, "." or "..", a
// path below the folder, nothing).
std::optional<std::string> LaunchDumpOfEntry(const std::string& entry, const std::string& folder) {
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

TVKZarnBlockMonitorMgr& TVKZarnBlockMonitorMgr::shareInstance() {
  static plat::NoDestructor<TVKZarnBlockMonitorMgr> instance;
  return *instance;
}

TVKZarnBlockMonitorMgr::TVKZarnBlockMonitorMgr()
    : m_asyncDumpQueue(plat::CreateSerialQueue("com.tarvo.rum.lag-dump", plat::QoS::kUtility)) {
  // The manager lives for the process; the collector holds it weakly
  // through this non-owning handle.
  selfAsCollectorDelegate_ =
      std::shared_ptr<TVKZarnPowerConsumeStackCollectorDelegate>(this, [](TVKZarnPowerConsumeStackCollectorDelegate*) {});
  g_bLaunchOver = false;
  // Dumps built by the call-stack reports carry the delegate's custom user
  // information.
  TVKZarnGetCallStackReportHandler::setUserInfoSource(
      [](uint32_t type) { return shareInstance().getUserInfoForCurrentDumpForDumpType(type); });
  plat::MutexLock lock(mu_);
  monitorConfigHandler_ = std::make_shared<TVKZarnBlockMonitorConfigHandler>();
}

std::shared_ptr<TVKZarnBlockMonitorConfigHandler> TVKZarnBlockMonitorMgr::Config() const {
  plat::MutexLock lock(mu_);
  return monitorConfigHandler_;
}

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

void TVKZarnBlockMonitorMgr::setMonitorConfigHandler(std::shared_ptr<TVKZarnBlockMonitorConfigHandler> handler) {
  if (handler == nullptr) return;
  plat::MutexLock lock(mu_);
  monitorConfigHandler_ = std::move(handler);
}

void TVKZarnBlockMonitorMgr::start() {
  if (!m_bStop.load()) return;
  std::shared_ptr<TVKZarnBlockMonitorConfigHandler> config = Config();
  g_MainThreadHandle = config->getMainThreadHandle();
  g_MainThreadProfile = config->getMainThreadProfile();

  (void)setRunloopThreshold(config->getRunloopTimeOut(), true);  // a refusal is logged; the old value stays
  setCPUUsagePercent(config->getCPUUsagePercent());
  (void)setPerStackInterval(config->getPerStackInterval());  // the same

  m_nIntervalTime = m_nLastTimeInterval = g_CheckPeriodTime.load();
  m_blockDiffTime = 0;
  {
    plat::MutexLock lock(mu_);
    m_firstSleepTime = firstSleepSeconds_;
  }
  g_tvSuspend = NowMicros();
  g_lastCheckTime = NowMicros();
  m_printMemoryTickTok = config->getShouldPrintMemoryUse() ? 0 : kMemoryCheckOff;

  g_MainThreadCount = g_CheckPeriodTime.load() / g_PerStackInterval.load();
  m_pointMainThreadHandler = std::make_unique<TVKZarnMainThreadHandler>(static_cast<int32_t>(g_MainThreadCount.load()));
  g_StackMaxCount = static_cast<uint32_t>(TVKZarnMainThreadHandler::getStackMaxCount());

  m_bTrackCPU = true;
  m_cpuHandler = std::make_unique<TVKZarnCPUHandler>(config->getPowerConsumeCPULimit());
  m_powerConsumeStackCollector.reset();
  if (config->getShouldGetPowerConsumeStack()) {
    m_powerConsumeStackCollector = std::make_unique<TVKZarnPowerConsumeStackCollector>(config->getPowerConsumeCPULimit());
    m_powerConsumeStackCollector->setDelegate(selfAsCollectorDelegate_);
  }
  g_bSensitiveRunloopHangDetection = config->getSensitiveRunloopHangDetection();
  m_suspendAllThreads = config->getShouldSuspendAllThreads();
  m_enableSnapshot = config->getShouldEnableSnapshot();

  plat::NotificationCenter& center = plat::NotificationCenter::Default();
  std::vector<std::shared_ptr<plat::NotificationObserver>> observers;
  auto observe = [&](const char* name, void (TVKZarnBlockMonitorMgr::*handler)()) {
    observers.push_back(
        center.AddObserver(std::string(name), nullptr, nullptr, [this, handler](const plat::Notification&) { (this->*handler)(); }));
  };
  observe(plat::kUIApplicationWillTerminateNotification, &TVKZarnBlockMonitorMgr::willTerminate);
  observe(plat::kUIApplicationDidBecomeActiveNotification, &TVKZarnBlockMonitorMgr::didBecomeActive);
  observe(plat::kUIApplicationDidEnterBackgroundNotification, &TVKZarnBlockMonitorMgr::didEnterBackground);
  observe(plat::kUIApplicationWillResignActiveNotification, &TVKZarnBlockMonitorMgr::willResignActive);
  g_thermalState = static_cast<int>(plat::GetThermalState());
  observe(plat::kThermalStateDidChangeNotification, &TVKZarnBlockMonitorMgr::thermalStateDidChange);

  static std::once_flag exit_registered;
  std::call_once(exit_registered, [] { std::atexit(exitCallBack); });

  AddObservers();
  plat::MutexLock lock(mu_);
  notificationObservers_ = std::move(observers);
  m_bStop = false;
  m_monitorThread = std::thread([this] { ThreadProc(); });
}

void TVKZarnBlockMonitorMgr::AddObservers() {
  auto begin = plat::RunLoopObserver::Create(plat::kRunLoopAllActivities, true, LONG_MIN, RunLoopBeginCallback);
  auto end = plat::RunLoopObserver::Create(plat::kRunLoopAllActivities, true, LONG_MAX, RunLoopEndCallback);
  auto init_begin =
      plat::RunLoopObserver::Create(plat::kRunLoopAllActivities, true, LONG_MIN, InitializationRunLoopBeginCallback);
  auto init_end =
      plat::RunLoopObserver::Create(plat::kRunLoopAllActivities, true, LONG_MAX, InitializationRunLoopEndCallback);
  // Always the main run loop: start() may run on a worker thread whose own
  // loop never turns.
  plat::RunLoop& main = plat::RunLoop::Main();
  main.AddObserver(begin, plat::kRunLoopCommonModes);
  main.AddObserver(end, plat::kRunLoopCommonModes);
  main.AddObserver(init_begin, kTVKZarnInitializationRunLoopMode);
  main.AddObserver(init_end, kTVKZarnInitializationRunLoopMode);
  plat::MutexLock lock(mu_);
  m_runLoopBeginObserver = begin;
  m_runLoopEndObserver = end;
  m_initializationBeginRunloopObserver = init_begin;
  m_initializationEndRunloopObserver = init_end;
}

void TVKZarnBlockMonitorMgr::RemoveObservers() {
  std::shared_ptr<plat::RunLoopObserver> observers[4];
  {
    plat::MutexLock lock(mu_);
    observers[0] = std::move(m_runLoopBeginObserver);
    observers[1] = std::move(m_runLoopEndObserver);
    observers[2] = std::move(m_initializationBeginRunloopObserver);
    observers[3] = std::move(m_initializationEndRunloopObserver);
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
  return m_runLoopBeginObserver;
}

void TVKZarnBlockMonitorMgr::stop() {
  if (m_bStop.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(sleep_mu_);
  }
  sleep_cv_.notify_all();
  RemoveObservers();
  std::thread thread;
  std::vector<std::shared_ptr<plat::NotificationObserver>> observers;
  {
    plat::MutexLock lock(mu_);
    thread = std::move(m_monitorThread);
    observers = std::move(notificationObservers_);
  }
  for (const auto& observer : observers) plat::NotificationCenter::Default().RemoveObserver(observer);
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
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
  firstSleepSeconds_ = seconds;
}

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
  sleep_cv_.wait_for(lock, std::chrono::microseconds(micros), [this] { return m_bStop.load(); });
}

void TVKZarnBlockMonitorMgr::ThreadProc() {
  if (m_firstSleepTime > 0) Sleep(static_cast<uint64_t>(m_firstSleepTime) * 1000000);
  m_firstSleepTime = 0;
  // Stopped in the first sleep (the process is exiting): nothing to count,
  // and a counter save queued now could be cut off by the exit.
  if (Stopped()) return;
  m_stackHandler = std::make_unique<TVKZarnFilterStackHandler>();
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
        const bool sampled = g_MainThreadHandle.load() && m_pointMainThreadHandler != nullptr;
        if (sampled) {
          std::optional<std::string> profile;
          if (g_MainThreadProfile.load()) profile = m_pointMainThreadHandler->getStackProfile();
          const std::optional<TVKZarnStack> stack = m_pointMainThreadHandler->getPointStackCursor();
          TVKZarnPointData::PublishMainThread(stack.value_or(TVKZarnStack{}),
                                              m_pointMainThreadHandler->getPointStackRepeatCount(),
                                              profile.value_or(std::string()));
        }
        std::optional<std::string> path = dumpFileWithType(type);
        {
          plat::MutexLock lock(mu_);
          m_potenHandledLagFile = path;
        }
        if (listener) listener->onBlockMonitorGetDumpFile(*this, path, type);
        if (sampled) TVKZarnPointData::ClearMainThread();
      }
      if (listener) listener->onBlockMonitorMainThreadBlock(*this);
    } else if (type == kTVKZarnDumpTypeCPUBlock) {
      const bool collected = m_powerConsumeStackCollector != nullptr;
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

uint32_t TVKZarnBlockMonitorMgr::check() {
  const bool run = g_bRun.load();
  const uint64_t run_start = g_tvRun.load();
  const uint64_t now = NowMicros();
  const uint64_t diff = now > run_start ? now - run_start : 0;
  if (run_start < g_tvSuspend.load()) {
    ZARN_INFO("suspend after run, filter");
    return kTVKZarnDumpTypeNone;
  }
  m_blockDiffTime = 0;
  if (run && run_start != 0 && run_start < now && diff > g_RunLoopTimeOut.load()) {
    m_blockDiffTime = diff;
    block_run_start_ = run_start;
    ZARN_INFO("check run loop time out threshold %u, application state %ld, bRun %d, runloopActivity %lu, block diff time %llu",
              g_RunLoopTimeOut.load(), static_cast<long>(m_currentState.load()), run ? 1 : 0,
              static_cast<unsigned long>(g_runLoopActivity.load()), static_cast<unsigned long long>(diff));
    if (g_bBackgroundLaunch.load() && !g_bLaunchOver.load()) {
      ZARN_INFO("backgroundLaunch before launchOver, filter");
      return kTVKZarnDumpTypeNone;
    }
    return m_currentState.load() == 2 ? kTVKZarnDumpTypeBackgroundMainThreadBlock : kTVKZarnDumpTypeMainThreadBlock;
  }

  std::shared_ptr<TVKZarnBlockMonitorConfigHandler> config = Config();
  const float app_cpu = m_powerConsumeStackCollector ? m_powerConsumeStackCollector->getCPUUsageAndPowerConsumeStack()
                                                     : TVKZarnDeviceInfo::appCpuUsage();
  if (config->getShouldPrintCPUUsage()) {
    // The device's usage is read only for this line.
    const float device_cpu = TVKZarnDeviceInfo::cpuUsage();
    if (app_cpu > 40.0f || device_cpu > 40.0f) {
      ZARN_INFO("AppCpuUsage: %.2f, Device: %.2f", static_cast<double>(app_cpu),
                static_cast<double>(device_cpu * static_cast<float>(TVKZarnDeviceInfo::cpuCount())));
    }
  }
  if (m_bTrackCPU.load()) {
    const float period = static_cast<float>(static_cast<double>(now - g_lastCheckTime.load()) / 1000000.0);
    g_lastCheckTime = now;
    if (m_cpuHandler->cultivateCpuUsage(app_cpu, period)) {
      ZARN_INFO("exceed cpu average usage");
      if (m_powerConsumeStackCollector) m_powerConsumeStackCollector->makeConclusion();
      if (auto listener = delegate()) listener->onBlockMonitorIntervalCPUTooHigh(*this);
    }
    if (app_cpu > g_CPUUsagePercent.load()) {
      ZARN_INFO("check cpu over usage dump %f", static_cast<double>(app_cpu));
      if (auto listener = delegate()) listener->onBlockMonitorCurrentCPUTooHigh(*this);
      if (config->getShouldGetCPUHighLog() && m_powerConsumeStackCollector &&
          m_powerConsumeStackCollector->isCPUHighBlock()) {
        return kTVKZarnDumpTypeCPUBlock;
      }
    }
  }
  if (m_printMemoryTickTok > kMemoryCheckEvery - 1) return kTVKZarnDumpTypeNone;
  if (m_printMemoryTickTok == 0) {
    const uint64_t footprint = vexil_footprintMemory();
    const uint64_t available_mb = vexil_availableMemory() / (1024 * 1024);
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
  m_printMemoryTickTok += g_CheckPeriodTime.load();
  if (m_printMemoryTickTok >= kMemoryCheckEvery) m_printMemoryTickTok = 0;
  return kTVKZarnDumpTypeNone;
}

uint32_t TVKZarnBlockMonitorMgr::needFilter() {
  std::vector<uint64_t> stack;
  if (g_MainThreadHandle.load() && m_pointMainThreadHandler != nullptr) {
    const uint64_t* last = m_pointMainThreadHandler->getLastMainThreadStack();
    const uint64_t count = m_pointMainThreadHandler->getLastMainThreadStackCount();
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
  if (same_pass || stack == m_vecLastMainThreadCallStack) {
    const uint64_t previous = m_nIntervalTime;
    m_nIntervalTime = m_nIntervalTime + m_nLastTimeInterval;
    m_nLastTimeInterval = previous;
    ZARN_INFO("call stack same timeinterval = %lu", static_cast<unsigned long>(m_nIntervalTime));
    return kTVKZarnFilterSameStack;
  }
  m_nIntervalTime = m_nLastTimeInterval = g_CheckPeriodTime.load();
  m_vecLastMainThreadCallStack = std::move(stack);
  judged_run_start_ = block_run_start_;
  const uint64_t count = m_stackHandler ? m_stackHandler->addStackFeat(0) : 1;
  if (count > Config()->getDumpDailyLimit()) {
    ZARN_INFO("exceeds report limit today, count:[%lu]", static_cast<unsigned long>(count));
    return kTVKZarnFilterDailyLimit;
  }
  ZARN_INFO("call stack diff");
  return kTVKZarnFilterNone;
}

void TVKZarnBlockMonitorMgr::resetStatus() {
  m_nIntervalTime = m_nLastTimeInterval = g_CheckPeriodTime.load();
  m_vecLastMainThreadCallStack.clear();
  judged_run_start_ = 0;
  m_blockDiffTime = 0;
  {
    plat::MutexLock lock(mu_);
    m_potenHandledLagFile.reset();
  }
  if (g_runloopThresholdUpdated.exchange(false)) {
    g_MainThreadCount = g_CheckPeriodTime.load() / g_PerStackInterval.load();
    m_pointMainThreadHandler = std::make_unique<TVKZarnMainThreadHandler>(static_cast<int32_t>(g_MainThreadCount.load()));
  }
}

void TVKZarnBlockMonitorMgr::recordCurrentStack() {
  const uint64_t period = g_CheckPeriodTime.load();
  if (m_nIntervalTime < period) return;
  const uint64_t turns = std::max<uint64_t>(m_nIntervalTime / period, 1);
  for (uint64_t turn = 0; turn < turns; ++turn) {
    if (Stopped()) return;
    m_recordStackTime = NowMicros();
    const uint32_t samples = g_MainThreadCount.load();
    if (g_MainThreadHandle.load() && samples > 0 && m_pointMainThreadHandler != nullptr) {
      for (uint32_t i = 0; i < samples && !Stopped(); ++i) {
        Sleep(g_PerStackInterval.load());
        const uint32_t max = g_StackMaxCount.load();
        auto buffer = std::make_unique<uint64_t[]>(max);  // zeroed, ready before the thread is held
        uint64_t length = 0;
        uint32_t thread_count = 0;
        TVKZarnGetMainThreadUtil::getCurrentMainThreadStack(
            [&buffer, &length, max](uint64_t address) {
              if (length < max) buffer[length++] = address;
            },
            max, &thread_count);
        g_CurrentThreadCount = thread_count;
        m_pointMainThreadHandler->addThreadStack(std::move(buffer), length);
      }
    } else {
      Sleep(period);
    }
    const uint64_t now = NowMicros();
    if (now - m_recordStackTime > kSuspendedTurnMicros) {
      g_tvRun = now;
      ZARN_INFO("running after suspend, diff %llu", static_cast<unsigned long long>(now - m_recordStackTime));
      return;
    }
  }
}

std::optional<std::string> TVKZarnBlockMonitorMgr::dumpFileWithType(uint32_t type) {
  const bool launch_over = g_bLaunchOver.load();
  const uint32_t dump_type = launch_over ? type : kTVKZarnDumpTypeLaunch;
  if (auto listener = delegate()) listener->onBlockMonitorBeginDump(*this, dump_type, m_blockDiffTime, g_RunLoopTimeOut.load());
  std::optional<std::string> path =
      TVKZarnDumpInterface::dumpReportWithReportType(dump_type, m_suspendAllThreads.load(), m_enableSnapshot.load());
  if (launch_over || !path) return path;
  const std::string record = TVKZarnCrashBlockFileHandler::getLaunchBlockRecordFilePath();
  std::string text;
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
  m_currentState = static_cast<int>(plat::Application::Shared().applicationState());
}

void TVKZarnBlockMonitorMgr::didBecomeActive() {
  ZARN_INFO("did become active");
  NoteApplicationState();
  const std::string record = TVKZarnCrashBlockFileHandler::getLaunchBlockRecordFilePath();
  if (g_bBackgroundLaunch.load() && !g_bLaunchOver.load()) {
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
    g_bBackgroundLaunch = false;
  }
  g_bLaunchOver = true;
  if (plat::file::Exists(record)) {
    ZARN_INFO("launch over, clear dump file record");
    (void)plat::file::Remove(record);  // the same
  }
}

void TVKZarnBlockMonitorMgr::didEnterBackground() {
  ZARN_INFO("did enter background");
  NoteApplicationState();
}

void TVKZarnBlockMonitorMgr::willResignActive() {
  ZARN_INFO("will resign active");
  NoteApplicationState();
  g_bLaunchOver = true;
}

void TVKZarnBlockMonitorMgr::thermalStateDidChange() {
  ZARN_DEBUG("thermal state did change");
  // On the serial queue, so the read, compare and store of one change never
  // interleave with another's.
  m_asyncDumpQueue->Async([this] {
    const int state = static_cast<int>(plat::GetThermalState());
    if (state > g_thermalState.load()) {
      if (auto listener = delegate()) listener->onBlockMonitorThermalStateElevated(*this);
    }
    g_thermalState = state;
  });
}

void TVKZarnBlockMonitorMgr::handleBackgroundLaunch() { g_bBackgroundLaunch = true; }
void TVKZarnBlockMonitorMgr::handleSuspend() { g_tvSuspend = NowMicros(); }

bool TVKZarnBlockMonitorMgr::isBackgroundCPUTooSmall() {
  return m_cpuHandler != nullptr && m_cpuHandler->isBackgroundCPUTooSmall();
}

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
  if (threshold == g_RunLoopTimeOut.load()) {
    ZARN_INFO("Set runloop threshold: same as current value.");
    return true;
  }
  const uint32_t period = threshold / 2;
  const uint32_t interval = g_PerStackInterval.load();
  // The ring holds period / interval samples: never zero, never a fraction.
  if (period < interval || period % interval != 0) {
    ZARN_WARNING("Failed to set runloop threshold: check period %u isn't a whole multiple of the per stack interval %u.",
                 period, interval);
    return false;
  }
  const uint32_t before = g_RunLoopTimeOut.load();
  const uint32_t period_before = g_CheckPeriodTime.load();
  g_RunLoopTimeOut = threshold;
  g_CheckPeriodTime = period;
  if (!isFirstTime) g_runloopThresholdUpdated = true;
  ZARN_INFO("Set runloop threshold: before[%u] after[%u], check period: before[%u] after[%u]", before, threshold,
            period_before, period);
  return true;
}

bool TVKZarnBlockMonitorMgr::lowerRunloopThreshold() {
  std::shared_ptr<TVKZarnBlockMonitorConfigHandler> config = Config();
  if (config->getRunloopLowThreshold() > config->getRunloopTimeOut()) {
    ZARN_WARNING("Failed to lower runloop threshold: lowThreshold [%u] > defaultThreshold [%u].",
                 config->getRunloopLowThreshold(), config->getRunloopTimeOut());
    return false;
  }
  return setRunloopThreshold(config->getRunloopLowThreshold());
}

bool TVKZarnBlockMonitorMgr::recoverRunloopThreshold() { return setRunloopThreshold(Config()->getRunloopTimeOut()); }

void TVKZarnBlockMonitorMgr::setCPUUsagePercent(float percent) {
  ZARN_INFO("set cpuusage before[%lf] after[%lf]", static_cast<double>(g_CPUUsagePercent.load()),
            static_cast<double>(percent));
  g_CPUUsagePercent = percent;
}

bool TVKZarnBlockMonitorMgr::setPerStackInterval(uint32_t interval) {
  const uint32_t period = g_CheckPeriodTime.load();
  if (interval < kMinPerStackInterval || interval > kMaxPerStackInterval || interval > period ||
      period % interval != 0) {
    ZARN_WARNING("perstackInterval invalid, current[%u] setTo[%u]", g_PerStackInterval.load(), interval);
    return false;
  }
  ZARN_INFO("set per stack interval before[%u] after[%u]", g_PerStackInterval.load(), interval);
  g_PerStackInterval = interval;
  return true;
}

void TVKZarnBlockMonitorMgr::setShouldSuspendAllThreads(bool suspend) {
  const bool configured = Config()->getShouldSuspendAllThreads();
  m_suspendAllThreads = suspend && configured;
  ZARN_INFO("setShouldSuspendAllThreads: dynamicConfig = %d, staticConfig = %d", suspend ? 1 : 0, configured ? 1 : 0);
}

std::optional<std::string> TVKZarnBlockMonitorMgr::generateLiveReportWithDumpType(uint32_t type,
                                                                                  const std::string& reason,
                                                                                  bool selfDefinedPath) {
  return TVKZarnDumpInterface::dumpReportWithReportType(type, reason, m_suspendAllThreads.load(),
                                                        m_enableSnapshot.load(), false, selfDefinedPath);
}

std::optional<plat::Value> TVKZarnBlockMonitorMgr::getUserInfoForCurrentDumpForDumpType(uint32_t type) {
  if (auto listener = delegate()) return listener->onBlockMonitorGetCustomUserInfoForDumpType(*this, type);
  return std::nullopt;
}

void TVKZarnBlockMonitorMgr::powerConsumeStackCollectorConclude(const plat::Value& tree) {
  m_asyncDumpQueue->Async([tree] {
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

void TVKZarnBlockMonitorMgr::checkRunloopDuration() {
  const uint64_t d = NowMicros() - g_tvRun.load();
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

uint32_t TVKZarnBlockMonitorMgr::runLoopTimeOut() { return g_RunLoopTimeOut.load(); }
uint32_t TVKZarnBlockMonitorMgr::checkPeriodTime() { return g_CheckPeriodTime.load(); }
uint32_t TVKZarnBlockMonitorMgr::perStackInterval() { return g_PerStackInterval.load(); }
uint32_t TVKZarnBlockMonitorMgr::mainThreadCount() { return g_MainThreadCount.load(); }
float TVKZarnBlockMonitorMgr::cpuUsagePercent() { return g_CPUUsagePercent.load(); }

std::optional<std::string> TVKZarnBlockMonitorMgr::lastDumpPath() const {
  plat::MutexLock lock(mu_);
  return m_potenHandledLagFile;
}

void TVKZarnBlockMonitorMgr::resetProcessStateForTesting() {
  g_RunLoopTimeOut = 2000000;
  g_CheckPeriodTime = 1000000;
  g_PerStackInterval = 50000;
  g_CPUUsagePercent = 1000.0f;
  g_MainThreadCount = 0;
  g_tvRun = 0;
  g_bRun = false;
  g_tvSuspend = 0;
  g_bLaunchOver = false;
  g_bBackgroundLaunch = false;
  g_runloopThresholdUpdated = false;
}
