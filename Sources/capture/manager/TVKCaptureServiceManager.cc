/*
 * Applies the remote configuration to the services of the registry given to initWithOptions().
 * install() installs each service that has a capture type and a module config. onConfigChanged()
 * updates each service, installs it, or uninstalls it, depending on its module and the app's
 * enable flags. uninstall() goes through onConfigChanged() with the current configuration. The
 * registry pointer is read under the manager's lock, but the services are walked on a copied map
 * with no lock held.
 */
#include "capture/manager/TVKCaptureServiceManager.h"

#include "Platform/foundation/no_destructor.h"
#include "capture/base/TVKCaptureBase.h"
#include "core/config/TVKModuleConfig.h"
#include "core/config/TVKRemoteConfig.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKLogger.h"

std::shared_ptr<TVKCaptureServiceManager> TVKCaptureServiceManager::shared() {
  // Holds the shared_ptr in NoDestructor, so the instance is never destroyed at exit.
  static plat::NoDestructor<std::shared_ptr<TVKCaptureServiceManager>> instance(
      std::make_shared<TVKCaptureServiceManager>());
  return *instance;
}

void TVKCaptureServiceManager::initWithOptions(std::shared_ptr<TVKOptions> options,
                                               std::shared_ptr<TVKCaptureRegistry> registry) {
  plat::MutexLock lock(mu_);
  options_ = std::move(options);
  registry_ = std::move(registry);
}

std::shared_ptr<TVKOptions> TVKCaptureServiceManager::options() const {
  plat::MutexLock lock(mu_);
  return options_;
}

TVKCaptureServiceMap TVKCaptureServiceManager::captureServices() const {
  std::shared_ptr<TVKCaptureRegistry> registry;
  {
    plat::MutexLock lock(mu_);
    // Only the pointer is copied under the lock; the registry has its own lock.
    registry = registry_;
  }
  return registry ? registry->getCaptureServices() : TVKCaptureServiceMap{};
}

void TVKCaptureServiceManager::install() {
  auto opts = options();
  // With no options the config is null, and install does nothing.
  install(opts ? opts->remoteConfig() : nullptr);
}

void TVKCaptureServiceManager::install(const std::shared_ptr<const TVKRemoteConfig>& config) {
  if (!config) return;
  auto app = config->getAppConfig();
  // install needs a non-empty collectors list; onConfigChanged accepts an empty one.
  if (!app || !app->collectors() || app->collectors()->empty()) return;
  for (const auto& [key, service] : captureServices()) {
    if (!service) continue;
    auto type = service->captureType();
    if (!type) {
      TVKLogger::warn("[CaptureServiceManager] capture not responds to captureType");
      continue;
    }
    auto module = service->findModuleConfig(config);
    if (!module) {
      TVKLogger::warn("[CaptureServiceManager] capture '%s' not found module config by capture type: %s",
                      service->captureName().c_str(), type->c_str());
      continue;
    }
    TVKLogger::verbose("[CaptureServiceManager] start install '%s'", key.c_str());
    service->install(module);
    TVKLogger::verbose("[CaptureServiceManager] end install '%s'", key.c_str());
  }
}

void TVKCaptureServiceManager::uninstall() {
  auto opts = options();
  // This is not an unconditional uninstall. A service whose module and app are still enabled gets
  // onModuleConfigChanged() or install().
  onConfigChanged(opts ? opts->remoteConfig() : nullptr);
}

void TVKCaptureServiceManager::onConfigChanged(const std::shared_ptr<const TVKRemoteConfig>& config) {
  if (!config) return;
  auto app = config->getAppConfig();
  if (!app || !app->collectors()) return;
  for (const auto& [key, service] : captureServices()) {
    if (!service || !service->captureType()) continue;
    auto module = service->findModuleConfig(config);
    if (!module) {
      // The service has no module config: an installed service is uninstalled with an invalid
      // module named after it.
      if (service->isInstalled()) service->uninstall(TVKModuleConfig::invalidModule(service->captureName()));
      continue;
    }
    // Both flags must be on. If either is off, uninstall() is called with the module even when the
    // service is not installed.
    if (module->enable() && app->isEnabled()) {
      if (service->isInstalled()) {
        TVKLogger::verbose("[CaptureServiceManager] <onConfigChanged> start onConfigChanged '%s'", key.c_str());
        service->onModuleConfigChanged(module);
      } else {
        TVKLogger::verbose("[CaptureServiceManager] <onConfigChanged> start install '%s'", key.c_str());
        service->install(module);
      }
    } else {
      TVKLogger::verbose("[CaptureServiceManager] <onConfigChanged> start uninstall '%s'", key.c_str());
      service->uninstall(module);
    }
  }
}
