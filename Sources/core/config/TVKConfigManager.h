// TVKConfigManager is the agent's side of the remote configuration. It sets
// up and starts the native configuration client (vyn_config.h) with the
// agent's endpoint, workspace, service, device id and cache folder, gives it
// an HTTP function over its own URL session and a changed callback, answers
// the configuration to start with (the cached one, else the library's
// default resource "Config.json"), and afterwards turns every configuration
// the client reports into a TVKRemoteConfig, publishes it and tells its
// listeners.
//
// Settings the manager needs from the rest of the agent come in one
// TVKConfigManagerSettings record (endpoint, workspace, service id, device
// id, the agent's enabled switch, where the current configuration is
// published, where the client IP goes); the facade fills it from TVKOptions,
// the device helper and the network helper.
//
// Threads: shared() may be called from any thread. Configuration changes
// are applied on the client's pull thread: the configuration is published
// and every listener's onConfigChanged() runs there, in registration order,
// under the listener lock. Registration and removal may come from any
// thread and wait for a running notification; a listener that registers or
// removes listeners from inside onConfigChanged() does not deadlock (the
// notification walks a copy), but the change applies from the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/foundation/value.h"
#include "core/config/TVKConfigProtocol.h"
#include "core/config/TVKRemoteConfig.h"
#include "core/config/vyn_config.h"
#include "core/utils/TVKTypes.h"

// The header every configuration request carries, and its value.
inline constexpr const char* TVK_CONFIG_API_VERSION_HEADER = "x-log-apiversion";
inline constexpr const char* TVK_CONFIG_API_VERSION = "0.6.0";
// Time-out of a configuration request, seconds.
inline constexpr double TVK_CONFIG_REQUEST_TIMEOUT = 60.0;
// Longest a whole configuration exchange may last, seconds (an answer that
// keeps trickling in never trips the request time-out above).
inline constexpr double TVK_CONFIG_PULL_TIME_LIMIT = 120.0;
// Most bytes a configuration answer may have; a longer one fails the pull.
inline constexpr int64_t TVK_CONFIG_RESPONSE_LIMIT = 1024 * 1024;

struct TVKConfigManagerSettings {
  // The collector host (the client puts "https://" in front unless the text
  // already names a scheme), workspace and service id.
  std::string endpoint;
  std::string workspace;
  std::string serviceId;
  // The device id sent as the instance id.
  TVKOptionalString deviceId;
  // The folder of "config.dat"; empty: TVKFileSystem's "Cache" folder of
  // the service id.
  std::string cacheDirectory;
  // The agent's switch (TVKOptions' enable); unset counts as enabled. While
  // it answers false, pulled configurations are published but no listener
  // is called.
  std::function<bool()> isEnabled;
  // Where a pulled configuration is published (TVKOptions' remoteConfig).
  // The manager also keeps the last one itself (remoteConfig()).
  std::function<void(std::shared_ptr<const TVKRemoteConfig>)> setRemoteConfig;
  // Where the client IP reported by the collector goes (the network
  // helper's setLocalIp).
  std::function<void(const std::string&)> setLocalIp;
};

class TVKConfigManager {
 public:
  // The one instance (made once, thread-safe, never destroyed).
  static TVKConfigManager& shared();

  // Stores the settings (on every call); the first call also sets up and
  // initialises the native client (initVynConfig).
  void initManager(TVKConfigManagerSettings settings);
  void initVynConfig(const TVKConfigManagerSettings& settings);

  // Starts the client and answers the configuration to start with: the
  // client's current set (the cache), else the default resource; nullptr
  // when neither exists. The answer is also published (remoteConfig()).
  std::shared_ptr<const TVKRemoteConfig> start();
  // Asks the client for a pull soon, on its thread.
  void updateConfig();

  // Appends a listener (duplicates allowed); null logs a warning.
  void registerConfigChanged(std::shared_ptr<TVKConfigProtocol> listener);
  // Removes every occurrence of the listener.
  void removeConfigChanged(const std::shared_ptr<TVKConfigProtocol>& listener);
  // Calls the listeners (unless the agent is disabled), then hands the
  // cross-platform trace view to the cross-platform plugin when there is one.
  void notifyConfigChanged(const std::shared_ptr<const TVKRemoteConfig>& config);

  // The cross-platform view of the published configuration's tracing rules
  // (TVKNetworkTraceConfigView), or nullopt.
  std::optional<plat::Value> getNetworkTraceConfig();

  // The client's current set as a configuration (nullptr without entries).
  std::shared_ptr<TVKRemoteConfig> loadFromVynConfig();
  // A package's entries as a configuration; a set without an application
  // document gets the default resource's. nullptr for count 0.
  std::shared_ptr<TVKRemoteConfig> loadFromVynConfig(const vyn_config_package_s* package, int count);
  // The library's default resource "Config" of type "json"; nullptr when it
  // cannot be read.
  std::shared_ptr<TVKRemoteConfig> loadDefault();

  // The last configuration published (by start() or a pull), or nullptr.
  std::shared_ptr<const TVKRemoteConfig> remoteConfig();
  // Publishes a configuration (the facade's start path).
  void setRemoteConfig(std::shared_ptr<const TVKRemoteConfig> config);

  // Test only: forgets settings, listeners and the published configuration
  // and resets the native client (vyn_config_TestOnlyReset), so the next
  // initManager() sets it up again.
  void TestOnlyReset();

 private:
  friend void tvk_config_changed_function(int, int, vyn_config_package_s*, void*);
  TVKConfigManager() = default;
  friend class plat::NoDestructor<TVKConfigManager>;
  std::shared_ptr<const TVKRemoteConfig> ToPublished(std::shared_ptr<TVKRemoteConfig> config);

  plat::Mutex mu_;
  TVKConfigManagerSettings settings_ GUARDED_BY(mu_);
  bool vyn_initialized_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const TVKRemoteConfig> remote_config_ GUARDED_BY(mu_);

  // captureProtocolLock: guards the listeners; recursive so a listener that
  // registers from inside onConfigChanged() does not deadlock.
  plat::RecursiveMutex listener_mu_;
  std::vector<std::shared_ptr<TVKConfigProtocol>> capture_protocols_ GUARDED_BY(listener_mu_);
};

// The client's HTTP function: a POST of the body with "x-log-apiversion:
// 0.6.0" over the manager's URL session, blocking the pull thread until the
// answer is in (the session's 60 s time-out ends a silent request). The
// answer's "Date" header is handed to TVKClock for calibration.
void tvk_config_http_function(const char* url, void* headers, int number, const uint8_t* body, size_t body_length,
                              vyn_config_http_response* response);
// The client's changed callback (pull thread): reports the client IP, turns
// the package into a TVKRemoteConfig, publishes it and notifies listeners.
void tvk_config_changed_function(int changed, int count, vyn_config_package_s* package, void* user);
