// Application-state capture records an "app.lifecycle" event of type
// "application" with the state "foreground" each time the application
// becomes active and "background" each time it resigns active.
// Network-state capture runs the shared reachability monitor while it is
// installed and logs each network change; it records no event. Both are
// switched by the collector "statechange".
//
// Thread safety: the application callbacks run on the main thread inside the
// lifecycle fan-out; network changes arrive on the monitor's serial queue;
// install and uninstall on any thread.
#pragma once

#include <memory>
#include <string>

#include "capture/base/TVKCaptureBase.h"
#include "capture/base/TVKCapturePipelineBase.h"
#include "core/device/TVKNetworkState.h"
#include "core/lifecycle/TVKAppLifeCycle.h"

class TVKCaptureAppStatePipeline : public TVKCapturePipelineBase, public TVKAppLifeCycleDelegate {
 public:
  using TVKCapturePipelineBase::TVKCapturePipelineBase;
  void onAppDidBecomeActive() override { onApplicationDidEnterForeground(); }
  void onAppWillResignActive() override { onApplicationDidEnterBackground(); }
  void onApplicationDidEnterForeground();
  void onApplicationDidEnterBackground();
  void recordAppStateChanged(const std::string& state);
};

class TVKCaptureAppStateService : public TVKCaptureBase {
 public:
  static std::shared_ptr<TVKCaptureBase> captureService(std::shared_ptr<TVKOptions> options,
                                                        std::shared_ptr<TVKTelemetry> otel);
  TVKCaptureAppStateService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);
  std::string captureName() const override { return "CaptureAppState"; }
  TVKOptionalString captureType() const override { return "statechange"; }
  void onInstall(const std::shared_ptr<const TVKModuleConfig>& module) override;
  void onUninstall(const std::shared_ptr<const TVKModuleConfig>& module) override;
};

class TVKCaptureNetStatePipeline : public TVKCapturePipelineBase {
 public:
  using TVKCapturePipelineBase::TVKCapturePipelineBase;
  void networkStateChanged(const TVKNetworkState& state);
};

class TVKCaptureNetStateService : public TVKCaptureBase {
 public:
  static std::shared_ptr<TVKCaptureBase> captureService(std::shared_ptr<TVKOptions> options,
                                                        std::shared_ptr<TVKTelemetry> otel);
  TVKCaptureNetStateService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);
  std::string captureName() const override { return "CaptureNetState"; }
  TVKOptionalString captureType() const override { return "statechange"; }
  void onInstall(const std::shared_ptr<const TVKModuleConfig>& module) override;
  void onUninstall(const std::shared_ptr<const TVKModuleConfig>& module) override;
};
