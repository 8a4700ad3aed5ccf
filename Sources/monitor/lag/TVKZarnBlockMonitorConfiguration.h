// The handler through which the lag monitor reads its settings record
// (TVKZarnBlockMonitorConfiguration, a public header since hosts of the
// crash-block plugin set it). The record's setters check nothing: the lag
// monitor applies its own range rules when it takes the values
// (TVKZarnBlockMonitorMgr).
//
// Thread safety: a configuration is filled before it is handed over and read
// only afterwards; the handler's setConfiguration must not race its getters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tarvo/zarn/TVKZarnBlockMonitorConfiguration.h"

class TVKZarnBlockMonitorConfigHandler {
 public:
  // Wraps a new defaultConfig.
  TVKZarnBlockMonitorConfigHandler();

  // Stores `configuration` (null is ignored) and logs its description.
  void setConfiguration(std::shared_ptr<TVKZarnBlockMonitorConfiguration> configuration);
  const TVKZarnBlockMonitorConfiguration& configuration() const { return *m_currentConfiguration; }

  uint32_t getRunloopTimeOut() const { return m_currentConfiguration->runloopTimeOut; }
  uint32_t getRunloopLowThreshold() const { return m_currentConfiguration->runloopLowThreshold; }
  bool getRunloopDynamicThresholdEnabled() const { return m_currentConfiguration->bRunloopDynamicThreshold; }
  // limitCPUPercent times the CPU count.
  float getCPUUsagePercent() const;
  bool getMainThreadHandle() const { return m_currentConfiguration->bMainThreadHandle; }
  uint32_t getCheckPeriodTime() const { return m_currentConfiguration->checkPeriodTime; }
  uint32_t getPerStackInterval() const { return m_currentConfiguration->perStackInterval; }
  bool getMainThreadProfile() const { return m_currentConfiguration->bMainThreadProfile; }
  uint32_t getMainThreadCount() const { return m_currentConfiguration->mainThreadCount; }
  bool getShouldPrintCPUUsage() const { return m_currentConfiguration->bPrintCPUUsage; }
  bool getShouldGetCPUHighLog() const { return m_currentConfiguration->bGetCPUHighLog; }
  bool getShouldGetPowerConsumeStack() const { return m_currentConfiguration->bGetPowerConsumeStack; }
  float getPowerConsumeCPULimit() const { return m_currentConfiguration->powerConsumeStackCPULimit; }
  bool getShouldFilterSameStack() const { return m_currentConfiguration->bFilterSameStack; }
  // Never 0: a 0 in the configuration is first set to 1.
  uint32_t getTriggerFilterCount();
  uint32_t getDumpDailyLimit() const { return m_currentConfiguration->dumpDailyLimit; }
  bool getShouldPrintMemoryUse() const { return m_currentConfiguration->bPrintMemomryUse; }
  bool getShouldPrintCPUFrequency() const { return m_currentConfiguration->bPrintCPUFrequency; }
  bool getShouldGetDiskIOStack() const { return m_currentConfiguration->bGetDiskIOStack; }
  uint64_t getSingleReadLimit() const { return m_currentConfiguration->singleReadLimit; }
  uint64_t getSingleWriteLimit() const { return m_currentConfiguration->singleWriteLimit; }
  uint64_t getTotalReadLimit() const { return m_currentConfiguration->totalReadLimit; }
  uint64_t getTotalWriteLimit() const { return m_currentConfiguration->totalWriteLimit; }
  uint32_t getMemoryWarningThresholdInMB() const { return m_currentConfiguration->memoryWarningThresholdInMB; }
  bool getSensitiveRunloopHangDetection() const { return m_currentConfiguration->bSensitiveRunloopHangDetection; }
  bool getShouldSuspendAllThreads() const { return m_currentConfiguration->bSuspendAllThreads; }
  bool getShouldEnableSnapshot() const { return m_currentConfiguration->bEnableSnapshot; }

  // The kernel's count of CPUs.
  static int32_t getDeviceCPUCount();

 private:
  std::shared_ptr<TVKZarnBlockMonitorConfiguration> m_currentConfiguration;
};
