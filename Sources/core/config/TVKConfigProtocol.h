// TVKConfigProtocol is what a listener of configuration changes implements
// (the capture service manager and the facade). TVKConfigManager calls
// onConfigChanged() on the configuration pull thread, in registration
// order, while it holds its listener lock; a listener must not block for
// long there.
//
// onModuleConfigChanged() is the optional per-module form a capture service
// answers; the default does nothing.
#pragma once

#include <memory>

class TVKModuleConfig;
class TVKRemoteConfig;

class TVKConfigProtocol {
 public:
  virtual ~TVKConfigProtocol() = default;
  virtual void onConfigChanged(const std::shared_ptr<const TVKRemoteConfig>& config) = 0;
  virtual void onModuleConfigChanged(const std::shared_ptr<const TVKModuleConfig>& module) { (void)module; }
};
