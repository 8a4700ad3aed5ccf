// TVKZarnCrashBlockMonitorConfig configures the crash-block plugin
// (TVKZarnCrashBlockMonitorPlugin): set it with setPluginConfig() before
// start(). A new configuration holds the defaults below.
//
//   appVersion, appShortVersion  logged when the crash reporter is installed
//                                ("", "")
//   enableCrash                  catch fatal signals and uncaught C++
//                                exceptions; without it the crash reporter
//                                writes only user-reported exceptions and
//                                dumps (true)
//   enableBlockMonitor           start the main-thread lag monitor (true)
//   blockMonitorDelegate         hears the lag monitor's notifications; held
//                                weakly (none)
//   onHandleSignalCallBack       kept by the crash reporter, not called
//                                (null)
//   onAppendAdditionalInfoCallBack  called for every report written, to add
//                                string entries to its "user" object; in a
//                                crash it runs inside the signal handler and
//                                must be async-signal-safe (null)
//   blockMonitorConfiguration    the lag monitor's settings (its
//                                defaultConfig(); null also means those)
//   reportStrategy               0 automatic: the plugin's report delegate
//                                decides; 1 report everything; any other
//                                value: the host calls the report operations
//                                itself (1)
//   customStrategy               the host's custom lag strategies: under
//                                strategy 0, when the report delegate let
//                                no automatic lag report go and supports
//                                custom strategies, they are tried in order
//                                until one reports; each is handed to the
//                                delegate as it is (none)
//
// The crash reporter and the lag monitor are one per process: a later
// installation (the agent's own, another plugin's) replaces the report
// callback, and when the lag monitor already runs, the settings it takes
// when it starts (threshold, sampling interval, CPU limit) apply from its
// next start (stopBlockMonitor() then startBlockMonitor()).
//
// Thread safety: a plain record; set it up before the plugin starts, read
// only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo/crash_callbacks.h"
#include "tarvo/export.h"
#include "tarvo/value.h"
#include "tarvo/zarn/TVKZarnBlockMonitorConfiguration.h"
#include "tarvo/zarn/TVKZarnCrashBlockMonitorDelegate.h"
#include "tarvo/zarn/TVKZarnPluginConfig.h"

// The crash reporter's callback types (tarvo/crash_callbacks.h).
using TVKZarnSignalCallback = tarvo::plat::crash::SignalCallback;
using TVKZarnReportCallback = tarvo::plat::crash::ReportCallback;

class TARVO_EXPORT TVKZarnCrashBlockMonitorConfig : public TVKZarnPluginConfig {
 public:
  // The report strategies.
  static constexpr uint64_t kReportStrategyAutomatic = 0;
  static constexpr uint64_t kReportStrategyReportAll = 1;

  TVKZarnCrashBlockMonitorConfig();
  ~TVKZarnCrashBlockMonitorConfig() override;

  // A new configuration with the defaults.
  static std::shared_ptr<TVKZarnCrashBlockMonitorConfig> defaultConfiguration();

  std::string appVersion;
  std::string appShortVersion;
  bool enableCrash = true;
  bool enableBlockMonitor = true;
  std::weak_ptr<TVKZarnCrashBlockMonitorDelegate> blockMonitorDelegate;
  TVKZarnSignalCallback onHandleSignalCallBack = nullptr;
  TVKZarnReportCallback onAppendAdditionalInfoCallBack = nullptr;
  std::shared_ptr<TVKZarnBlockMonitorConfiguration> blockMonitorConfiguration;  // set by the constructor
  uint64_t reportStrategy = kReportStrategyReportAll;
  std::optional<std::vector<tarvo::plat::Value>> customStrategy;
};
