#include "capture/base/TVKCaptureBase.h"

#include "core/config/TVKModuleConfig.h"
#include "core/config/TVKRemoteConfig.h"
#include "core/config/TVKVynConfig.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKLogger.h"

namespace {

const char* StatusName(int64_t status) { return status == TVK_INSTALLED ? "TVK_INSTALLED" : "TVK_UNINSTALLED"; }

}  // namespace

TVKCaptureBase::TVKCaptureBase(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel,
                               std::shared_ptr<TVKCapturePipelineBase> pipeline)
    : options_(std::move(options)), otel_(std::move(otel)), pipeline_(std::move(pipeline)) {}

void TVKCaptureBase::ListenToPipeline() {
  if (!pipeline_ || listening_.exchange(true)) return;
  // The pipeline's idle notice comes from whatever thread ended the last
  // item, so the listener holds the service only weakly: a service released
  // meanwhile (the registry keeps its services for the process; tests do
  // release theirs) is never reached half destroyed.
  std::weak_ptr<TVKCaptureBase> weak = weak_from_this();
  if (weak.expired()) {
    // Not owned by a shared pointer: its owner keeps it for the pipeline's life.
    pipeline_->registerPipelineStateChanged([this](unsigned state) { onPipelineStateChanged(state); });
    return;
  }
  pipeline_->registerPipelineStateChanged([weak](unsigned state) {
    if (auto self = weak.lock()) self->onPipelineStateChanged(state);
  });
}

std::shared_ptr<const TVKModuleConfig> TVKCaptureBase::findModuleConfig(
    const std::shared_ptr<const TVKRemoteConfig>& config) const {
  if (!config) return nullptr;
  auto app = config->getAppConfig();
  if (!app || !app->collectors()) return nullptr;
  const auto& collectors = *app->collectors();
  if (auto type = captureType()) {
    auto it = collectors.find(*type);
    if (it != collectors.end()) return it->second;
  }
  auto it = collectors.find(captureName());
  return it == collectors.end() ? nullptr : it->second;
}

bool TVKCaptureBase::enabled() const {
  const int64_t status = status_.load();
  const bool global = options_ && options_->isEnabled();
  if (status == TVK_INSTALLED && global) return true;
  TVKLogger::debug("[capture] '%s' is %s. status: %s, global status: %s", captureName().c_str(), "Disabled",
                   StatusName(status), global ? "Enabled" : "Disabled");
  return false;
}

void TVKCaptureBase::install(const std::shared_ptr<const TVKModuleConfig>& module) {
  const std::string name = captureName();
  TVKLogger::verbose("[capture] start install '%s'", name.c_str());
  if (status_.load() != TVK_UNINSTALLED) {
    TVKLogger::warn("[capture] '%s' status is not TVK_UNINSTALLED, skip install", name.c_str());
    return;
  }
  if (!module) {
    TVKLogger::warn("[capture] '%s' module config is nil, skip install", name.c_str());
    return;
  }
  if (!module->enable()) {
    TVKLogger::debug("[capture] '%s' is disabled, skip install", name.c_str());
    return;
  }
  {
    plat::MutexLock lock(mu_);
    pendingUninstallModule_.reset();
  }
  // Only an installed service has an uninstall to finish when it is idle.
  ListenToPipeline();
  if (pipeline_) pipeline_->onInstalled();
  onInstall(module);
  status_.store(TVK_INSTALLED);
  TVKLogger::verbose("[capture] install '%s' end", name.c_str());
}

void TVKCaptureBase::uninstall(const std::shared_ptr<const TVKModuleConfig>& module) {
  const std::string name = captureName();
  TVKLogger::verbose("[capture] start uninstall '%s' ...", name.c_str());
  if (status_.load() != TVK_INSTALLED) {
    TVKLogger::warn("[capture] '%s' status is not TVK_INSTALLED", name.c_str());
    return;
  }
  status_.store(TVK_UNINSTALLED);
  bool busy = false;
  if (pipeline_) {
    // Remembered before the busy check: the last item may end on another
    // thread right after the check, and its idle notice needs the module.
    {
      plat::MutexLock lock(mu_);
      pendingUninstallModule_ = module;
    }
    pipeline_->onUninstall();
    busy = pipeline_->isProcessingData();
  }
  if (busy) {
    TVKLogger::verbose("[capture] <uninstall> '%s' pipeline still processing datas, waiting for finish", name.c_str());
    return;
  }
  {
    plat::MutexLock lock(mu_);
    pendingUninstallModule_.reset();
  }
  onUninstall(module);
  TVKLogger::verbose("[capture] uninstall '%s' end", name.c_str());
}

void TVKCaptureBase::onPipelineStateChanged(unsigned state) {
  // Busy and idle notices come with requests: the name is only made when a
  // line is written or the uninstall goes on.
  const bool verbose = TVKLogger::level() >= TVKLogger::kVerbose;
  if (state != TVK_PROCESS_IDLE) {
    if (verbose) {
      TVKLogger::verbose("[capture] <onPipelineStateChanged> '%s' state is not TVK_PROCESS_IDLE, skip",
                         captureName().c_str());
    }
    return;
  }
  if (enabled()) {
    if (verbose) {
      TVKLogger::verbose("[capture] <onPipelineStateChanged> '%s' capture service is running, skip",
                         captureName().c_str());
    }
    return;
  }
  const std::string name = captureName();
  std::shared_ptr<const TVKModuleConfig> remembered;
  {
    plat::MutexLock lock(mu_);
    remembered = std::move(pendingUninstallModule_);
  }
  auto module = findModuleConfig(options_ ? options_->remoteConfig() : nullptr);
  if (!module) module = remembered;
  if (!module) {
    TVKLogger::warn("[capture] <onPipelineStateChanged> '%s''s associated config module not found", name.c_str());
    return;
  }
  TVKLogger::verbose("[capture] <onPipelineStateChanged> '%s' pipeline is idle, now starting uninstall", name.c_str());
  onUninstall(module);
}

void TVKCaptureBase::onModuleConfigChanged(const std::shared_ptr<const TVKModuleConfig>& module) {
  if (pipeline_) pipeline_->onModuleConfigChanged(module);
}
