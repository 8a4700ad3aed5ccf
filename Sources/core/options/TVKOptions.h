// TVKOptions is the settings singleton: the three start arguments, the
// host-supplied context (application version, channel, environment, user),
// the enable flag and the current remote configuration, the agent's serial
// work queue, the list of the application's own images, and the upload
// address built from them. Nothing is persisted. (The capture-service
// registry belongs to the capture layer: capture/manager/TVKCaptureRegistry.)
//
// Thread safety: every method may be called from any thread. Strings are
// guarded by one mutex and answered as copies; the enable flag is atomic.
// The remote configuration is a TVKPublished value: currentRemoteConfig()
// answers from the calling thread's copy, refreshed only when a
// setRemoteConfig() moved the version on. The context fields that events
// carry are also published to the event hub's attribute store whenever
// they change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "core/event/TVKPublished.h"
#include "core/utils/TVKTypes.h"

class TVKDispatchQueue;
class TVKRemoteConfig;
class TVKCommonAttributeStore;

class TVKOptions {
 public:
  // A new, independent instance.
  static std::shared_ptr<TVKOptions> options();
  // The process-wide instance.
  static std::shared_ptr<TVKOptions> shared();

  TVKOptions();

  bool isEnabled() const { return enable_.load(); }
  void setEnable(bool enable) { enable_.store(enable); }

  TVKOptionalString endpoint() const;
  TVKOptionalString serviceId() const;
  TVKOptionalString appName() const;
  TVKOptionalString appVersion() const;
  TVKOptionalString channel() const;
  TVKOptionalString framework() const;
  TVKOptionalString env() const;
  TVKOptionalString workspace() const;
  TVKOptionalString userId() const;
  TVKOptionalString userName() const;
  uint64_t loggerLevel() const { return logger_level_.load(); }
  TVKOptionalString uploadAddress() const;

  // Keeps only the URL's host; see the implementation for the rules.
  void setEndpoint(const TVKOptionalString& endpoint);
  void setServiceId(const TVKOptionalString& v);
  void setAppName(const TVKOptionalString& v);
  void setAppVersion(const TVKOptionalString& v);
  void setChannel(const TVKOptionalString& v);
  void setFramework(const TVKOptionalString& v);
  void setEnv(const TVKOptionalString& v);
  void setWorkspace(const TVKOptionalString& v);
  void setUserId(const TVKOptionalString& v);
  void setUserName(const TVKOptionalString& v);
  void setLoggerLevel(uint64_t level) { logger_level_.store(level); }
  void setUploadAddress(const TVKOptionalString& v);

  // The agent's serial work queue ("com.tarvo.rum"), made on first use.
  std::shared_ptr<TVKDispatchQueue> dispatchQueue() const;
  void setDispatchQueueForTest(std::shared_ptr<TVKDispatchQueue> queue);

  std::vector<std::string> includeFrameworks() const;
  // nullopt is ignored; an equal entry is kept once.
  void addIncludeFramework(const TVKOptionalString& name);

  std::shared_ptr<const TVKRemoteConfig> remoteConfig() const;
  void setRemoteConfig(std::shared_ptr<const TVKRemoteConfig> config);
  // The same configuration for a path taken on every request: no lock is
  // taken while the configuration is the one the calling thread read last.
  // The reference is the thread's own copy: it stays valid until the
  // thread's next call (of any instance's); a caller that keeps the
  // configuration copies the pointer. A read that starts after
  // setRemoteConfig() returned answers the new configuration.
  const std::shared_ptr<const TVKRemoteConfig>& currentRemoteConfig() const;

  // "https://<host>/rum/mobile/upload?deviceId=..&version=2.0.2&workspace=..&service_id=..",
  // or nullopt before an endpoint is set. Query values are percent-encoded.
  TVKOptionalString getUploadAddress() const;

  // Where the context fields are published (the shared store by default).
  void setCommonAttributeStore(TVKCommonAttributeStore* store);

 private:
  void Publish();

  std::atomic<bool> enable_{false};
  std::atomic<uint64_t> logger_level_{0};

  mutable plat::Mutex mu_;
  TVKOptionalString endpoint_ GUARDED_BY(mu_);
  TVKOptionalString service_id_ GUARDED_BY(mu_);
  TVKOptionalString app_name_ GUARDED_BY(mu_);
  TVKOptionalString app_version_ GUARDED_BY(mu_);
  TVKOptionalString channel_ GUARDED_BY(mu_);
  TVKOptionalString framework_ GUARDED_BY(mu_);
  TVKOptionalString env_ GUARDED_BY(mu_);
  TVKOptionalString workspace_ GUARDED_BY(mu_);
  TVKOptionalString user_id_ GUARDED_BY(mu_);
  TVKOptionalString user_name_ GUARDED_BY(mu_);
  TVKOptionalString upload_address_ GUARDED_BY(mu_);
  mutable std::shared_ptr<TVKDispatchQueue> dispatch_queue_ GUARDED_BY(mu_);
  // Made or set, so a queue set to null stays null.
  mutable bool dispatch_queue_made_ GUARDED_BY(mu_) = false;
  std::vector<std::string> include_frameworks_ GUARDED_BY(mu_);
  // Null until set; it has a lock of its own.
  TVKPublished<std::shared_ptr<const TVKRemoteConfig>> remote_config_;
  TVKCommonAttributeStore* store_ GUARDED_BY(mu_) = nullptr;
};

// Percent-encodes everything but unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string TVKPercentEncodeQueryValue(const std::string& value);
// The host of an absolute URL given as "scheme://user@host:port/path?query"
// (parsed by plat::URL), or nullopt when the text is no such URL. A URL
// whose authority is empty ("https://", "https:///path") answers "". IPv6
// literals keep their brackets.
TVKOptionalString TVKURLHost(const std::string& url);
