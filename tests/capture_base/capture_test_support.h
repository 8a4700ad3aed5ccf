// Shared fixtures of the capture framework tests: a fake service that
// records its install work, a pipeline that records module changes, a log
// capture, and remote configurations built from JSON.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/foundation/value.h"
#include "capture/base/TVKCaptureBase.h"
#include "capture/base/TVKCapturePipelineBase.h"
#include "core/config/TVKModuleConfig.h"
#include "core/config/TVKRemoteConfig.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKLogger.h"
#include "tests/support/log_capture.h"

namespace tvk_capture_test {

using tarvo_test::LogCapture;

// Sets the logger to every level for the life of the object.
struct VerboseLogging {
  VerboseLogging() { TVKLogger::setLevel(TVKLogger::kVerbose | TVKLogger::kDebug | TVKLogger::kInfo | TVKLogger::kWarn); }
  ~VerboseLogging() { TVKLogger::setLevel(2); }
};

// A pipeline that keeps the module configurations it is told about.
class RecordingPipeline : public TVKCapturePipelineBase {
 public:
  using TVKCapturePipelineBase::TVKCapturePipelineBase;
  void onModuleConfigChanged(const std::shared_ptr<const TVKModuleConfig>& module) override {
    std::lock_guard<std::mutex> lock(mu_);
    changes_.push_back(module);
  }
  std::vector<std::shared_ptr<const TVKModuleConfig>> changes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return changes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const TVKModuleConfig>> changes_;
};

// A capture service whose install and removal work is recorded.
class FakeService : public TVKCaptureBase {
 public:
  struct Options {
    std::string name;
    std::optional<std::string> type;
    bool with_pipeline = true;
  };

  static std::shared_ptr<FakeService> Make(std::shared_ptr<TVKOptions> options, Options o) {
    std::shared_ptr<TVKCapturePipelineBase> pipeline;
    if (o.with_pipeline) pipeline = std::make_shared<RecordingPipeline>(options, nullptr);
    return std::make_shared<FakeService>(std::move(options), std::move(pipeline), std::move(o));
  }

  FakeService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKCapturePipelineBase> pipeline, Options o)
      : TVKCaptureBase(std::move(options), nullptr, std::move(pipeline)), o_(std::move(o)) {}

  std::string captureName() const override { return o_.name; }
  std::optional<std::string> captureType() const override { return o_.type; }

  void onInstall(const std::shared_ptr<const TVKModuleConfig>& module) override {
    std::lock_guard<std::mutex> lock(mu_);
    installs_.push_back(module);
  }
  void onUninstall(const std::shared_ptr<const TVKModuleConfig>& module) override {
    std::lock_guard<std::mutex> lock(mu_);
    uninstalls_.push_back(module);
  }

  std::vector<std::shared_ptr<const TVKModuleConfig>> installs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return installs_;
  }
  std::vector<std::shared_ptr<const TVKModuleConfig>> uninstalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return uninstalls_;
  }
  std::vector<std::shared_ptr<const TVKModuleConfig>> moduleChanges() const {
    auto p = std::dynamic_pointer_cast<RecordingPipeline>(pipeline());
    return p ? p->changes() : std::vector<std::shared_ptr<const TVKModuleConfig>>{};
  }

 private:
  const Options o_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const TVKModuleConfig>> installs_;
  std::vector<std::shared_ptr<const TVKModuleConfig>> uninstalls_;
};

inline std::shared_ptr<const TVKModuleConfig> Module(const std::string& name, bool enable) {
  return TVKModuleConfig::moduleWithVynConfig(plat::Value::MakeObject({{"name", name}, {"enable", enable}}));
}

// A remote configuration whose application document is `app_json`.
inline std::shared_ptr<const TVKRemoteConfig> ConfigFromJson(const std::string& app_json) {
  std::optional<plat::Value> dict = plat::Value::ParseJson(app_json);
  EXPECT_TRUE(dict.has_value()) << app_json;
  if (!dict) return nullptr;
  return TVKRemoteConfig::config(&*dict);
}

// The module the configuration lists under `collector`, or nullptr.
inline std::shared_ptr<const TVKModuleConfig> ModuleIn(const std::shared_ptr<const TVKRemoteConfig>& config,
                                                       const std::string& collector) {
  if (!config || !config->getAppConfig() || !config->getAppConfig()->collectors()) return nullptr;
  const auto& c = *config->getAppConfig()->collectors();
  auto it = c.find(collector);
  return it == c.end() ? nullptr : it->second;
}

}  // namespace tvk_capture_test
