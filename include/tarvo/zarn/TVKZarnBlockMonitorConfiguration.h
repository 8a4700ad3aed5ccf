// TVKZarnBlockMonitorConfiguration is the settings record of the main-thread
// lag monitor: a host that runs the crash-block plugin hands one in its
// configuration (TVKZarnCrashBlockMonitorConfig::blockMonitorConfiguration).
// Start from defaultConfig() and change what you need: a configuration made
// with its plain constructor holds zeros, not the defaults.
//
// Nothing is checked when the fields are set: the lag monitor applies its
// own rules when it takes the values. The stall threshold must lie from
// 400000 to 2000000 µs in steps of 100000 µs, the sampling interval from
// 16000 to 1000000 µs; a value outside is refused with a log line and the
// monitor keeps its previous value.
//
// Thread safety: a configuration is filled before it is handed over and
// only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tarvo/export.h"

struct TARVO_EXPORT TVKZarnBlockMonitorConfiguration {
  // Field                               default    read by the lag monitor as
  uint32_t runloopTimeOut = 0;        // 2000000    stall threshold (µs) at start and on recovery
  uint32_t runloopLowThreshold = 0;   // 2000000    threshold (µs) of lowerRunloopThreshold
  bool bRunloopDynamicThreshold = false;  // false  whether the threshold may change after start
  uint32_t checkPeriodTime = 0;       // 1000000    not read (the check period is half the threshold)
  bool bMainThreadHandle = false;     // false      main-thread sampling
  bool bMainThreadProfile = false;    // false      main-thread profile in dumps
  uint32_t perStackInterval = 0;      // 50000      sampling interval (µs)
  uint32_t mainThreadCount = 0;       // 10         not read
  float limitCPUPercent = 0;          // 80         CPU-too-high limit, percent of one CPU (times the CPU count)
  bool bPrintCPUUsage = false;        // false      CPU usage log line
  bool bGetCPUHighLog = false;        // false      dumps of high CPU use (type 2003)
  bool bGetPowerConsumeStack = false;     // false  power-consumption stacks
  float powerConsumeStackCPULimit = 0;    // 80     CPU limit (percent) of those stacks
  bool bFilterSameStack = false;      // false      not read
  uint32_t triggerToBeFilteredCount = 0;  // 10     not read
  uint32_t dumpDailyLimit = 0;        // 100        dumps per day
  bool bPrintMemomryUse = false;      // false      memory footprint check every 5 s
  bool bPrintCPUFrequency = false;    // false      not read
  bool bGetDiskIOStack = false;       // false      not read
  uint64_t singleReadLimit = 0;       // 102400     not read (bytes)
  uint64_t singleWriteLimit = 0;      // 102400     not read (bytes)
  uint64_t totalReadLimit = 0;        // 524288000  not read (bytes)
  uint64_t totalWriteLimit = 0;       // 209715200  not read (bytes)
  uint32_t memoryWarningThresholdInMB = 0;  // 1024  footprint (MiB) above which memory is excessive
  bool bSensitiveRunloopHangDetection = false;  // false  short-hang detection
  bool bSuspendAllThreads = false;    // true       dumps suspend all threads
  bool bEnableSnapshot = false;       // true       dumps take a snapshot

  // A new configuration with the defaults above.
  static std::shared_ptr<TVKZarnBlockMonitorConfiguration> defaultConfig();
  // JSON text of 18 of the fields (the ones the monitor logs when it takes
  // a configuration).
  std::string description() const;
};
