// TVKCaptureBase is the base of every capture service: it owns a pipeline,
// has an install state, and installs and uninstalls itself from module
// configurations. An uninstall that finds the pipeline busy is deferred
// until the pipeline reports idle.
//
// Subclasses answer captureName() and captureType(), make their pipeline in
// their static captureService(options, otel) factory, and put their hook
// work in onInstall() / onUninstall().
//
// Thread safety: install() and uninstall() may run on any thread (the main
// thread, the thread that stops the agent, the configuration pull thread);
// the status is atomic and the deferred module configuration is guarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/foundation/mutex.h"
#include "capture/base/TVKCapturePipelineBase.h"
#include "capture/base/TVKCaptureProtocols.h"
#include "core/config/TVKConfigProtocol.h"
#include "core/utils/TVKTypes.h"

class TVKModuleConfig;

class TVKCaptureBase : public TVKConfigProtocol, public std::enable_shared_from_this<TVKCaptureBase> {
 public:
  ~TVKCaptureBase() override = default;

  virtual std::string captureName() const = 0;
  virtual TVKOptionalString captureType() const { return std::nullopt; }

  void install(const std::shared_ptr<const TVKModuleConfig>& module);
  void uninstall(const std::shared_ptr<const TVKModuleConfig>& module);
  virtual void onInstall(const std::shared_ptr<const TVKModuleConfig>& module) { (void)module; }
  virtual void onUninstall(const std::shared_ptr<const TVKModuleConfig>& module) { (void)module; }
  void onPipelineStateChanged(unsigned state);

  // This service's module configuration in `config`: the collector named by
  // captureType(), else the one named by captureName(); null when neither is
  // listed (or `config` has no application document or no collectors).
  std::shared_ptr<const TVKModuleConfig> findModuleConfig(const std::shared_ptr<const TVKRemoteConfig>& config) const;

  bool isInstalled() const { return status_.load() == TVK_INSTALLED; }
  bool isUninstalled() const { return status_.load() == TVK_UNINSTALLED; }
  int64_t status() const { return status_.load(); }
  // Installed and the agent enabled.
  bool enabled() const;

  void onConfigChanged(const std::shared_ptr<const TVKRemoteConfig>&) override {}
  void onModuleConfigChanged(const std::shared_ptr<const TVKModuleConfig>& module) override;

  void setFeatureStatusForTest(int64_t status) { status_.store(status); }

  const std::shared_ptr<TVKOptions>& options() const { return options_; }
  const std::shared_ptr<TVKTelemetry>& otel() const { return otel_; }
  const std::shared_ptr<TVKCapturePipelineBase>& pipeline() const { return pipeline_; }

 protected:
  TVKCaptureBase(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel,
                 std::shared_ptr<TVKCapturePipelineBase> pipeline);

 private:
  // Registers for the pipeline's state notices, once (at the first install).
  void ListenToPipeline();

  // Constant after construction.
  const std::shared_ptr<TVKOptions> options_;
  const std::shared_ptr<TVKTelemetry> otel_;
  const std::shared_ptr<TVKCapturePipelineBase> pipeline_;

  std::atomic<int64_t> status_{TVK_UNINSTALLED};
  std::atomic<bool> listening_{false};
  plat::Mutex mu_;
  // The module configuration of an uninstall deferred while busy; used when
  // the current configuration no longer lists the module.
  std::shared_ptr<const TVKModuleConfig> pendingUninstallModule_ GUARDED_BY(mu_);
};
