#include "capture/manager/TVKCaptureRegistry.h"

#include <functional>
#include <vector>

#include "Platform/foundation/no_destructor.h"
#include "capture/base/TVKCaptureBase.h"
#include "capture/custom/TVKCaptureCustomServices.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKLogger.h"

namespace {

using Factory = std::function<std::shared_ptr<TVKCaptureBase>(std::shared_ptr<TVKOptions>, std::shared_ptr<TVKTelemetry>)>;

// The built-in services in registration order.
const std::vector<Factory>& BuiltInServices() {
  static const plat::NoDestructor<std::vector<Factory>> factories(std::vector<Factory>{
      &TVKCaptureCustomEventService::captureService,
      &TVKCaptureCustomLogService::captureService,
      &TVKCaptureCustomMetricService::captureService,
  });
  return *factories;
}

}  // namespace

TVKCaptureServiceMap tvk_getCaptureServices(TVKOptions& options) { return options.captureServices(); }

void tvk_addCaptureService(TVKOptions& options, const std::shared_ptr<TVKCaptureBase>& service) {
  if (!service) return;
  const std::string name = service->captureName();
  TVKCaptureServiceMap services = options.captureServices();
  if (services.count(name)) {
    TVKLogger::warn("[options] '%s' has already added to CaptureService", name.c_str());
    return;
  }
  services.emplace(name, service);
  options.setCaptureServices(std::move(services));
  TVKLogger::verbose("[options] added %s to CaptureService", name.c_str());
}

void tvk_addCaptureServiceAutomatic(const std::shared_ptr<TVKOptions>& options,
                                    const std::shared_ptr<TVKTelemetry>& otel) {
  for (const auto& make : BuiltInServices()) tvk_addCaptureService(*options, make(options, otel));
}
