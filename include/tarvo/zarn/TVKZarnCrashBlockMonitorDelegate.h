// TVKZarnCrashBlockMonitorDelegate is implemented by a host that wants to
// hear the lag monitor's notifications while the crash-block plugin runs it.
// The host hands it in the plugin's configuration
// (TVKZarnCrashBlockMonitorConfig::blockMonitorDelegate), which holds it
// weakly: the host keeps it alive. Every method is optional: the defaults do
// nothing (and answer nothing).
//
// Dump types: 2000 none, 2001 a main-thread block while not in the
// background, 2002 one in the background, 2003 a block with high CPU use,
// 2007 a block before the launch was over, 2011 power-consumption stacks.
// Filters: 0 none, 1 a meaningless stack, 2 the same stack as the last one,
// 3 the daily limit reached. Times are microseconds.
//
// Thread safety: called on the lag monitor's own thread, except the thermal
// call (its dump queue) and the hang call (a global queue); never on the
// main thread, so a method must not wait for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarvo/export.h"
#include "tarvo/value.h"

class TARVO_EXPORT TVKZarnCrashBlockMonitorDelegate {
 public:
  virtual ~TVKZarnCrashBlockMonitorDelegate();

  // A dump is about to be written: type, stall and threshold (µs). The
  // default passes on to the two-argument form, so a delegate that has only
  // that one receives it instead.
  virtual void onCrashBlockMonitorBeginDumpBlockTimeRunloopThreshold(uint32_t type, uint64_t block_time,
                                                                     uint32_t runloop_threshold) {
    (void)runloop_threshold;  // the short form does not carry it
    onCrashBlockMonitorBeginDumpBlockTime(type, block_time);
  }
  virtual void onCrashBlockMonitorBeginDumpBlockTime(uint32_t /*type*/, uint64_t /*block_time*/) {}
  // The monitor goes on to its next check after a check of `type`.
  virtual void onCrashBlockMonitorEnterNextCheckWithDumpType(uint32_t /*type*/) {}
  // A dump was written at `path` (none when writing failed).
  virtual void onCrashBlockMonitorGetDumpFile(const std::optional<std::string>& /*path*/, uint32_t /*type*/) {}
  // A stall of `type` was not dumped because of `filter` (1, 2 or 3).
  virtual void onCrashBlockMonitorDumpTypeFilter(uint32_t /*type*/, uint32_t /*filter*/) {}
  // Keys (an object) the dump of `type` carries as the host's own
  // information; none by default.
  virtual std::optional<tarvo::plat::Value> onCrashBlockMonitorGetCustomUserInfoForDumpType(uint32_t /*type*/) {
    return std::nullopt;
  }
  virtual void onCrashBlockMonitorCurrentCPUTooHigh() {}
  virtual void onCrashBlockMonitorIntervalCPUTooHigh() {}
  virtual void onCrashBlockMonitorThermalStateElevated() {}
  virtual void onCrashBlockMonitorMainThreadBlock() {}
  virtual void onCrashBlockMonitorMemoryExcessive() {}
  // A main-thread pass lasted `hang` µs, more than 0.25 s (with sensitive
  // hang detection on).
  virtual void onCrashBlockMonitorRunloopHangDetected(uint64_t /*hang*/) {}
};
