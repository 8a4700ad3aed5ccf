/*
 * Builds the built-in capture services and keeps one per capture name in a mutex-guarded map.
 * BuiltInServices() fixes the order in which factories run. The crash and long-task rows are
 * placeholders filled later through setMonitorServiceFactory(). A row is read only when
 * addCaptureServiceAutomatic() calls it, so it must be set before then. The map is keyed by name,
 * so readers see the services in name order, not in creation order.
 */
#include "capture/manager/TVKCaptureRegistry.h"

#include <functional>
#include <vector>

#include "Platform/foundation/no_destructor.h"
#include "capture/base/TVKCaptureBase.h"
#include "capture/action/TVKCaptureActionService.h"
#include "capture/custom/TVKCaptureCustomServices.h"
#include "capture/launch/TVKCaptureAppLaunchService.h"
#include "capture/network/TVKCaptureURLConnectionService.h"
#include "capture/network/TVKCaptureURLSessionService.h"
#include "capture/state/TVKCaptureStateServices.h"
#include "capture/view/TVKCaptureViewService.h"
#include "capture/webview/TVKCaptureWKWebViewService.h"
#include "core/utils/TVKLogger.h"

namespace {

using Factory = TVKCaptureRegistry::Factory;

// Process-wide and never destroyed; an unset Factory is empty.
struct MonitorRows {
  plat::Mutex mu;
  Factory long_task GUARDED_BY(mu);
  Factory crash GUARDED_BY(mu);
};

MonitorRows& TheMonitorRows() {
  static plat::NoDestructor<MonitorRows> rows;
  return *rows;
}

// A registry row filled by the monitor layer.
Factory MonitorRow(TVKCaptureRegistry::MonitorRow row) {
  // Captures only the row, so a factory set after BuiltInServices() was built is still the one
  // used.
  return [row](std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel) -> std::shared_ptr<TVKCaptureBase> {
    Factory make;
    {
      MonitorRows& rows = TheMonitorRows();
      plat::MutexLock lock(rows.mu);
      // The factory is copied under the lock and called after it is released, so it runs without
      // the rows' lock held.
      make = row == TVKCaptureRegistry::MonitorRow::kCrash ? rows.crash : rows.long_task;
    }
    // An empty row gives null, which addCaptureService() drops without a log line.
    return make ? make(std::move(options), std::move(otel)) : nullptr;
  };
}

// The built-in services in registration order.
const std::vector<Factory>& BuiltInServices() {
  // Built once, on the first call, and kept for the process.
  static const plat::NoDestructor<std::vector<Factory>> factories(std::vector<Factory>{
      &TVKCaptureAppLaunchService::captureService,
      &TVKCaptureAppStateService::captureService,
      &TVKCaptureNetStateService::captureService,
      MonitorRow(TVKCaptureRegistry::MonitorRow::kLongTask),
      MonitorRow(TVKCaptureRegistry::MonitorRow::kCrash),
      &TVKCaptureURLSessionService::captureService,
      &TVKCaptureURLConnectionService::captureService,
      &TVKCaptureViewService::captureService,
      &TVKCaptureActionService::captureService,
      &TVKCaptureWKWebViewService::captureService,
      &TVKCaptureCustomEventService::captureService,
      &TVKCaptureCustomLogService::captureService,
      &TVKCaptureCustomMetricService::captureService,
  });
  return *factories;
}

}  // namespace

void TVKCaptureRegistry::setMonitorServiceFactory(MonitorRow row, Factory factory) {
  MonitorRows& rows = TheMonitorRows();
  plat::MutexLock lock(rows.mu);
  (row == MonitorRow::kCrash ? rows.crash : rows.long_task) = std::move(factory);
}

TVKCaptureServiceMap TVKCaptureRegistry::getCaptureServices() const {
  plat::MutexLock lock(mu_);
  return services_;
}

std::shared_ptr<TVKCaptureBase> TVKCaptureRegistry::captureService(const std::string& name) const {
  plat::MutexLock lock(mu_);
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : it->second;
}

void TVKCaptureRegistry::addCaptureService(const std::shared_ptr<TVKCaptureBase>& service) {
  if (!service) return;
  const std::string name = service->captureName();
  bool added;
  {
    plat::MutexLock lock(mu_);
    // emplace never replaces: a second service with the same name leaves `added` false and keeps
    // the first one.
    added = services_.emplace(name, service).second;
  }
  if (!added) {
    // Logged after the lock is released.
    TVKLogger::warn("[options] '%s' has already added to CaptureService", name.c_str());
    return;
  }
  TVKLogger::verbose("[options] added %s to CaptureService", name.c_str());
}

void TVKCaptureRegistry::addCaptureServiceAutomatic(const std::shared_ptr<TVKOptions>& options,
                                                    const std::shared_ptr<TVKTelemetry>& otel) {
  // Each factory makes a fresh service; null results are skipped.
  for (const auto& make : BuiltInServices()) addCaptureService(make(options, otel));
}
