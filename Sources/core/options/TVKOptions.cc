/*
 * Holds the agent's configuration strings behind one mutex. Getters return copies taken under the
 * lock, and setters store under it; some then republish the attribute subset to the attached
 * common attribute store. On the shared instance, the user and release fields also go to the crash
 * context. setEndpoint keeps only a URL's host and warns about parts it drops, and
 * getUploadAddress rebuilds an HTTPS upload URL from that host plus percent-encoded query values.
 * The remote config lives in remote_config_, which is read without mu_.
 */
#include "core/options/TVKOptions.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/foundation/no_destructor.h"
#include "Platform/net/url.h"
#include "core/device/TVKDeviceHelper.h"
#include "core/event/TVKCommonAttributes.h"
#include "core/event/TVKCrashContext.h"
#include "core/event/TVKEventKeys.h"
#include "core/utils/TVKDispatchQueue.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

// Answers nullopt when the text is not a URL, an empty string when its authority is empty, and
// otherwise the parsed host.
TVKOptionalString TVKURLHost(const std::string& url) {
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

namespace {

// What of the endpoint `url` (a URL with a host) the agent does not use, as
// text ("the port 8443, the path /p"), or "" when it uses all of it: uploads
// and pulls go to the host's port 443 over HTTPS.
std::string DroppedFromEndpoint(const std::string& url) {
  std::optional<plat::URL> parsed = plat::URL::URLWithString(url);
  if (!parsed) return "";
  std::vector<std::string> parts;
  if (parsed->scheme() != "https") parts.push_back("the scheme " + parsed->scheme() + " (uploads use https)");
  // Assumes url contains "://", which setEndpoint ensures; when the authority runs to the end,
  // authority_end is npos and substr takes the rest.
  const size_t authority = url.find("://") + 3;
  const size_t authority_end = url.find_first_of("/?#", authority);
  // Only an '@' inside the authority counts as user information, so one in the path or query does
  // not.
  if (url.substr(authority, authority_end - authority).find('@') != std::string::npos) {
    parts.push_back("the user information");
  }
  if (parsed->port() && *parsed->port() != 443) parts.push_back("the port " + std::to_string(*parsed->port()));
  if (!parsed->path().empty() && parsed->path() != "/") parts.push_back("the path " + parsed->path());
  if (parsed->query()) parts.push_back("the query " + *parsed->query());
  if (parsed->fragment()) parts.push_back("the fragment " + *parsed->fragment());
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

}  // namespace

std::string TVKPercentEncodeQueryValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Bytes are taken as unsigned so every value is valid for std::isalnum; letters, digits and -._~
  // pass through, and every other byte becomes %XX in upper-case hex, e.g. "a b/c" gives
  // "a%20b%2Fc".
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
  // Built once, on the first call; attaching the shared attribute store publishes at once, and the
  // crash context is told that options exist.
  static plat::NoDestructor<std::shared_ptr<TVKOptions>> instance([] {
    std::shared_ptr<TVKOptions> options = TVKOptions::options();
    options->setCommonAttributeStore(&TVKCommonAttributeStore::shared());
    TVKCrashContext::shared().setOptionsPresent(true);
    return options;
  }());
  return *instance;
}

TVKOptions::TVKOptions() = default;

// Each generated getter copies its field while holding mu_, so a caller never sees a half-written
// string.
#define TVK_OPTIONS_GETTER(name, field)            \
  TVKOptionalString TVKOptions::name() const { \
    plat::MutexLock lock(mu_);         \
    return field;                                  \
  }
TVK_OPTIONS_GETTER(endpoint, endpoint_)
TVK_OPTIONS_GETTER(serviceId, service_id_)
TVK_OPTIONS_GETTER(appName, app_name_)
TVK_OPTIONS_GETTER(appVersion, app_version_)
TVK_OPTIONS_GETTER(channel, channel_)
TVK_OPTIONS_GETTER(framework, framework_)
TVK_OPTIONS_GETTER(env, env_)
TVK_OPTIONS_GETTER(workspace, workspace_)
TVK_OPTIONS_GETTER(userId, user_id_)
TVK_OPTIONS_GETTER(userName, user_name_)
TVK_OPTIONS_GETTER(uploadAddress, upload_address_)
#undef TVK_OPTIONS_GETTER

#define TVK_OPTIONS_SETTER(name, field, publish) \
  void TVKOptions::name(const TVKOptionalString& v) { \
    {                                            \
      plat::MutexLock lock(mu_);     \
      field = v;                                 \
    }                                            \
    if (publish) Publish();                      \
  }
// The shared instance's user and release context also feeds the crash
// report stamp's lock-free copy.
#define TVK_OPTIONS_STAMPED_SETTER(name, field, stamp_field, publish) \
  void TVKOptions::name(const TVKOptionalString& v) {                \
    {                                                                 \
      plat::MutexLock lock(mu_);                                      \
      field = v;                                                      \
    }                                                                 \
    if (publish) Publish();                                           \
    if (this == shared().get()) TVKCrashContext::shared().set(stamp_field, v); \
  }
TVK_OPTIONS_SETTER(setServiceId, service_id_, true)
TVK_OPTIONS_SETTER(setAppName, app_name_, false)
TVK_OPTIONS_SETTER(setAppVersion, app_version_, true)
TVK_OPTIONS_STAMPED_SETTER(setChannel, channel_, TVKCrashContext::kChannel, true)
TVK_OPTIONS_SETTER(setFramework, framework_, true)
TVK_OPTIONS_STAMPED_SETTER(setEnv, env_, TVKCrashContext::kEnv, true)
TVK_OPTIONS_SETTER(setWorkspace, workspace_, true)
TVK_OPTIONS_STAMPED_SETTER(setUserId, user_id_, TVKCrashContext::kUserId, false)
TVK_OPTIONS_STAMPED_SETTER(setUserName, user_name_, TVKCrashContext::kUserName, true)
TVK_OPTIONS_SETTER(setUploadAddress, upload_address_, false)
#undef TVK_OPTIONS_SETTER
#undef TVK_OPTIONS_STAMPED_SETTER

void TVKOptions::setEndpoint(const TVKOptionalString& endpoint) {
  // A null or empty endpoint is refused with a warning and leaves the stored endpoint unchanged,
  // as does a text that does not parse.
  if (!endpoint || endpoint->empty()) {
    TVKLogger::warn("[options] endpoit should not be nil or empty");
    return;
  }
  // A scheme is recognised by "://" (any case), so a bare host that merely
  // begins with "http" ("httpcollector.example.com") still gets "https://".
  std::string text = *endpoint;
  if (text.find("://") == std::string::npos) text = "https://" + text;
  TVKOptionalString host = TVKURLHost(text);
  if (!host) {
    TVKLogger::warn("[options] endpoit shoud be a valid url");
    return;
  }
  // An empty host has nothing to report on; the warning about dropped parts is only a notice, and
  // the host is stored anyway.
  if (!host->empty()) {
    const std::string dropped = DroppedFromEndpoint(text);
    if (!dropped.empty()) {
      TVKLogger::warn("[options] endpoint %s: only its host is used; dropped %s", endpoint->c_str(), dropped.c_str());
    }
  }
  {
    plat::MutexLock lock(mu_);
    endpoint_ = host->empty() ? std::nullopt : host;
  }
}

// Creation happens under mu_, so concurrent first calls share one queue.
std::shared_ptr<TVKDispatchQueue> TVKOptions::dispatchQueue() const {
  plat::MutexLock lock(mu_);
  // Made on first use: the queue's thread starts only when work arrives.
  if (!dispatch_queue_made_) {
    dispatch_queue_ = std::make_shared<TVKDispatchQueue>();
    // A separate flag rather than a null check, so a null queue set by setDispatchQueueForTest is
    // answered as null, not replaced.
    dispatch_queue_made_ = true;
  }
  return dispatch_queue_;
}

void TVKOptions::setDispatchQueueForTest(std::shared_ptr<TVKDispatchQueue> queue) {
  plat::MutexLock lock(mu_);
  dispatch_queue_ = std::move(queue);
  dispatch_queue_made_ = true;
}

std::vector<std::string> TVKOptions::includeFrameworks() const {
  plat::MutexLock lock(mu_);
  return include_frameworks_;
}

void TVKOptions::addIncludeFramework(const TVKOptionalString& name) {
  if (!name) return;
  plat::MutexLock lock(mu_);
  // A linear search keeps each name once, in the order first added; a null name is ignored.
  if (std::find(include_frameworks_.begin(), include_frameworks_.end(), *name) == include_frameworks_.end())
    include_frameworks_.push_back(*name);
}

std::shared_ptr<const TVKRemoteConfig> TVKOptions::remoteConfig() const {
  // Copies the shared pointer, so the config stays alive for the caller even after setRemoteConfig
  // replaces it.
  return *remote_config_.Snapshot();
}

void TVKOptions::setRemoteConfig(std::shared_ptr<const TVKRemoteConfig> config) {
  remote_config_.Set(std::move(config));
}

const std::shared_ptr<const TVKRemoteConfig>& TVKOptions::currentRemoteConfig() const {
  // Answers a reference from Read(), not an owning copy as remoteConfig() does.
  return remote_config_.Read();
}

TVKOptionalString TVKOptions::getUploadAddress() const {
  TVKOptionalString endpoint, override_address, workspace, service;
  {
    // The fields are copied under mu_ and the URL is built after releasing it, so the device id
    // lookup runs outside the lock.
    plat::MutexLock lock(mu_);
    endpoint = endpoint_;
    override_address = upload_address_;
    workspace = workspace_;
    service = service_id_;
  }
  // Without an endpoint there is no address, even when an override is set.
  if (!endpoint) return std::nullopt;
  std::string host = *endpoint;
  if (override_address) {
    TVKOptionalString h = TVKURLHost(*override_address);
    if (h && !h->empty()) host = *h;
  }
  // A missing workspace or service gives an empty query value, and the version is appended without
  // percent-encoding.
  return "https://" + host + TVK_HTTP_UPLOAD_PATH + "?deviceId=" +
         TVKPercentEncodeQueryValue(TVKDeviceHelper::deviceId()) + "&version=" + TVK_SDK_VERSION +
         "&workspace=" + TVKPercentEncodeQueryValue(workspace.value_or("")) +
         "&service_id=" + TVKPercentEncodeQueryValue(service.value_or(""));
}

void TVKOptions::setCommonAttributeStore(TVKCommonAttributeStore* store) {
  {
    plat::MutexLock lock(mu_);
    // The store is a raw pointer that nothing here frees; publishing right after attaching hands
    // it the current values.
    store_ = store;
  }
  Publish();
}

void TVKOptions::Publish() {
  TVKCommonAttributeStore* store;
  TVKOptionalString appVersion, channel, framework, env, workspace, serviceId, userName;
  {
    plat::MutexLock lock(mu_);
    store = store_;
    appVersion = app_version_;
    channel = channel_;
    framework = framework_;
    env = env_;
    workspace = workspace_;
    serviceId = service_id_;
    userName = user_name_;
  }
  if (!store) return;
  // The update runs from the copies after mu_ is released, so the store's callback does not run
  // under mu_; all seven fields are written, so an unset option clears its attribute.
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
