// TVKZarnCrashBlockMonitor installs the in-process crash reporter with its
// monitor set and callbacks, and starts the main-thread lag monitor.
// TVKZarnCrashBlockMonitorConfig is the crash-block plugin's settings record.
//
// The lag monitor lives beside this class (monitor/lag); it makes itself
// known through setBlockMonitorStarter(), which enableBlockMonitor() calls.
// Without a starter enableBlockMonitor() logs that no lag monitor is there.
//
// Thread safety: installCrashReporter() and enableBlockMonitor() run on the
// caller's thread (in the agent's flow inside the once-only installation
// step of the performance services); the starter slot is guarded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/crash/crash_reporter.h"
#include "Platform/foundation/value.h"
#include "core/utils/TVKTypes.h"

using TVKZarnSignalCallback = plat::crash::SignalCallback;
using TVKZarnReportCallback = plat::crash::ReportCallback;

class TVKZarnCrashBlockMonitorConfig {
 public:
  static std::shared_ptr<TVKZarnCrashBlockMonitorConfig> defaultConfiguration() {
    return std::make_shared<TVKZarnCrashBlockMonitorConfig>();
  }
  std::string appVersion;
  std::string appShortVersion;
  bool enableCrash = true;
  bool enableBlockMonitor = true;
  TVKZarnSignalCallback onHandleSignalCallBack = nullptr;
  TVKZarnReportCallback onAppendAdditionalInfoCallBack = nullptr;
  uint64_t reportStrategy = 1;
  std::optional<std::vector<plat::Value>> customStrategy;
};

class TVKZarnCrashBlockMonitor {
 public:
  // Starts the lag monitor (the lag side registers it); answers whether one
  // was started.
  using BlockMonitorStarter = std::function<bool()>;
  static void setBlockMonitorStarter(BlockMonitorStarter starter);

  TVKZarnCrashBlockMonitor() = default;

  // Installs the crash reporter: with `catch_crashes` fatal signals and
  // uncaught C++ exceptions / std::terminate, user-reported exceptions,
  // system information and application state; without, the last three
  // only. Answers whether the installation succeeded.
  bool installCrashReporter(bool catch_crashes);
  void enableBlockMonitor();
  void resetAppFullVersion(const std::string& version, const std::string& short_version);

  // YES for the dump types that point at a foreground main-thread block.
  static bool p_isDumpTypeRelatedToFOOM(uint64_t dump_type) { return dump_type == 2001 || dump_type == 2003; }

  bool bInstallSuccess = false;
  std::string appVersion;
  std::string appShortVersion;
  TVKZarnSignalCallback onHandleSignalCallBack = nullptr;
  TVKZarnReportCallback onAppendAdditionalInfoCallBack = nullptr;
};
