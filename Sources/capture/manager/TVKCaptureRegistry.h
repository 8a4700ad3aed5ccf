// TVKCaptureRegistry is the registry of capture services: one instance of
// each service, keyed by capture name. The facade makes one, fills it with
// the built-in services at start (addCaptureServiceAutomatic), hands it to
// the capture manager, and reaches the services it relays to through it.
// It holds the services for as long as it lives; the services refer to the
// settings, not to the registry.
//
// Thread safety: every method may be called from any thread; the map is
// guarded by one mutex and answered as a copy. Registration happens during
// start, on the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Platform/foundation/mutex.h"

class TVKOptions;
class TVKTelemetry;
class TVKCaptureBase;

using TVKCaptureServiceMap = std::map<std::string, std::shared_ptr<TVKCaptureBase>>;

class TVKCaptureRegistry {
 public:
  // The registered services (empty before the first registration).
  TVKCaptureServiceMap getCaptureServices() const;
  // The service registered under `name`, or null.
  std::shared_ptr<TVKCaptureBase> captureService(const std::string& name) const;
  // The service registered under `name` when it is a `Service`, else null.
  template <class Service>
  std::shared_ptr<Service> captureService(const std::string& name) const {
    return std::dynamic_pointer_cast<Service>(captureService(name));
  }

  // Registers `service` under its capture name; null is ignored, and a
  // second service with the same name is refused with a warning and the
  // first is kept.
  void addCaptureService(const std::shared_ptr<TVKCaptureBase>& service);
  // Creates every built-in service, in their fixed order, with these options
  // and this hub, and registers each.
  void addCaptureServiceAutomatic(const std::shared_ptr<TVKOptions>& options, const std::shared_ptr<TVKTelemetry>& otel);

  // Built-in services of the layer above capture (crash and stall
  // monitoring) keep their place in the order through these rows; the
  // facade fills them before start. An empty row registers nothing.
  using Factory =
      std::function<std::shared_ptr<TVKCaptureBase>(std::shared_ptr<TVKOptions>, std::shared_ptr<TVKTelemetry>)>;
  enum class MonitorRow { kLongTask, kCrash };
  static void setMonitorServiceFactory(MonitorRow row, Factory factory);

 private:
  mutable plat::Mutex mu_;
  TVKCaptureServiceMap services_ GUARDED_BY(mu_);
};
