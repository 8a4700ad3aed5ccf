#include "core/options/TVKOptions.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "Platform/foundation/no_destructor.h"
#include "Platform/net/url.h"
#include "core/device/TVKDeviceHelper.h"
#include "core/event/TVKCommonAttributes.h"
#include "core/event/TVKEventKeys.h"
#include "core/utils/TVKDispatchQueue.h"
#include "core/utils/TVKLogger.h"

std::optional<std::string> TVKURLHost(const std::string& url) {
  // A URL whose authority is empty ("https://", "https:///path"): plat::URL
  // refuses it or reads the path as the host. It is a URL when it parses
  // with a host put in, and its host is empty.
  const size_t scheme_end = url.find("://");
  if (scheme_end != std::string::npos) {
    const size_t authority = scheme_end + 3;
    if (authority == url.size() || std::string_view("/?#").find(url[authority]) != std::string_view::npos) {
      std::string with_host = url;
      with_host.insert(authority, "host.invalid");
      if (!plat::URL::URLWithString(with_host)) return std::nullopt;
      return std::string();
    }
  }
  std::optional<plat::URL> parsed = plat::URL::URLWithString(url);
  if (!parsed) return std::nullopt;
  return parsed->host();
}

std::string TVKPercentEncodeQueryValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::shared_ptr<TVKOptions> TVKOptions::options() { return std::make_shared<TVKOptions>(); }

std::shared_ptr<TVKOptions> TVKOptions::shared() {
  static plat::NoDestructor<std::shared_ptr<TVKOptions>> instance([] {
    std::shared_ptr<TVKOptions> options = TVKOptions::options();
    options->setCommonAttributeStore(&TVKCommonAttributeStore::shared());
    return options;
  }());
  return *instance;
}

TVKOptions::TVKOptions() = default;

#define TVK_OPTIONS_GETTER(name, field)            \
  TVKOptions::OptionalString TVKOptions::name() const { \
    plat::MutexLock lock(mu_);         \
    return field;                                  \
  }
TVK_OPTIONS_GETTER(endpoint, endpoint_)
TVK_OPTIONS_GETTER(serviceId, serviceId_)
TVK_OPTIONS_GETTER(appName, appName_)
TVK_OPTIONS_GETTER(appVersion, appVersion_)
TVK_OPTIONS_GETTER(channel, channel_)
TVK_OPTIONS_GETTER(framework, framework_)
TVK_OPTIONS_GETTER(env, env_)
TVK_OPTIONS_GETTER(workspace, workspace_)
TVK_OPTIONS_GETTER(userId, userId_)
TVK_OPTIONS_GETTER(userName, userName_)
TVK_OPTIONS_GETTER(uploadAddress, uploadAddress_)
#undef TVK_OPTIONS_GETTER

#define TVK_OPTIONS_SETTER(name, field, publish) \
  void TVKOptions::name(const OptionalString& v) { \
    {                                            \
      plat::MutexLock lock(mu_);     \
      field = v;                                 \
    }                                            \
    if (publish) Publish();                      \
  }
TVK_OPTIONS_SETTER(setServiceId, serviceId_, true)
TVK_OPTIONS_SETTER(setAppName, appName_, false)
TVK_OPTIONS_SETTER(setAppVersion, appVersion_, true)
TVK_OPTIONS_SETTER(setChannel, channel_, true)
TVK_OPTIONS_SETTER(setFramework, framework_, true)
TVK_OPTIONS_SETTER(setEnv, env_, true)
TVK_OPTIONS_SETTER(setWorkspace, workspace_, true)
TVK_OPTIONS_SETTER(setUserId, userId_, false)
TVK_OPTIONS_SETTER(setUserName, userName_, true)
TVK_OPTIONS_SETTER(setUploadAddress, uploadAddress_, false)
#undef TVK_OPTIONS_SETTER

void TVKOptions::setEndpoint(const OptionalString& endpoint) {
  if (!endpoint || endpoint->empty()) {
    TVKLogger::warn("[options] endpoit should not be nil or empty");
    return;
  }
  // A scheme is recognised by "://" (any case), so a bare host that merely
  // begins with "http" ("httpcollector.example.com") still gets "https://".
  std::string text = *endpoint;
  if (text.find("://") == std::string::npos) text = "https://" + text;
  std::optional<std::string> host = TVKURLHost(text);
  if (!host) {
    TVKLogger::warn("[options] endpoit shoud be a valid url");
    return;
  }
  {
    plat::MutexLock lock(mu_);
    endpoint_ = host->empty() ? std::nullopt : host;
  }
}

std::shared_ptr<TVKDispatchQueue> TVKOptions::dispatchQueue() const {
  plat::MutexLock lock(mu_);
  // Made on first use: the queue's thread starts only when work arrives.
  if (!dispatchQueueMade_) {
    dispatchQueue_ = std::make_shared<TVKDispatchQueue>();
    dispatchQueueMade_ = true;
  }
  return dispatchQueue_;
}

void TVKOptions::setDispatchQueueForTest(std::shared_ptr<TVKDispatchQueue> queue) {
  plat::MutexLock lock(mu_);
  dispatchQueue_ = std::move(queue);
  dispatchQueueMade_ = true;
}

std::vector<std::string> TVKOptions::includeFrameworks() const {
  plat::MutexLock lock(mu_);
  return includeFrameworks_;
}

void TVKOptions::addIncludeFramework(const OptionalString& name) {
  if (!name) return;
  plat::MutexLock lock(mu_);
  if (std::find(includeFrameworks_.begin(), includeFrameworks_.end(), *name) == includeFrameworks_.end())
    includeFrameworks_.push_back(*name);
}

std::shared_ptr<const TVKRemoteConfig> TVKOptions::remoteConfig() const {
  plat::MutexLock lock(mu_);
  return remoteConfig_;
}

void TVKOptions::setRemoteConfig(std::shared_ptr<const TVKRemoteConfig> config) {
  plat::MutexLock lock(mu_);
  remoteConfig_ = std::move(config);
}

TVKOptions::OptionalString TVKOptions::getUploadAddress() const {
  OptionalString endpoint, override_address, workspace, service;
  {
    plat::MutexLock lock(mu_);
    endpoint = endpoint_;
    override_address = uploadAddress_;
    workspace = workspace_;
    service = serviceId_;
  }
  if (!endpoint) return std::nullopt;
  std::string host = *endpoint;
  if (override_address) {
    std::optional<std::string> h = TVKURLHost(*override_address);
    if (h && !h->empty()) host = *h;
  }
  return "https://" + host + TVK_HTTP_UPLOAD_PATH + "?deviceId=" +
         TVKPercentEncodeQueryValue(TVKDeviceHelper::deviceId()) + "&version=" + TVK_SDK_VERSION +
         "&workspace=" + TVKPercentEncodeQueryValue(workspace.value_or("")) +
         "&service_id=" + TVKPercentEncodeQueryValue(service.value_or(""));
}

void TVKOptions::setCommonAttributeStore(TVKCommonAttributeStore* store) {
  {
    plat::MutexLock lock(mu_);
    store_ = store;
  }
  Publish();
}

void TVKOptions::Publish() {
  TVKCommonAttributeStore* store;
  OptionalString appVersion, channel, framework, env, workspace, serviceId, userName;
  {
    plat::MutexLock lock(mu_);
    store = store_;
    appVersion = appVersion_;
    channel = channel_;
    framework = framework_;
    env = env_;
    workspace = workspace_;
    serviceId = serviceId_;
    userName = userName_;
  }
  if (!store) return;
  store->update([&](TVKCommonAttributes& a) {
    a.appVersion = appVersion;
    a.channel = channel;
    a.framework = framework;
    a.env = env;
    a.workspace = workspace;
    a.serviceId = serviceId;
    a.userName = userName;
  });
}
