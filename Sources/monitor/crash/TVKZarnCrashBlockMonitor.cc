/*
 * Installs the shared crash reporter with a monitor set chosen by whether crashes are caught, and
 * starts the lag monitor only through a starter function registered from elsewhere. The starter
 * sits in a process-wide, mutex-guarded slot: setBlockMonitorStarter() fills it and
 * enableBlockMonitor() reads it, so registering and enabling may happen on different threads, in
 * either order, as long as registration comes before the enable call. installCrashReporter()
 * records success in bInstallSuccess; enableBlockMonitor() only logs when it is false and still
 * runs the starter.
 */
#include "monitor/crash/TVKZarnCrashBlockMonitor.h"

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "core/utils/TVKLogger.h"

namespace {

// Process-wide holder for the registered starter; a later registration replaces the earlier one.
struct StarterSlot {
  plat::Mutex mu;
  TVKZarnCrashBlockMonitor::BlockMonitorStarter starter GUARDED_BY(mu);
};

StarterSlot& Slot() {
  // The slot is never destroyed, so calls made late in process exit still find a valid mutex.
  static plat::NoDestructor<StarterSlot> slot;
  return *slot;
}

// Kept by the reporter, never called: the crash reporter of this system
// calls only the report callback.
void innerHandleSignalCallback(const void*) {}

}  // namespace

void TVKZarnCrashBlockMonitor::setBlockMonitorStarter(BlockMonitorStarter starter) {
  plat::MutexLock lock(Slot().mu);
  Slot().starter = std::move(starter);
}

bool TVKZarnCrashBlockMonitor::installCrashReporter(bool catch_crashes) {
  auto& reporter = plat::crash::CrashReporter::Shared();
  // These three monitors are always on; signal and C++ exception catching are added only when
  // catch_crashes is true.
  uint32_t monitors = plat::crash::kMonitorUserReported | plat::crash::kMonitorSystem |
                      plat::crash::kMonitorApplicationState;
  if (catch_crashes) monitors |= plat::crash::kMonitorSignal | plat::crash::kMonitorCppException;
  reporter.SetMonitors(monitors);
  TVKLogger::info("install crash reporter, version: %s, short version: %s", appVersion.c_str(),
                  appShortVersion.c_str());
  if (onHandleSignalCallBack) reporter.SetSignalCallback(onHandleSignalCallBack);
  if (onAppendAdditionalInfoCallBack) reporter.SetReportCallback(onAppendAdditionalInfoCallBack);
  reporter.SetInnerSignalCallback(&innerHandleSignalCallback);
  reporter.SetPointCallbacks(plat::crash::PointCallbacks{});
  if (reporter.Install()) {
    TVKLogger::info("install crash reporter success");
    bInstallSuccess = true;
  } else {
    TVKLogger::error("install crash reporter failed");
  }
  // Never set back to false, so after one successful install this stays true even if a later
  // Install() fails.
  return bInstallSuccess;
}

void TVKZarnCrashBlockMonitor::enableBlockMonitor() {
  if (!bInstallSuccess) TVKLogger::error("crash reporter is not installed, the block monitor can not be used");
  TVKLogger::info("install block monitor");
  // The starter is copied out under the lock and called after the lock is released, so a starter
  // that registers another starter cannot block on the slot's own mutex.
  BlockMonitorStarter starter;
  {
    plat::MutexLock lock(Slot().mu);
    starter = Slot().starter;
  }
  // An unregistered starter and one answering false log the same message.
  if (!starter || !starter()) TVKLogger::info("no block monitor to start");
}

void TVKZarnCrashBlockMonitor::resetAppFullVersion(const std::string& version, const std::string& short_version) {
  appVersion = version;
  appShortVersion = short_version;
  TVKLogger::info("reset version : %s , %s", version.c_str(), short_version.c_str());
}
