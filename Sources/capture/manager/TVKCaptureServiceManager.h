// TVKCaptureServiceManager installs the capture services of a registry
// (TVKCaptureRegistry) from the remote configuration at start, re-applies every delivered configuration
// change to each of them, and re-applies the current configuration when the
// agent stops.
//
// Thread safety: start runs on the main thread; configuration changes come
// on the configuration pull thread under the configuration manager's
// listener lock; uninstall() on the thread that stops the agent. The
// manager's own fields are guarded.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Platform/foundation/mutex.h"
#include "capture/manager/TVKCaptureRegistry.h"
#include "core/config/TVKConfigProtocol.h"

class TVKCaptureServiceManager : public TVKConfigProtocol {
 public:
  static std::shared_ptr<TVKCaptureServiceManager> shared();

  // Stores the options and the registry itself (not a copy of its map).
  void initWithOptions(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKCaptureRegistry> registry);
  void install();
  void install(const std::shared_ptr<const TVKRemoteConfig>& config);
  void uninstall();
  void onConfigChanged(const std::shared_ptr<const TVKRemoteConfig>& config) override;
  std::string captureName() const { return std::string(); }

  std::shared_ptr<TVKOptions> options() const;
  // The registry's services (empty before initWithOptions).
  TVKCaptureServiceMap captureServices() const;

 private:
  mutable plat::Mutex mu_;
  std::shared_ptr<TVKOptions> options_ GUARDED_BY(mu_);
  std::shared_ptr<TVKCaptureRegistry> registry_ GUARDED_BY(mu_);
};
