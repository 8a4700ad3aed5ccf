/*
 * Connects the native configuration client to the agent. initVynConfig fills the client's options
 * and hands it tvk_config_http_function, tvk_config_changed_function and the manager itself as
 * user data. Both start() and the changed callback turn a package into a TVKRemoteConfig through
 * loadFromVynConfig and publish it with ToPublished, which stores it under mu_ and then calls the
 * settings' publisher. The changed callback then also notifies listeners. Settings, the init flag
 * and the published configuration share mu_, while listeners have their own recursive lock.
 * Requests block on one lazily made, process-wide session.
 */
#include "core/config/TVKConfigManager.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "Platform/foundation/no_destructor.h"
#include "Platform/net/url.h"
#include "Platform/net/url_request.h"
#include "Platform/net/url_session.h"
#include "Platform/net/url_session_configuration.h"
#include "Platform/runtime/class.h"
#include "Platform/runtime/message.h"
#include "Platform/system/file.h"
#include "Platform/system/resources.h"
#include "core/event/TVKClock.h"
#include "core/utils/NSString+TVK.h"
#include "core/utils/TVKFileSystem.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

namespace {

// The URL session of configuration requests: made once, lives for the
// process (its transfer thread serves every pull).
plat::Mutex& SessionMutex() {
  // NoDestructor keeps the mutex usable during static destruction, so a pull still running at exit
  // can lock it.
  static plat::NoDestructor<plat::Mutex> mu;
  return *mu;
}
// Heap-allocated and never deleted, so the session also outlives static destruction; it stays null
// until the first request.
std::shared_ptr<plat::URLSession>* g_session GUARDED_BY(SessionMutex()) = nullptr;

// The session is made under the lock, so concurrent first pulls share one session. The shared
// pointer returned keeps the session alive for the length of a request.
std::shared_ptr<plat::URLSession> ConfigSession() {
  plat::MutexLock lock(SessionMutex());
  if (g_session == nullptr) {
    plat::URLSessionConfiguration config = plat::URLSessionConfiguration::ephemeralSessionConfiguration();
    config.timeoutIntervalForRequest = TVK_CONFIG_REQUEST_TIMEOUT;
    g_session = new std::shared_ptr<plat::URLSession>(plat::URLSession::sessionWithConfiguration(config));
  }
  return *g_session;
}

// Copies the terminating NUL too, so "unsupported URL" (15 characters) takes 16 bytes. It answers
// null when malloc fails, so error_message may stay null.
char* HeapCopy(const std::string& text) {
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

TVKConfigManager& TVKConfigManager::shared() {
  static plat::NoDestructor<TVKConfigManager> instance;
  return *instance;
}

void TVKConfigManager::initManager(TVKConfigManagerSettings settings) {
  bool first = false;
  {
    plat::MutexLock lock(mu_);
    settings_ = settings;
    // The flag is read and set in one locked step, so of two racing calls only one sees false and
    // runs the setup. That setup runs after the lock is released.
    first = !vyn_initialized_;
    vyn_initialized_ = true;
  }
  if (first) initVynConfig(settings);
}

void TVKConfigManager::initVynConfig(const TVKConfigManagerSettings& settings) {
  // The session (and with it the URL layer's set-up) is made by the first
  // request, on the pull thread, not here on the caller's (the host's start).
  vyn_config_options_s* options = vyn_config_options_new();
  if (options == nullptr) {
    TVKLogger::error("[ConfigManager] <initVynConfig> cannot make the configuration client options");
    return;
  }
  vyn_config_options_set_endpoint(options, settings.endpoint.c_str());
  vyn_config_options_set_workspace(options, settings.workspace.c_str());
  vyn_config_options_set_service(options, settings.serviceId.c_str());
  vyn_config_options_set_agent_type(options, TVK_CONFIG_AGENT_TYPE);
  // An unset device id passes null as the instance id.
  vyn_config_options_set_instance_id(options, settings.deviceId ? settings.deviceId->c_str() : nullptr);
  // A cacheDirectory given in the settings is used as it stands; only the derived default is
  // checked for being a folder.
  TVKOptionalString cache_dir = settings.cacheDirectory.empty()
                                             ? TVKFileSystem::cacheDirectoryURL(settings.serviceId)
                                             : TVKOptionalString(settings.cacheDirectory);
  // The folder may have been named but not made (a file in the way).
  if (cache_dir && settings.cacheDirectory.empty() && !plat::file::IsFolder(*cache_dir)) cache_dir.reset();
  if (!cache_dir) {
    // Without a usable agent folder the client would otherwise cache
    // relative to the host's working folder.
    TVKLogger::warn("[ConfigManager] <initVynConfig> no usable folder for the configuration cache; "
                    "running without it");
  }
  // With no usable folder the storage path is the empty string.
  vyn_config_options_set_storage_path(options, cache_dir ? cache_dir->c_str() : "");
  // The count 2 must match the array; loadFromVynConfig asks for the same two types.
  const char* types[] = {TVK_CONFIG_APP, TVK_CONFIG_WEB};
  vyn_config_options_set_config_type(options, types, 2);
  vyn_config_options_set_http_function(options, &tvk_config_http_function);
  // The changed callback casts this pointer back. It stays valid because shared() never destroys
  // the instance.
  vyn_config_options_set_user_params(options, this);
  vyn_config_register_config_changed(options, &tvk_config_changed_function);
  // A failure is logged by the client; an uninstalled client only means no
  // pulls (start then answers the default configuration).
  if (vyn_config_init(options) != 0) vyn_config_options_free(options);
}

// Even a configuration taken from the default resource is published. nullptr is answered without
// publishing anything.
std::shared_ptr<const TVKRemoteConfig> TVKConfigManager::start() {
  vyn_config_start();
  std::shared_ptr<TVKRemoteConfig> config = loadFromVynConfig();
  if (!config) config = loadDefault();
  if (!config) return nullptr;
  return ToPublished(std::move(config));
}

void TVKConfigManager::updateConfig() { vyn_config_request_now(); }

void TVKConfigManager::registerConfigChanged(std::shared_ptr<TVKConfigProtocol> listener) {
  if (!listener) {
    TVKLogger::warn("[ConfigManager] <registerConfigChanged> protocol should not be nil");
    return;
  }
  plat::RecursiveMutexLock lock(listener_mu_);
  capture_protocols_.push_back(std::move(listener));
}

void TVKConfigManager::removeConfigChanged(const std::shared_ptr<TVKConfigProtocol>& listener) {
  if (!listener) return;
  plat::RecursiveMutexLock lock(listener_mu_);
  // Erase-remove drops every entry holding the same object, so duplicates all go. An absent
  // listener changes nothing.
  capture_protocols_.erase(std::remove(capture_protocols_.begin(), capture_protocols_.end(), listener),
                           capture_protocols_.end());
}

void TVKConfigManager::notifyConfigChanged(const std::shared_ptr<const TVKRemoteConfig>& config) {
  // The switch is copied under mu_ and called after the lock is released, so outside code never
  // runs while mu_ is held.
  std::function<bool()> is_enabled;
  {
    plat::MutexLock lock(mu_);
    is_enabled = settings_.isEnabled;
  }
  // An unset switch counts as enabled. Only an answer of false skips both the listeners and the
  // plugin.
  if (is_enabled && !is_enabled()) return;
  {
    plat::RecursiveMutexLock lock(listener_mu_);
    // Walking the member vector itself would be invalidated if a listener's push_back ran during
    // the loop, which the recursive lock allows.
    const std::vector<std::shared_ptr<TVKConfigProtocol>> listeners = capture_protocols_;
    for (const auto& listener : listeners) listener->onConfigChanged(config);
  }
  // The view comes from remoteConfig(), the published configuration, and not from the argument.
  // After ToPublished the two are the same unless another publish came in between.
  std::optional<plat::Value> view = getNetworkTraceConfig();
  if (!view) return;
  // The plugin class is looked up by name at run time. The selector check ensures a message is
  // sent only when the class implements it.
  plat::Class* plugin = plat::LookUpClass("TarvoRUMFlutterPlugin");
  if (plugin != nullptr && plat::RespondsToSelector(plugin, "setNetworkTraceConfig:")) {
    plat::Send<void, plat::Value>(plugin, "setNetworkTraceConfig:", *view);
  }
}

std::optional<plat::Value> TVKConfigManager::getNetworkTraceConfig() {
  std::shared_ptr<const TVKRemoteConfig> config = remoteConfig();
  return TVKNetworkTraceConfigView(config.get());
}

std::shared_ptr<TVKRemoteConfig> TVKConfigManager::loadFromVynConfig() {
  vyn_config_package_s* package = nullptr;
  const char* types[] = {TVK_CONFIG_APP, TVK_CONFIG_WEB};
  // Entries are parsed into values before the package is freed, so the result keeps no pointers
  // into it.
  int count = vyn_config_get(types, &package, 2);
  std::shared_ptr<TVKRemoteConfig> config;
  if (count > 0 && package != nullptr) config = loadFromVynConfig(package, count);
  vyn_config_package_free(package);
  return config;
}

std::shared_ptr<TVKRemoteConfig> TVKConfigManager::loadFromVynConfig(const vyn_config_package_s* package,
                                                                     int count) {
  if (count <= 0 || package == nullptr) {
    TVKLogger::warn("[ConfigManager] <loadFromVynConfig> vyn_config count is 0");
    return nullptr;
  }
  auto config = TVKRemoteConfig::config();
  // The loop is bounded by both counts: for example, count 3 with package->count 2 reads only two
  // entries.
  for (int i = 0; i < count && i < package->count; ++i) {
    const vyn_config_s& entry = package->configs[i];
    if (entry.type == nullptr) continue;
    // Null content is parsed as empty text, and an entry without a type is skipped.
    plat::Value document = NSStringTVK::toDictionary(entry.content != nullptr ? entry.content : "");
    config->addConfig(TVKVynConfig::config(&document), entry.type);
  }
  // A set holding only a web document gets the default resource's application document. If the
  // resource cannot be read, the set goes out without one.
  if (!config->getAppConfig()) {
    TVKLogger::warn("[ConfigManager] <loadFromVynConfig> remote config missing AppConfig, using default AppConfig");
    if (auto fallback = loadDefault()) config->addConfig(fallback->getAppConfig(), TVK_CONFIG_APP);
  }
  return config;
}

std::shared_ptr<TVKRemoteConfig> TVKConfigManager::loadDefault() {
  TVKOptionalString text = plat::BundleResource("Config", "json");
  if (!text) {
    TVKLogger::warn("[ConfigManager] <loadDefault> default config resource is missing");
    return nullptr;
  }
  std::optional<plat::Value> document = plat::Value::ParseJson(*text);
  if (!document || !document->is_object()) {
    TVKLogger::warn("[ConfigManager] <loadDefault> default config resource is not a JSON object");
    return nullptr;
  }
  return TVKRemoteConfig::config(&*document);
}

std::shared_ptr<const TVKRemoteConfig> TVKConfigManager::remoteConfig() {
  plat::MutexLock lock(mu_);
  return remote_config_;
}

// The stored value is set before the publisher runs, so remoteConfig() already answers the new
// configuration inside the publisher. The publisher itself runs outside mu_.
void TVKConfigManager::setRemoteConfig(std::shared_ptr<const TVKRemoteConfig> config) {
  std::function<void(std::shared_ptr<const TVKRemoteConfig>)> publish;
  {
    plat::MutexLock lock(mu_);
    remote_config_ = config;
    publish = settings_.setRemoteConfig;
  }
  if (publish) publish(std::move(config));
}

// The configuration becomes const before it is shared, so nothing changes it after publication.
std::shared_ptr<const TVKRemoteConfig> TVKConfigManager::ToPublished(std::shared_ptr<TVKRemoteConfig> config) {
  std::shared_ptr<const TVKRemoteConfig> published = std::move(config);
  setRemoteConfig(published);
  return published;
}

// The native client is reset first. Clearing the flag lets the next initManager() set the client
// up again.
void TVKConfigManager::TestOnlyReset() {
  vyn_config_TestOnlyReset();
  {
    plat::MutexLock lock(mu_);
    settings_ = TVKConfigManagerSettings();
    vyn_initialized_ = false;
    remote_config_.reset();
  }
  plat::RecursiveMutexLock lock(listener_mu_);
  capture_protocols_.clear();
}

void tvk_config_http_function(const char* url, void* headers, int number, const uint8_t* body, size_t body_length,
                              vyn_config_http_response* response) {
  (void)headers;
  (void)number;
  if (response == nullptr) return;
  // A null URL becomes empty text, which fails parsing and answers status 0 with a message.
  std::optional<plat::URL> target = plat::URL::URLWithString(url != nullptr ? url : "");
  if (!target) {
    response->status = 0;
    response->error_message = HeapCopy("unsupported URL");
    return;
  }
  plat::URLRequest request(*target);
  request.setValue(TVK_CONFIG_API_VERSION, TVK_CONFIG_API_VERSION_HEADER);
  request.setHTTPMethod("POST");
  // A null body sends an empty body whatever body_length says.
  request.setHTTPBody(plat::Data(reinterpret_cast<const char*>(body), body != nullptr ? body_length : 0));
  request.setTimeoutInterval(TVK_CONFIG_REQUEST_TIMEOUT);
  request.setMaximumResponseBodyLength(TVK_CONFIG_RESPONSE_LIMIT);
  // This blocks the pull thread for at most TVK_CONFIG_PULL_TIME_LIMIT seconds. An answer longer
  // than TVK_CONFIG_RESPONSE_LIMIT bytes fails.
  plat::URLSessionSyncResult result = ConfigSession()->SendSynchronous(request, TVK_CONFIG_PULL_TIME_LIMIT);

  // A configuration is read from the whole body: an answer cut off (longer
  // than the limit) is no answer, whatever its status.
  response->status = result.response && !result.error ? result.response->statusCode() : 0;
  if (result.error) response->error_message = HeapCopy(result.error->description);
  // If malloc fails, body stays null and body_length is left as it was.
  if (result.data && !result.data->empty()) {
    response->body = static_cast<uint8_t*>(malloc(result.data->size()));
    if (response->body != nullptr) {
      memcpy(response->body, result.data->data(), result.data->size());
      response->body_length = result.data->size();
    }
  }
  if (result.response) {
    // The Date header is used for any answer that has a response, whatever its status.
    if (TVKOptionalString date = result.response->valueForHTTPHeaderField("Date")) {
      TVKClock::updateServerGMTString(*date);
    }
  }
}

void tvk_config_changed_function(int changed, int count, vyn_config_package_s* package, void* user) {
  if (user == nullptr) return;
  auto* manager = static_cast<TVKConfigManager*>(user);
  // A non-empty opaque text carries the client IP. It is reported before changed is checked, so
  // the IP updates even when no configuration changed.
  if (package != nullptr && package->opaque != nullptr && package->opaque[0] != '\0') {
    std::function<void(const std::string&)> set_local_ip;
    {
      plat::MutexLock lock(manager->mu_);
      set_local_ip = manager->settings_.setLocalIp;
    }
    if (set_local_ip) set_local_ip(package->opaque);
    TVKLogger::verbose("[ConfigManager] <tvk_config_changed_function> local ip updated: %s", package->opaque);
  }
  if (!changed) {
    TVKLogger::debug("[ConfigManager] <tvk_config_changed_function> no configs updated");
    return;
  }
  // A null conversion leaves the published configuration as it was and calls no listener.
  // Publishing comes before notifying, so listeners and the trace view see the new configuration.
  std::shared_ptr<TVKRemoteConfig> config = manager->loadFromVynConfig(package, count);
  if (!config) return;
  std::shared_ptr<const TVKRemoteConfig> published = manager->ToPublished(std::move(config));
  manager->notifyConfigChanged(published);
}
