// TVKZarnBlockMonitorDelegate: what the main-thread lag monitor tells its one
// delegate. TVKZarnCrashBlockMonitor is that delegate while it runs the lag
// monitor, and passes each notice on to the host's
// TVKZarnCrashBlockMonitorDelegate (TVKZarnCrashBlockMonitorDelegate.h tells
// the dump types, filters and units). The monitor itself
// (TVKZarnBlockMonitorMgr) is the agent's own and reaches hosts only as the
// first argument here.
//
// Every method is optional (the defaults do nothing). Thread safety: called
// on the lag monitor's own thread, except the thermal call (its dump queue)
// and the hang call (a global queue).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarvo/export.h"
#include "tarvo/value.h"

class TVKZarnBlockMonitorMgr;

class TARVO_EXPORT TVKZarnBlockMonitorDelegate {
 public:
  virtual ~TVKZarnBlockMonitorDelegate() = default;
  virtual void onBlockMonitorEnterNextCheckWithDumpType(TVKZarnBlockMonitorMgr&, uint32_t) {}
  virtual void onBlockMonitorBeginDump(TVKZarnBlockMonitorMgr&, uint32_t, uint64_t, uint32_t) {}
  virtual void onBlockMonitorDumpTypeFilter(TVKZarnBlockMonitorMgr&, uint32_t, uint32_t) {}
  virtual void onBlockMonitorGetDumpFile(TVKZarnBlockMonitorMgr&, const std::optional<std::string>&, uint32_t) {}
  virtual std::optional<tarvo::plat::Value> onBlockMonitorGetCustomUserInfoForDumpType(TVKZarnBlockMonitorMgr&,
                                                                                       uint32_t) {
    return std::nullopt;
  }
  virtual void onBlockMonitorCurrentCPUTooHigh(TVKZarnBlockMonitorMgr&) {}
  virtual void onBlockMonitorIntervalCPUTooHigh(TVKZarnBlockMonitorMgr&) {}
  virtual void onBlockMonitorThermalStateElevated(TVKZarnBlockMonitorMgr&) {}
  virtual void onBlockMonitorMainThreadBlock(TVKZarnBlockMonitorMgr&) {}
  virtual void onBlockMonitorMemoryExcessive(TVKZarnBlockMonitorMgr&) {}
  virtual void onBlockMonitorRunloopHangDetected(TVKZarnBlockMonitorMgr&, uint64_t) {}
};
