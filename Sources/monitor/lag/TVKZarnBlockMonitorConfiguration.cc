/*
 * Supplies the lag monitor's default settings, renders a configuration as JSON for the log, and
 * wraps one configuration in a handler whose getters the monitor reads at start and on threshold
 * changes.
 */
#include "monitor/lag/TVKZarnBlockMonitorConfiguration.h"

#include "Platform/foundation/value.h"
#include "monitor/shared/TVKZarnAdapter.h"
#include "monitor/shared/TVKZarnDeviceInfo.h"

// Times are in microseconds. Example: a 2000000 µs timeout gives a 1000000 µs check period once
// halved by the lag monitor, and with 50000 µs between stacks that is 20 samples per period. The
// I/O limits are in bytes.
std::shared_ptr<TVKZarnBlockMonitorConfiguration> TVKZarnBlockMonitorConfiguration::defaultConfig() {
  auto c = std::make_shared<TVKZarnBlockMonitorConfiguration>();
  c->runloopTimeOut = 2000000;
  c->runloopLowThreshold = 2000000;
  c->bRunloopDynamicThreshold = false;
  c->checkPeriodTime = 1000000;
  c->bMainThreadHandle = false;
  c->bMainThreadProfile = false;
  c->perStackInterval = 50000;
  c->mainThreadCount = 10;
  c->limitCPUPercent = 80.0f;
  c->bPrintCPUUsage = false;
  c->bGetCPUHighLog = false;
  c->bGetPowerConsumeStack = false;
  c->powerConsumeStackCPULimit = 80.0f;
  c->bFilterSameStack = false;
  c->triggerToBeFilteredCount = 10;
  c->dumpDailyLimit = 100;
  c->bPrintMemomryUse = false;
  c->bPrintCPUFrequency = false;
  c->bGetDiskIOStack = false;
  c->singleReadLimit = 102400;
  c->singleWriteLimit = 102400;
  c->totalReadLimit = 524288000;
  c->totalWriteLimit = 209715200;
  c->memoryWarningThresholdInMB = 1024;
  c->bSensitiveRunloopHangDetection = false;
  c->bSuspendAllThreads = true;
  c->bEnableSnapshot = true;
  return c;
}

// Only the listed settings appear. The floats are widened to double before being stored in the
// Value.
std::string TVKZarnBlockMonitorConfiguration::description() const {
  plat::Value d = plat::Value::MakeObject();
  d.Set("runloopTimeOut", runloopTimeOut);
  d.Set("runloopLowThreshold", runloopLowThreshold);
  d.Set("bRunloopDynamicThreshold", bRunloopDynamicThreshold);
  d.Set("bMainThreadHandle", bMainThreadHandle);
  d.Set("perStackInterval", perStackInterval);
  d.Set("bMainThreadProfile", bMainThreadProfile);
  d.Set("limitCPUPercent", static_cast<double>(limitCPUPercent));
  d.Set("bPrintCPUUsage", bPrintCPUUsage);
  d.Set("bGetCPUHighLog", bGetCPUHighLog);
  d.Set("bGetPowerConsumeStack", bGetPowerConsumeStack);
  d.Set("powerConsumeStackCPULimit", static_cast<double>(powerConsumeStackCPULimit));
  d.Set("dumpDailyLimit", dumpDailyLimit);
  d.Set("bPrintMemomryUse", bPrintMemomryUse);
  d.Set("bPrintCPUFrequency", bPrintCPUFrequency);
  d.Set("memoryWarningThresholdInMB", memoryWarningThresholdInMB);
  d.Set("bSensitiveRunloopHangDetection", bSensitiveRunloopHangDetection);
  d.Set("bSuspendAllThreads", bSuspendAllThreads);
  d.Set("bEnableSnapshot", bEnableSnapshot);
  return d.ToJson();
}

// Every handler starts with its own default configuration, so getters never read a null pointer.
TVKZarnBlockMonitorConfigHandler::TVKZarnBlockMonitorConfigHandler()
    : m_currentConfiguration(TVKZarnBlockMonitorConfiguration::defaultConfig()) {}

void TVKZarnBlockMonitorConfigHandler::setConfiguration(
    std::shared_ptr<TVKZarnBlockMonitorConfiguration> configuration) {
  // A null argument keeps the current configuration, which is the default one for a new handler.
  if (configuration == nullptr) return;
  m_currentConfiguration = std::move(configuration);
  ZARN_INFO("%s", m_currentConfiguration->description().c_str());
}

float TVKZarnBlockMonitorConfigHandler::getCPUUsagePercent() const {
  // Example: a limit of 80 on 4 CPUs gives 320, the level the lag monitor compares app CPU usage
  // against.
  return m_currentConfiguration->limitCPUPercent * static_cast<float>(TVKZarnDeviceInfo::cpuCount());
}

uint32_t TVKZarnBlockMonitorConfigHandler::getTriggerFilterCount() {
  // Writes the 1 back into the shared configuration object, so anything else holding that object
  // sees it too.
  if (m_currentConfiguration->triggerToBeFilteredCount == 0) m_currentConfiguration->triggerToBeFilteredCount = 1;
  return m_currentConfiguration->triggerToBeFilteredCount;
}

int32_t TVKZarnBlockMonitorConfigHandler::getDeviceCPUCount() { return TVKZarnDeviceInfo::cpuCount(); }
