// The facade: the start-up sequence that wires the agent together, stop,
// the host's context setters and the relays of custom reports.
//
// Process-wide state: the options, the hub, the capture-service registry and
// the facade's listener are made once, on first use, and never freed. The
// custom reports reach their services through that registry. The started
// and stopped flags are atomic: start runs on the main thread, stop may run
// on the configuration pull thread.
#include "tarvo/TarvoRUMSDK.h"

#include <atomic>
#include <map>
#include <mutex>

#include "Platform/foundation/deferred_thread.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/path.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/system/bundle.h"
#include "capture/action/TVKCaptureActionService.h"
#include "capture/custom/TVKCaptureCustomServices.h"
#include "capture/network/TVKCaptureResourcePipeline.h"
#include "capture/view/TVKCaptureViewService.h"
#include "capture/manager/TVKCaptureRegistry.h"
#include "capture/manager/TVKCaptureServiceManager.h"
#include "core/bridge/VynProducer.h"
#include "core/config/TVKConfigManager.h"
#include "core/config/TVKRemoteConfig.h"
#include "core/config/TVKVynConfig.h"
#include "core/device/TVKDeviceHelper.h"
#include "core/device/TVKNetworkHelper.h"
#include "core/event/TVKCommonAttributes.h"
#include "core/event/TVKTelemetry.h"
#include "core/images/TVKBinaryImageCache.h"
#include "core/images/tarvo_dl.h"
#include "core/options/TVKOptions.h"
#include "core/session/TVKSessionManager.h"
#include "core/utils/NSProcessInfo+TVK.h"
#include "core/utils/TVKLogger.h"
#include "facade/TarvoRUMSDKInternal.h"
#include "monitor/crash/TVKCapturePerformanceService.h"

namespace {

class TarvoRUMSDKListener : public TVKConfigProtocol {
 public:
  void onConfigChanged(const std::shared_ptr<const TVKRemoteConfig>& config) override;
};

struct FacadeState {
  FacadeState()
      : options(TVKOptions::shared()),
        telemetry(TVKTelemetry::telemetry()),
        registry(std::make_shared<TVKCaptureRegistry>()),
        instance(std::make_shared<TarvoRUMSDKListener>()) {
    VynProducerEnsureLoaded();
    telemetry->setProducerFactory(VynProducer::factory());
    TVKCaptureRegistry::setMonitorServiceFactory(TVKCaptureRegistry::MonitorRow::kLongTask,
                                                 &TVKCaptureLongTaskService::captureService);
    TVKCaptureRegistry::setMonitorServiceFactory(TVKCaptureRegistry::MonitorRow::kCrash,
                                                 &TVKCaptureCrashService::captureService);
  }

  std::shared_ptr<TVKOptions> options;
  std::shared_ptr<TVKTelemetry> telemetry;
  std::shared_ptr<TVKCaptureRegistry> registry;
  std::shared_ptr<TarvoRUMSDKListener> instance;
  // The custom services, found in the registry once at start, before
  // `started` is set (every relay checks it first).
  std::shared_ptr<TVKCaptureCustomEventService> custom_event;
  std::shared_ptr<TVKCaptureCustomLogService> custom_log;
  std::shared_ptr<TVKCaptureCustomMetricService> custom_metric;
  std::atomic<bool> started{false};  // g_tvkrum_started
  std::atomic<bool> stopped{false};  // g_tvkrum_stoped
  // The upload address the hub's producer was made for: a later start with
  // the same address keeps that producer instead of making another.
  plat::Mutex mu;
  std::optional<std::string> producer_address GUARDED_BY(mu);
};

FacadeState& State() {
  static plat::NoDestructor<FacadeState> state;
  return *state;
}

bool Empty(const TarvoRUMSDK::OptionalString& s) { return !s || s->empty(); }

bool Guard(const char* operation) {
  if (TarvoRUMSDK::isSDKActive()) return true;
  TVKLogger::error("[RUM] <%s> SDK is not started or has been stopped", operation);
  return false;
}

// The device facts and the network type that every event carries.
void PublishDeviceAndNetwork() {
  const std::string device_id = TVKDeviceHelper::deviceId();
  const std::string model = TVKDeviceHelper::modelIdentifier();
  const std::string model_name = TVKDeviceHelper::modelName();
  const std::string resolution = TVKDeviceHelper::screenResolution();
  const TVKNetworkState network = TVKNetworkHelper::shared().networkState();
  TVKCommonAttributeStore::shared().update([&](TVKCommonAttributes& a) {
    a.deviceId = device_id;
    a.modelIdentifier = model;
    a.modelName = model_name;
    a.screenResolution = resolution;
    a.networkType = network.type();
    a.localIp = TVKNetworkHelper::shared().getLocalIp();
  });
}

void WatchNetwork() {
  auto& helper = TVKNetworkHelper::shared();
  helper.addNetworkStateChanged(
      [](const TVKNetworkState& state) {
        TVKCommonAttributeStore::shared().update([&](TVKCommonAttributes& a) { a.networkType = state.type(); });
      },
      "TarvoRUMSDK.commonAttributes");
  helper.startMonitor();
}

void SetLocalIp(const std::string& ip) {
  TVKNetworkHelper::shared().setLocalIp(ip);
  TVKCommonAttributeStore::shared().update([&](TVKCommonAttributes& a) { a.localIp = ip; });
}

// The file of the image that holds the facade's code.
std::string AgentExecutablePath() {
  Dl_info info;
  if (tarvo_dl_dladdr(reinterpret_cast<uintptr_t>(&AgentExecutablePath), &info) && info.dli_fname)
    return info.dli_fname;
  return std::string();
}

void AddIncludeFrameworks(TVKOptions& options) {
  auto images = TVKBinaryImageCache::shared().getAppRelatedImages();
  const std::string app_path = plat::MainExecutablePath();
  const std::string agent_path = AgentExecutablePath();
  const std::string agent_name = std::string(plat::LastPathComponent(agent_path));
  if (images) {
    for (const auto& image : *images) {
      if (image.name.empty()) continue;
      const std::string name = std::string(plat::LastPathComponent(image.name));
      if (name != agent_name) {
        options.addIncludeFramework(name);
      } else if (app_path == agent_path) {
        options.addIncludeFramework(name);
      } else {
        TVKLogger::info("[RUM] <start> skipping sdk's own executable: %s", image.name.c_str());
      }
    }
  }
  TVKLogger::info("[RUM] <start> found %lu app-related images", static_cast<unsigned long>(images ? images->size() : 0));
  if (options.includeFrameworks().empty()) options.addIncludeFramework(plat::MainBundleValue("CFBundleExecutable"));
}

void TarvoRUMSDKListener::onConfigChanged(const std::shared_ptr<const TVKRemoteConfig>& config) {
  auto app = config ? config->getAppConfig() : nullptr;
  State().options->setEnable(app && app->isEnabled());
  if (!State().options->isEnabled()) TarvoRUMSDK::stop();
}

}  // namespace

bool TarvoRUMSDK::start(const OptionalString& endpoint, const OptionalString& workspace,
                        const OptionalString& serviceId) {
  TVKLogger::info("[RUM] <start> TarvoRUM is starting to initialize...");
  FacadeState& s = State();
  if (s.started.load() || s.stopped.load()) {
    TVKLogger::error("[RUM] <start> has already been initialized or stopped");
    return false;
  }
  if (!plat::IsMainThread()) {
    TVKLogger::error("[RUM] <start> must be started on the main thread");
    return false;
  }
  if (NSProcessInfoTVK::isSwiftUIPreview()) {
    TVKLogger::error("[RUM] <start> cannot be initialized on SwiftUI Previews");
    return false;
  }
  if (Empty(endpoint)) {
    TVKLogger::error("[RUM] <start> endpoint must not be nil or empty");
    return false;
  }
  if (Empty(workspace)) {
    TVKLogger::error("[RUM] <start> workspace must not be nil or empty");
    return false;
  }
  if (Empty(serviceId)) {
    TVKLogger::error("[RUM] <start> serviceId must not be nil or empty");
    return false;
  }

  // The agent's threads asked for from here on start once start answers
  // (see DeferredThreadHold): started now, they would compete with this
  // thread for the cores, the loader and the allocator, and the crash
  // reporter would have to signal each running one for its alternate
  // stack instead of giving it one as it is made.
  plat::DeferredThreadHold hold_threads;

  // The settings: endpoint, workspace and service id; the device and
  // network facts every event carries.
  TVKOptions& options = *s.options;
  options.setEndpoint(endpoint);
  if (!options.endpoint()) {
    TVKLogger::error("[RUM] <start> endpoint has no host: %s", endpoint->c_str());
    return false;
  }
  options.setWorkspace(workspace);
  options.setServiceId(serviceId);
  PublishDeviceAndNetwork();

  // The upload bridge and the tracer, made again only when the upload
  // address changed since an earlier attempt.
  const std::optional<std::string> address = options.getUploadAddress();
  {
    plat::MutexLock lock(s.mu);
    if (!s.producer_address || s.producer_address != address) {
      s.telemetry->initTelemetry(address);
      s.producer_address = address;
    }
  }
  s.telemetry->setAgentStopped(false);

  // The remote configuration: the cached or default one now, pulls after.
  TVKConfigManagerSettings settings;
  settings.endpoint = *options.endpoint();
  settings.workspace = *workspace;
  settings.serviceId = *serviceId;
  settings.deviceId = TVKDeviceHelper::deviceId();
  std::weak_ptr<TVKOptions> weak_options = s.options;
  settings.isEnabled = [weak_options] {
    auto o = weak_options.lock();
    return o && o->isEnabled();
  };
  settings.setRemoteConfig = [weak_options](std::shared_ptr<const TVKRemoteConfig> config) {
    if (auto o = weak_options.lock()) o->setRemoteConfig(std::move(config));
  };
  settings.setLocalIp = SetLocalIp;
  TVKConfigManager& config_manager = TVKConfigManager::shared();
  config_manager.initManager(std::move(settings));
  std::shared_ptr<const TVKRemoteConfig> config = config_manager.start();

  // Without an application document there is nothing to switch on.
  if (!config || !config->getAppConfig()) {
    TVKLogger::error("[RUM] <start> remote config is nil, stop sdk");
    return false;
  }
  // The configuration decides whether the agent is enabled.
  options.setRemoteConfig(config);
  options.setEnable(config->getAppConfig()->isEnabled());
  // Disabled: stop here, but keep pulling, so a later configuration can
  // enable the agent at the next start.
  if (!options.isEnabled()) {
    TVKLogger::info("[RUM] <start> sdk is disabled, stop sdk");
    TVKLogger::debug("[RUM] <start> always should update the config to get the latest config");
    config_manager.updateConfig();
    return false;
  }

  // Sessions: the first one starts now; network changes are watched.
  TVKSessionManager& sessions = TVKSessionManager::shared();
  sessions.initWithOptions(s.options, s.telemetry);
  sessions.start();
  sessions.startSession();
  WatchNetwork();

  // The loaded images: the cache starts, and the names of the images that
  // belong to the application become the included frameworks.
  TVKBinaryImageCache::shared().start();
  AddIncludeFrameworks(options);

  // The capture services, installed from the configuration; the capture
  // manager listens to configuration changes first, the facade second.
  s.registry->addCaptureServiceAutomatic(s.options, s.telemetry);
  s.custom_event = s.registry->captureService<TVKCaptureCustomEventService>(kTVKCaptureCustomEventName);
  s.custom_log = s.registry->captureService<TVKCaptureCustomLogService>(kTVKCaptureCustomLogName);
  s.custom_metric = s.registry->captureService<TVKCaptureCustomMetricService>(kTVKCaptureCustomMetricName);
  auto capture_manager = TVKCaptureServiceManager::shared();
  capture_manager->initWithOptions(s.options, s.registry);
  config_manager.registerConfigChanged(capture_manager);
  capture_manager->install();
  config_manager.registerConfigChanged(s.instance);

  // Started: the relays to the custom services are open from here.
  s.started.store(true);
  TVKLogger::info("[RUM] <start> Tarvo RUM init success");
  return options.isEnabled();
}

bool TarvoRUMSDK::isSDKActive() { return State().started.load(); }
bool TarvoRUMSDK::isStarted() { return State().started.load(); }

bool TarvoRUMSDK::stop() {
  FacadeState& s = State();
  if (s.stopped.load()) {
    TVKLogger::info("[RUM] <start> stop has already been stoped");
    return false;
  }
  // A stop before any successful start would keep every later start from
  // running: it answers NO and changes nothing.
  if (!s.started.load()) {
    TVKLogger::warn("[RUM] <stop> SDK is not started, nothing to stop");
    return false;
  }
  if (s.stopped.exchange(true)) {
    TVKLogger::info("[RUM] <start> stop has already been stoped");
    return false;
  }
  TVKSessionManager::shared().stop();
  TVKCaptureServiceManager::shared()->uninstall();
  s.started.store(false);
  // Services whose module stays enabled stay installed; nothing recorded
  // after the host stopped the agent is uploaded.
  s.telemetry->setAgentStopped(true);
  return true;
}

void TarvoRUMSDK::setCustomEvent(const OptionalString& name, const OptionalString& type, const OptionalString& group,
                                 const OptionalString& snapshots, double value, const plat::Value& info) {
  if (!Guard("setCustomEvent")) return;
  if (const auto& service = State().custom_event)
    service->setCustomEvent(name, type, group, snapshots, value, info);
}

void TarvoRUMSDK::setCustomLog(const OptionalString& content, const OptionalString& name, const OptionalString& type,
                               const OptionalString& snapshots, const OptionalString& level, const plat::Value& info) {
  if (!Guard("setCustomLog")) return;
  if (const auto& service = State().custom_log)
    service->setCustomLog(content, name, type, snapshots, level, info);
}

void TarvoRUMSDK::reportCustomException(const OptionalString& name, const OptionalString& causeBy,
                                        const OptionalString& errorDump) {
  if (!Guard("reportCustomException")) return;
  TVKCaptureCrashService::reportCustomException(name, causeBy, errorDump, std::nullopt);
}

void TarvoRUMSDK::flutterReportException(const OptionalString& name, const OptionalString& causeBy,
                                         const OptionalString& errorDump) {
  if (!Guard("flutterReportException")) return;
  TVKCaptureCrashService::reportCustomException(name, causeBy, errorDump, std::string("flutter"));
}

void TarvoRUMSDK::flutterReportCustomException(const OptionalString& name, const OptionalString& causeBy,
                                               const OptionalString& errorDump) {
  if (!Guard("flutterReportCustomException")) return;
  reportCustomException(name, causeBy, errorDump);
}

void TarvoRUMSDK::setCustomMetric(const OptionalString& name, int32_t value, const OptionalString& snapshots) {
  if (!Guard("setCustomMetric")) return;
  if (const auto& service = State().custom_metric)
    service->setCustomMetric(name, value, snapshots);
}

void TarvoRUMSDK::flutterReportView(const OptionalString& viewId, int64_t loadTime, bool enter,
                                    const OptionalString& name, const OptionalString& method) {
  if (!Guard("flutterReportView")) return;
  TVKCaptureViewService::flutterReportViewShared(viewId, loadTime, enter, name, method);
}

void TarvoRUMSDK::flutterReportAction(const OptionalString& type, const OptionalString& name,
                                      const OptionalString& info) {
  if (!Guard("flutterReportAction")) return;
  TVKCaptureActionPipeline::flutterReportAction(type, name, info);
}

namespace {
// The text entries of a header object; nullopt for anything but an object.
std::optional<std::map<std::string, std::string>> HeaderMap(const plat::Value& headers) {
  if (!headers.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers.object()) {
    if (value.is_string()) out.emplace(name, value.str());
  }
  return out;
}
}  // namespace

void TarvoRUMSDK::flutterReportResource(const OptionalString& url, const OptionalString& method, int64_t connectTime,
                                        int64_t responseTime, const OptionalString& type, int64_t responseDataSize,
                                        int64_t errorCode, const OptionalString& errorMessage,
                                        const plat::Value& requestHeaders, const plat::Value& responseHeaders) {
  if (!Guard("flutterReportResource")) return;
  TVKCaptureResourcePipeline::flutterReportResource(url, method, connectTime, responseTime, type, responseDataSize,
                                                    errorCode, errorMessage, HeaderMap(requestHeaders),
                                                    HeaderMap(responseHeaders));
}

void TarvoRUMSDK::addExtraInfo(const plat::Value& info) {
  if (!info.is_null()) State().telemetry->addExtraInfo(info);
}
void TarvoRUMSDK::setExtraInfo(const plat::Value& info) {
  if (!info.is_null()) State().telemetry->setExtraInfo(info);
}
void TarvoRUMSDK::addUserExtraInfo(const plat::Value& info) {
  if (!info.is_null()) State().telemetry->addUserExtraInfo(info);
}
void TarvoRUMSDK::setUserExtraInfo(const plat::Value& info) {
  if (!info.is_null()) State().telemetry->setUserExtraInfo(info);
}

void TarvoRUMSDK::setUserName(const OptionalString& userName) {
  if (Empty(userName)) {
    TVKLogger::info("[RUM] <setUserName> user name should not be nil or empty");
    return;
  }
  State().options->setUserName(userName);
}

void TarvoRUMSDK::setUserId(const OptionalString& userId) {
  if (Empty(userId)) {
    TVKLogger::info("[RUM] <setUserId> user id should not be nil or empty");
    return;
  }
  State().options->setUserId(userId);
}

void TarvoRUMSDK::setDeviceId(const OptionalString& deviceId) {
  if (State().started.load()) {
    TVKLogger::info("[RUM] <setDeviceId> setDeviceId should be called before `start` is invoked.");
    return;
  }
  TVKDeviceHelper::setDeviceId(deviceId);
}

std::string TarvoRUMSDK::deviceId() { return TVKDeviceHelper::deviceId(); }

namespace {
// The setters that act only before start.
void SetBeforeStart(const char* op, const char* what, const TarvoRUMSDK::OptionalString& value,
                    void (TVKOptions::*setter)(const TVKOptionalString&)) {
  if (State().started.load()) {
    TVKLogger::info("[RUM] <%s> %s should be called before `start` is invoked.", op, op);
    return;
  }
  if (Empty(value)) {
    TVKLogger::info("[RUM] <%s> %s should not be nil or empty", op, what);
    return;
  }
  ((*State().options).*setter)(value);
}
}  // namespace

void TarvoRUMSDK::setEnvironment(const OptionalString& environment) {
  SetBeforeStart("setEnvironment", "environment", environment, &TVKOptions::setEnv);
}
void TarvoRUMSDK::setAppName(const OptionalString& appName) {
  SetBeforeStart("setAppName", "app name", appName, &TVKOptions::setAppName);
}
void TarvoRUMSDK::setAppVersion(const OptionalString& appVersion) {
  SetBeforeStart("setAppVersion", "app version", appVersion, &TVKOptions::setAppVersion);
}
void TarvoRUMSDK::setChannel(const OptionalString& channel) {
  SetBeforeStart("setChannel", "channel", channel, &TVKOptions::setChannel);
}

plat::Value TarvoRUMSDK::getNetworkTraceConfig() {
  if (!Guard("getNetworkTraceConfig")) return plat::Value::MakeObject();
  return TVKConfigManager::shared().getNetworkTraceConfig().value_or(plat::Value::MakeObject());
}

std::shared_ptr<TVKConfigProtocol> TarvoRUMSDKListenerForTesting() { return State().instance; }
