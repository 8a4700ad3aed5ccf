// TVKOptions is the settings singleton: the three start arguments, the
// host-supplied context (application version, channel, environment, user),
// the enable flag and the current remote configuration, the agent's serial
// work queue, the list of the application's own images, and the upload
// address built from them. Nothing is persisted. (The capture-service
// registry belongs to the capture layer: capture/manager/TVKCaptureRegistry.)
//
// Thread safety: every method may be called from any thread. Strings and
// the configuration are guarded by one mutex and answered as copies; the
// enable flag is atomic. The context fields that events carry are also
// published to the event hub's attribute store whenever they change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/foundation/mutex.h"

class TVKDispatchQueue;
class TVKRemoteConfig;
class TVKCommonAttributeStore;

class TVKOptions {
 public:
  using OptionalString = std::optional<std::string>;

  // A new, independent instance.
  static std::shared_ptr<TVKOptions> options();
  // The process-wide instance.
  static std::shared_ptr<TVKOptions> shared();

  TVKOptions();

  bool isEnabled() const { return enable_.load(); }
  void setEnable(bool enable) { enable_.store(enable); }

  OptionalString endpoint() const;
  OptionalString serviceId() const;
  OptionalString appName() const;
  OptionalString appVersion() const;
  OptionalString channel() const;
  OptionalString framework() const;
  OptionalString env() const;
  OptionalString workspace() const;
  OptionalString userId() const;
  OptionalString userName() const;
  uint64_t loggerLevel() const { return loggerLevel_.load(); }
  OptionalString uploadAddress() const;

  // Keeps only the URL's host; see the implementation for the rules.
  void setEndpoint(const OptionalString& endpoint);
  void setServiceId(const OptionalString& v);
  void setAppName(const OptionalString& v);
  void setAppVersion(const OptionalString& v);
  void setChannel(const OptionalString& v);
  void setFramework(const OptionalString& v);
  void setEnv(const OptionalString& v);
  void setWorkspace(const OptionalString& v);
  void setUserId(const OptionalString& v);
  void setUserName(const OptionalString& v);
  void setLoggerLevel(uint64_t level) { loggerLevel_.store(level); }
  void setUploadAddress(const OptionalString& v);

  // The agent's serial work queue ("com.tarvo.rum"), made on first use.
  std::shared_ptr<TVKDispatchQueue> dispatchQueue() const;
  void setDispatchQueueForTest(std::shared_ptr<TVKDispatchQueue> queue);

  std::vector<std::string> includeFrameworks() const;
  // nullopt is ignored; an equal entry is kept once.
  void addIncludeFramework(const OptionalString& name);

  std::shared_ptr<const TVKRemoteConfig> remoteConfig() const;
  void setRemoteConfig(std::shared_ptr<const TVKRemoteConfig> config);

  // "https://<host>/rum/mobile/upload?deviceId=..&version=2.0.2&workspace=..&service_id=..",
  // or nullopt before an endpoint is set. Query values are percent-encoded.
  OptionalString getUploadAddress() const;

  // Where the context fields are published (the shared store by default).
  void setCommonAttributeStore(TVKCommonAttributeStore* store);

 private:
  void Publish();

  std::atomic<bool> enable_{false};
  std::atomic<uint64_t> loggerLevel_{0};

  mutable plat::Mutex mu_;
  OptionalString endpoint_ GUARDED_BY(mu_);
  OptionalString serviceId_ GUARDED_BY(mu_);
  OptionalString appName_ GUARDED_BY(mu_);
  OptionalString appVersion_ GUARDED_BY(mu_);
  OptionalString channel_ GUARDED_BY(mu_);
  OptionalString framework_ GUARDED_BY(mu_);
  OptionalString env_ GUARDED_BY(mu_);
  OptionalString workspace_ GUARDED_BY(mu_);
  OptionalString userId_ GUARDED_BY(mu_);
  OptionalString userName_ GUARDED_BY(mu_);
  OptionalString uploadAddress_ GUARDED_BY(mu_);
  mutable std::shared_ptr<TVKDispatchQueue> dispatchQueue_ GUARDED_BY(mu_);
  // Made or set, so a queue set to null stays null.
  mutable bool dispatchQueueMade_ GUARDED_BY(mu_) = false;
  std::vector<std::string> includeFrameworks_ GUARDED_BY(mu_);
  std::shared_ptr<const TVKRemoteConfig> remoteConfig_ GUARDED_BY(mu_);
  TVKCommonAttributeStore* store_ GUARDED_BY(mu_) = nullptr;
};

// Percent-encodes everything but unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string TVKPercentEncodeQueryValue(const std::string& value);
// The host of an absolute URL given as "scheme://user@host:port/path?query"
// (parsed by plat::URL), or nullopt when the text is no such URL. A URL
// whose authority is empty ("https://", "https:///path") answers "". IPv6
// literals keep their brackets.
std::optional<std::string> TVKURLHost(const std::string& url);
