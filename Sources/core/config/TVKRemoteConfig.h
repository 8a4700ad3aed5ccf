// TVKRemoteConfig is the agent's remote configuration: one TVKVynConfig per
// configuration type ("rum_app_config" for the application,
// "rum_web_config" for web pages). TVKNetworkTraceConfigView() builds the
// cross-platform view of the application document's tracing rules.
//
// Thread safety: a TVKRemoteConfig is a plain value; the documents it holds
// are immutable. Once published (TVKConfigManager hands out
// std::shared_ptr<const TVKRemoteConfig>) it is never changed again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/foundation/value.h"
#include "core/config/TVKVynConfig.h"
#include "core/event/TVKEventKeys.h"  // TVK_CONFIG_APP, TVK_CONFIG_WEB

class TVKRemoteConfig {
 public:
  using Configs = std::map<std::string, std::shared_ptr<const TVKVynConfig>, std::less<>>;

  // An empty configuration.
  static std::shared_ptr<TVKRemoteConfig> config();
  // A configuration whose "rum_app_config" entry is TVKVynConfig::config of
  // `dict`; empty when `dict` is null, not an object or empty. This is how
  // the library's default document is loaded.
  static std::shared_ptr<TVKRemoteConfig> config(const plat::Value* dict);
  // Always nullptr (kept for callers of the older entry point).
  static std::shared_ptr<TVKRemoteConfig> configFromVynConfig();

  const Configs& configs() const { return configs_; }
  Configs& configs() { return configs_; }

  // Stores `document` under `type`, replacing any entry of that type; a null
  // document is ignored.
  void addConfig(std::shared_ptr<const TVKVynConfig> document, const std::string& type);

  // The document of that type, or nullptr.
  std::shared_ptr<const TVKVynConfig> getAppConfig() const;
  std::shared_ptr<const TVKVynConfig> getWebConfig() const;
  // The application document without a count taken: it lives as long as
  // this configuration. nullptr when there is none.
  const TVKVynConfig* appConfig() const;

 private:
  // The stored pointer of that type (the map compares the name with its
  // keys without making a string), or nullptr when there is none.
  const std::shared_ptr<const TVKVynConfig>* find(std::string_view type) const;

  Configs configs_;
};

// The cross-platform view of the tracing rules: nullopt when `config` is
// null, has no application document or that document has no tracing object;
// else {"enable": bool, "rules": [{"enable", "baggage", "tracestate",
// "sampling" (the rule's number or the integer 100), "match", "match_exp",
// "protocols"}...]}.
std::optional<plat::Value> TVKNetworkTraceConfigView(const TVKRemoteConfig* config);
