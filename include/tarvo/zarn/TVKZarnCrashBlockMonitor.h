// TVKZarnCrashBlockMonitor installs the in-process crash reporter with its
// monitor set and callbacks, and starts the main-thread lag monitor
// (TVKZarnBlockMonitorMgr, the agent's own), joining the lag monitor's one
// delegate (a fan-out, which also tells the reboot-cause analyzer what
// concerns it), and passes the lag monitor's notifications on to a delegate
// of its own (TVKZarnCrashBlockMonitorDelegate). A host's report callback
// (onAppendAdditionalInfoCallBack) is the crash reporter's extra
// information, written beside the agent's stamp.
// The crash-block plugin makes one at its first start() from its settings
// record (TVKZarnCrashBlockMonitorConfig) and hands it out through cbMonitor();
// the plugin's own pass-throughs cover what a host does with it.
//
// The fan-out holds this object weakly: a crash-block monitor that is not
// owned by a shared_ptr (or is released, as the agent's installation step
// does) forwards nothing, while the crash reporter, its report callbacks
// and the lag monitor with its dumps go on unaffected.
//
// Ownership: held by std::shared_ptr (the lag monitor's fan-out keeps a weak
// one).
// Errors: installCrashReporter() answers false when the reporter could not
// be installed; the pass-throughs do nothing (and answer false or nullopt)
// before enableBlockMonitor().
//
// Thread safety: installCrashReporter() and enableBlockMonitor() run on the
// caller's thread; startBlockMonitor() and stopBlockMonitor() belong on the
// main thread (elsewhere they log an error and do nothing); the forwarding
// runs on the lag monitor's threads; the delegate and the lag monitor are
// guarded, the other fields are set before installation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo/crash_callbacks.h"
#include "tarvo/export.h"
#include "tarvo/platform/foundation/mutex.h"
#include "tarvo/value.h"
#include "tarvo/zarn/TVKZarnBlockMonitorConfiguration.h"
#include "tarvo/zarn/TVKZarnBlockMonitorDelegate.h"
#include "tarvo/zarn/TVKZarnCrashBlockMonitorDelegate.h"

class TARVO_EXPORT TVKZarnCrashBlockMonitor : public TVKZarnBlockMonitorDelegate,
                                 public std::enable_shared_from_this<TVKZarnCrashBlockMonitor> {
 public:
  TVKZarnCrashBlockMonitor() = default;

  // Installs the crash reporter: with `catch_crashes` fatal signals and
  // uncaught C++ exceptions / std::terminate, user-reported exceptions,
  // system information and application state; without, the last three
  // only. Answers whether the installation succeeded.
  bool installCrashReporter(bool catch_crashes);
  // Starts the shared lag monitor with bmConfiguration (its defaults when
  // none is set) and this object as its delegate.
  void enableBlockMonitor();
  void startBlockMonitor();
  void stopBlockMonitor();
  void resetAppFullVersion(const std::string& version, const std::string& short_version);

  // Pass-throughs to the lag monitor; without one (before
  // enableBlockMonitor()) they do nothing and answer false / nullopt.
  void handleBackgroundLaunch();
  void handleSuspend();
  void startTrackCPU();
  void stopTrackCPU();
  bool isBackgroundCPUTooSmall();
  bool setRunloopThreshold(uint32_t threshold);
  bool lowerRunloopThreshold();
  bool recoverRunloopThreshold();
  void setShouldSuspendAllThreads(bool suspend);
  std::optional<std::string> generateLiveReportWithDumpType(uint32_t type, const std::string& reason,
                                                            bool selfDefinedPath);

  // YES for the dump types that point at a foreground main-thread block.
  static bool p_isDumpTypeRelatedToFOOM(uint64_t dump_type) { return dump_type == 2001 || dump_type == 2003; }

  std::shared_ptr<TVKZarnCrashBlockMonitorDelegate> delegate() const;
  void setDelegate(const std::weak_ptr<TVKZarnCrashBlockMonitorDelegate>& delegate);
  // The lag monitor once enableBlockMonitor() ran, else null.
  TVKZarnBlockMonitorMgr* blockMonitor() const { return block_monitor_.load(); }

  // TVKZarnBlockMonitorDelegate: passed on to this object's delegate.
  void onBlockMonitorEnterNextCheckWithDumpType(TVKZarnBlockMonitorMgr&, uint32_t type) override;
  void onBlockMonitorBeginDump(TVKZarnBlockMonitorMgr&, uint32_t type, uint64_t block_time,
                               uint32_t runloop_threshold) override;
  void onBlockMonitorDumpTypeFilter(TVKZarnBlockMonitorMgr&, uint32_t type, uint32_t filter) override;
  void onBlockMonitorGetDumpFile(TVKZarnBlockMonitorMgr&, const std::optional<std::string>& path,
                                 uint32_t type) override;
  std::optional<tarvo::plat::Value> onBlockMonitorGetCustomUserInfoForDumpType(TVKZarnBlockMonitorMgr&,
                                                                              uint32_t type) override;
  void onBlockMonitorCurrentCPUTooHigh(TVKZarnBlockMonitorMgr&) override;
  void onBlockMonitorIntervalCPUTooHigh(TVKZarnBlockMonitorMgr&) override;
  void onBlockMonitorThermalStateElevated(TVKZarnBlockMonitorMgr&) override;
  void onBlockMonitorMainThreadBlock(TVKZarnBlockMonitorMgr&) override;
  void onBlockMonitorMemoryExcessive(TVKZarnBlockMonitorMgr&) override;
  void onBlockMonitorRunloopHangDetected(TVKZarnBlockMonitorMgr&, uint64_t hang) override;

  std::atomic<bool> bInstallSuccess{false};  // read by enableBlockMonitor() on any thread
  // The agent's own monitor: a lag monitor that already runs (a host's
  // crash-block plugin started it) keeps its settings.
  bool keepsRunningConfiguration = false;
  std::string appVersion;
  std::string appShortVersion;
  tarvo::plat::crash::SignalCallback onHandleSignalCallBack = nullptr;
  tarvo::plat::crash::ReportCallback onAppendAdditionalInfoCallBack = nullptr;
  std::shared_ptr<TVKZarnBlockMonitorConfiguration> bmConfiguration;

 private:
  mutable tarvo::plat::Mutex mu_;
  std::weak_ptr<TVKZarnCrashBlockMonitorDelegate> delegate_ GUARDED_BY(mu_);
  std::atomic<TVKZarnBlockMonitorMgr*> block_monitor_{nullptr};
};
