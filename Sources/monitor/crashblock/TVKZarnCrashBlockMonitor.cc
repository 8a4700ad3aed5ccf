/*
 * Installs the shared crash reporter and drives the shared lag-monitor manager on behalf of one
 * crash-block monitor, then relays the manager's notices to this monitor's own delegate.
 * installCrashReporter() wires in the lag dump point callbacks and the reboot analyzer's crash
 * mark, then passes any block dump left by the previous run to the file handler.
 * enableBlockMonitor() stores the manager pointer in block_monitor_, installs the fan-out as the
 * manager's delegate, joins it, and configures and starts the manager. Every other control method
 * goes through blockMonitor() and does nothing, or answers false or nullopt, until
 * enableBlockMonitor() has run. Notices reach this class through the fan-out, and each is dropped
 * once the weakly held delegate is gone.
 */
#include "monitor/crashblock/TVKZarnCrashBlockMonitor.h"

#include "Platform/crash/crash_reporter.h"
#include "Platform/runloop/main_thread.h"
#include "core/utils/TVKLogger.h"
#include "monitor/crashblock/TVKZarnBlockMonitorFanOut.h"
#include "monitor/lag/TVKZarnBlockMonitorMgr.h"
#include "monitor/lag/TVKZarnPointData.h"
#include "monitor/reboot/TVKZarnAppRebootAnalyzer.h"
#include "monitor/shared/TVKZarnDumpInterface.h"

namespace {

// Called by the crash reporter on its crash path, after the crash report
// is written: the reboot-cause analyzer marks the crash (async-signal-safe).
void innerHandleSignalCallback(const void*) { TVKZarnAppRebootAnalyzer::notifyAppCrashed(); }

// Gathers the lag dump point functions the crash reporter calls while writing a report; fields not
// set here keep their default-constructed values.
plat::crash::PointCallbacks LagPointCallbacks() {
  plat::crash::PointCallbacks callbacks;
  callbacks.stack_cursor = &dump_pointThreadCallback;
  callbacks.repeat_counts = &dump_pointThreadRepeatNumberCallback;
  callbacks.profile = &dump_pointThreadProfileCallback;
  callbacks.cpu_heavy_cursors = &dump_pointCPUHighThreadCallback;
  callbacks.cpu_heavy_count = &dump_pointCpuHighThreadCountCallback;
  callbacks.cpu_heavy_values = &dump_pointCpuHighThreadArrayCallBack;
  return callbacks;
}

}  // namespace

TVKZarnCrashBlockMonitorDelegate::~TVKZarnCrashBlockMonitorDelegate() = default;

bool TVKZarnCrashBlockMonitor::installCrashReporter(bool catch_crashes) {
  auto& reporter = plat::crash::CrashReporter::Shared();
  uint32_t monitors = plat::crash::kMonitorUserReported | plat::crash::kMonitorSystem |
                      plat::crash::kMonitorApplicationState;
  // Without catch_crashes, fatal signals and uncaught C++ exceptions are not caught; user reports,
  // system information and application state stay on.
  if (catch_crashes) monitors |= plat::crash::kMonitorSignal | plat::crash::kMonitorCppException;
  reporter.SetMonitors(monitors);
  TVKLogger::info("install crash reporter, version: %s, short version: %s", appVersion.c_str(),
                  appShortVersion.c_str());
  // Set only when a callback was given; an empty one leaves the reporter's current signal callback
  // untouched.
  if (onHandleSignalCallBack) reporter.SetSignalCallback(onHandleSignalCallBack);
  // The host's extra information goes beside the agent's stamp, not over it.
  if (onAppendAdditionalInfoCallBack) reporter.SetExtraInfoCallback(onAppendAdditionalInfoCallBack);
  // Set on every install, so the reboot analyzer learns of crashes whether or not the host passed
  // callbacks.
  reporter.SetInnerSignalCallback(&innerHandleSignalCallback);
  reporter.SetPointCallbacks(LagPointCallbacks());
  if (reporter.Install()) {
    TVKLogger::info("install crash reporter success");
    // Never reset to false here, so after one success this stays true even if a later Install()
    // fails.
    bInstallSuccess = true;
  } else {
    TVKLogger::error("install crash reporter failed");
  }
  // The previous run ended blocked in the foreground: its block dump is
  // what the process was killed over.
  const std::string last_dump = TVKZarnAppRebootAnalyzer::lastDumpFileName();
  // Runs whether or not Install() succeeded; an empty name skips the handling.
  if (!last_dump.empty()) {
    TVKLogger::info("should handle oom dump file, %s", last_dump.c_str());
    TVKZarnCrashBlockFileHandler::handleOOMDumpFile(last_dump);
  }
  return bInstallSuccess;
}

void TVKZarnCrashBlockMonitor::enableBlockMonitor() {
  if (!bInstallSuccess) TVKLogger::error("crash reporter is not installed, the block monitor can not be used");
  TVKLogger::info("install block monitor");
  // The manager is one shared instance, so every crash-block monitor stores the same pointer.
  TVKZarnBlockMonitorMgr& mgr = TVKZarnBlockMonitorMgr::shareInstance();
  // Stored before the keep-running check, so the control methods work even when that check returns
  // early.
  block_monitor_.store(&mgr);
  // One delegate for every crash-block monitor: this one joins it (only
  // while a shared_ptr owns it: one its owner let go of hears nothing).
  mgr.setDelegate(TVKZarnBlockMonitorFanOut::shared());
  TVKZarnBlockMonitorFanOut::shared()->join(weak_from_this());
  // When keepsRunningConfiguration is set and the manager already runs, its current configuration
  // stays and it is not restarted, so a later monitor does not override an earlier one's settings.
  if (keepsRunningConfiguration && mgr.isRunning()) return;
  // Otherwise the given configuration wins, falling back to the default, and start() is called
  // each time, even when the manager was already running.
  if (bmConfiguration) {
    mgr.resetConfiguration(bmConfiguration);
  } else {
    mgr.resetConfiguration(TVKZarnBlockMonitorConfiguration::defaultConfig());
  }
  mgr.start();
}

void TVKZarnCrashBlockMonitor::startBlockMonitor() {
  // Start and stop are refused off the main thread, with only a log; the other control methods
  // carry no such check.
  if (!plat::IsMainThread()) {
    TVKLogger::error("startBlockMonitor must be called on the main thread");
    return;
  }
  if (auto* mgr = blockMonitor()) mgr->start();
}

void TVKZarnCrashBlockMonitor::stopBlockMonitor() {
  if (!plat::IsMainThread()) {
    TVKLogger::error("stopBlockMonitor must be called on the main thread");
    return;
  }
  if (auto* mgr = blockMonitor()) mgr->stop();
}

void TVKZarnCrashBlockMonitor::resetAppFullVersion(const std::string& version, const std::string& short_version) {
  appVersion = version;
  appShortVersion = short_version;
  TVKLogger::info("reset version : %s , %s", version.c_str(), short_version.c_str());
}

void TVKZarnCrashBlockMonitor::handleBackgroundLaunch() {
  TVKLogger::debug("handle background launch");
  if (auto* mgr = blockMonitor()) mgr->handleBackgroundLaunch();
}

void TVKZarnCrashBlockMonitor::handleSuspend() {
  TVKLogger::debug("handle suspend");
  if (auto* mgr = blockMonitor()) mgr->handleSuspend();
}

void TVKZarnCrashBlockMonitor::startTrackCPU() {
  TVKLogger::debug("start track CPU");
  if (auto* mgr = blockMonitor()) mgr->startTrackCPU();
}

void TVKZarnCrashBlockMonitor::stopTrackCPU() {
  TVKLogger::debug("stop track CPU");
  if (auto* mgr = blockMonitor()) mgr->stopTrackCPU();
}

// Answers false both when the manager is not set yet and when it answers false; callers cannot
// tell these apart. The threshold methods below behave the same.
bool TVKZarnCrashBlockMonitor::isBackgroundCPUTooSmall() {
  auto* mgr = blockMonitor();
  return mgr != nullptr && mgr->isBackgroundCPUTooSmall();
}

bool TVKZarnCrashBlockMonitor::setRunloopThreshold(uint32_t threshold) {
  auto* mgr = blockMonitor();
  return mgr != nullptr && mgr->setRunloopThreshold(threshold);
}

bool TVKZarnCrashBlockMonitor::lowerRunloopThreshold() {
  auto* mgr = blockMonitor();
  return mgr != nullptr && mgr->lowerRunloopThreshold();
}

bool TVKZarnCrashBlockMonitor::recoverRunloopThreshold() {
  auto* mgr = blockMonitor();
  return mgr != nullptr && mgr->recoverRunloopThreshold();
}

void TVKZarnCrashBlockMonitor::setShouldSuspendAllThreads(bool suspend) {
  if (auto* mgr = blockMonitor()) mgr->setShouldSuspendAllThreads(suspend);
}

std::optional<std::string> TVKZarnCrashBlockMonitor::generateLiveReportWithDumpType(uint32_t type,
                                                                                    const std::string& reason,
                                                                                    bool selfDefinedPath) {
  auto* mgr = blockMonitor();
  // nullopt until enableBlockMonitor() has set the manager.
  if (mgr == nullptr) return std::nullopt;
  return mgr->generateLiveReportWithDumpType(type, reason, selfDefinedPath);
}

std::shared_ptr<TVKZarnCrashBlockMonitorDelegate> TVKZarnCrashBlockMonitor::delegate() const {
  // The delegate is held weakly: lock() under mu_ gives a strong reference for the length of one
  // notice, or null once the delegate is destroyed.
  plat::MutexLock lock(mu_);
  return delegate_.lock();
}

void TVKZarnCrashBlockMonitor::setDelegate(const std::weak_ptr<TVKZarnCrashBlockMonitorDelegate>& delegate) {
  plat::MutexLock lock(mu_);
  // Applies to later notices; a notice that already holds the old delegate finishes with it.
  delegate_ = delegate;
}

// Each notice ignores the manager reference and forwards only its other arguments to the
// delegate's matching method.
void TVKZarnCrashBlockMonitor::onBlockMonitorEnterNextCheckWithDumpType(TVKZarnBlockMonitorMgr&, uint32_t type) {
  if (auto d = delegate()) d->onCrashBlockMonitorEnterNextCheckWithDumpType(type);
}

void TVKZarnCrashBlockMonitor::onBlockMonitorBeginDump(TVKZarnBlockMonitorMgr&, uint32_t type, uint64_t block_time,
                                                       uint32_t runloop_threshold) {
  if (auto d = delegate()) d->onCrashBlockMonitorBeginDumpBlockTimeRunloopThreshold(type, block_time, runloop_threshold);
}

void TVKZarnCrashBlockMonitor::onBlockMonitorDumpTypeFilter(TVKZarnBlockMonitorMgr&, uint32_t type, uint32_t filter) {
  if (auto d = delegate()) d->onCrashBlockMonitorDumpTypeFilter(type, filter);
}

void TVKZarnCrashBlockMonitor::onBlockMonitorGetDumpFile(TVKZarnBlockMonitorMgr&, const std::optional<std::string>& path,
                                                         uint32_t type) {
  if (auto d = delegate()) d->onCrashBlockMonitorGetDumpFile(path, type);
}

std::optional<plat::Value> TVKZarnCrashBlockMonitor::onBlockMonitorGetCustomUserInfoForDumpType(TVKZarnBlockMonitorMgr&,
                                                                                               uint32_t type) {
  // With no delegate there is no custom info, and the fan-out moves on to the next monitor.
  if (auto d = delegate()) return d->onCrashBlockMonitorGetCustomUserInfoForDumpType(type);
  return std::nullopt;
}

void TVKZarnCrashBlockMonitor::onBlockMonitorCurrentCPUTooHigh(TVKZarnBlockMonitorMgr&) {
  if (auto d = delegate()) d->onCrashBlockMonitorCurrentCPUTooHigh();
}

void TVKZarnCrashBlockMonitor::onBlockMonitorIntervalCPUTooHigh(TVKZarnBlockMonitorMgr&) {
  if (auto d = delegate()) d->onCrashBlockMonitorIntervalCPUTooHigh();
}

void TVKZarnCrashBlockMonitor::onBlockMonitorThermalStateElevated(TVKZarnBlockMonitorMgr&) {
  if (auto d = delegate()) d->onCrashBlockMonitorThermalStateElevated();
}

void TVKZarnCrashBlockMonitor::onBlockMonitorMainThreadBlock(TVKZarnBlockMonitorMgr&) {
  if (auto d = delegate()) d->onCrashBlockMonitorMainThreadBlock();
}

void TVKZarnCrashBlockMonitor::onBlockMonitorMemoryExcessive(TVKZarnBlockMonitorMgr&) {
  if (auto d = delegate()) d->onCrashBlockMonitorMemoryExcessive();
}

void TVKZarnCrashBlockMonitor::onBlockMonitorRunloopHangDetected(TVKZarnBlockMonitorMgr&, uint64_t hang) {
  if (auto d = delegate()) d->onCrashBlockMonitorRunloopHangDetected(hang);
}
