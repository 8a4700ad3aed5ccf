// TVKZarnBlockMonitorFanOut is the lag monitor's one delegate. Every
// crash-block monitor that enables the lag monitor (the agent's own, made
// at the first installation of a crash or long-task service, and the one a
// host's crash-block plugin keeps) joins it instead of replacing the one
// before, so the order in which a host makes its plugin and starts the
// agent changes nothing. For each notice it first tells the reboot-cause
// analyzer what concerns it (whether the main thread is blocked in the
// foreground, the block dump's path), once, and only when the analyzer is
// in use; then it passes the notice to every crash-block monitor still
// alive, which passes it to its own delegate. Custom user information for a
// dump is the first answer a monitor's delegate gives.
//
// Thread safety: the notices arrive on the lag monitor's threads; joining
// may happen on any thread.
#pragma once

#include <memory>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "monitor/lag/TVKZarnBlockMonitorMgr.h"

class TVKZarnCrashBlockMonitor;

class TVKZarnBlockMonitorFanOut : public TVKZarnBlockMonitorDelegate {
 public:
  static const std::shared_ptr<TVKZarnBlockMonitorFanOut>& shared();

  // Adds `monitor` (held weakly) to those the notices reach.
  void join(const std::weak_ptr<TVKZarnCrashBlockMonitor>& monitor);

  void onBlockMonitorEnterNextCheckWithDumpType(TVKZarnBlockMonitorMgr& mgr, uint32_t type) override;
  void onBlockMonitorBeginDump(TVKZarnBlockMonitorMgr& mgr, uint32_t type, uint64_t block_time,
                               uint32_t runloop_threshold) override;
  void onBlockMonitorDumpTypeFilter(TVKZarnBlockMonitorMgr& mgr, uint32_t type, uint32_t filter) override;
  void onBlockMonitorGetDumpFile(TVKZarnBlockMonitorMgr& mgr, const std::optional<std::string>& path,
                                 uint32_t type) override;
  std::optional<plat::Value> onBlockMonitorGetCustomUserInfoForDumpType(TVKZarnBlockMonitorMgr& mgr,
                                                                       uint32_t type) override;
  void onBlockMonitorCurrentCPUTooHigh(TVKZarnBlockMonitorMgr& mgr) override;
  void onBlockMonitorIntervalCPUTooHigh(TVKZarnBlockMonitorMgr& mgr) override;
  void onBlockMonitorThermalStateElevated(TVKZarnBlockMonitorMgr& mgr) override;
  void onBlockMonitorMainThreadBlock(TVKZarnBlockMonitorMgr& mgr) override;
  void onBlockMonitorMemoryExcessive(TVKZarnBlockMonitorMgr& mgr) override;
  void onBlockMonitorRunloopHangDetected(TVKZarnBlockMonitorMgr& mgr, uint64_t hang) override;

 private:
  // The monitors still alive (the gone ones are dropped).
  std::vector<std::shared_ptr<TVKZarnCrashBlockMonitor>> Alive();

  plat::Mutex mu_;
  std::vector<std::weak_ptr<TVKZarnCrashBlockMonitor>> monitors_ GUARDED_BY(mu_);
};
