/*
 * Keeps one configuration document per type name and turns the application document's tracing
 * object into a plain value. config(dict) parses one document and stores it as the application
 * entry. The getters look a type up through find(), which works on the map's transparent
 * comparator. TVKNetworkTraceConfigView reads the application document's tracing rules and copies
 * each rule's fields into an object.
 */
#include "core/config/TVKRemoteConfig.h"

#include <string_view>

std::shared_ptr<TVKRemoteConfig> TVKRemoteConfig::config() { return std::make_shared<TVKRemoteConfig>(); }

std::shared_ptr<TVKRemoteConfig> TVKRemoteConfig::config(const plat::Value* dict) {
  auto config = TVKRemoteConfig::config();
  // This check keeps an invalid document out of the map, so getAppConfig() answers nullptr rather
  // than a disabled, invalid document.
  if (dict == nullptr || !dict->is_object() || dict->empty()) return config;
  config->addConfig(TVKVynConfig::config(dict), TVK_CONFIG_APP);
  return config;
}

std::shared_ptr<TVKRemoteConfig> TVKRemoteConfig::configFromVynConfig() { return nullptr; }

void TVKRemoteConfig::addConfig(std::shared_ptr<const TVKVynConfig> document, const std::string& type) {
  if (!document) return;
  // Assigning replaces any earlier document of this type, so the last call for a type wins.
  configs_[type] = std::move(document);
}

const std::shared_ptr<const TVKVynConfig>* TVKRemoteConfig::find(std::string_view type) const {
  auto it = configs_.find(type);
  return it == configs_.end() ? nullptr : &it->second;
}

std::shared_ptr<const TVKVynConfig> TVKRemoteConfig::getAppConfig() const {
  const auto* found = find(TVK_CONFIG_APP);
  return found ? *found : nullptr;
}

std::shared_ptr<const TVKVynConfig> TVKRemoteConfig::getWebConfig() const {
  const auto* found = find(TVK_CONFIG_WEB);
  return found ? *found : nullptr;
}

const TVKVynConfig* TVKRemoteConfig::appConfig() const {
  const auto* found = find(TVK_CONFIG_APP);
  return found ? found->get() : nullptr;
}

std::optional<plat::Value> TVKNetworkTraceConfigView(const TVKRemoteConfig* config) {
  if (config == nullptr) return std::nullopt;
  auto app = config->getAppConfig();
  // A document built from a null or empty dict has no tracing object, so it gives nullopt here
  // too.
  if (!app || !app->tracing()) return std::nullopt;
  const TVKTracingConfig& tracing = *app->tracing();
  plat::Value rules = plat::Value::MakeArray();
  // Without rules the view still carries an empty "rules" array beside the tracing switch.
  if (tracing.rules()) {
    for (const auto& rule : *tracing.rules()) {
      plat::Value protocols = plat::Value::MakeArray();
      for (const std::string& p : rule->protocols()) protocols.Push(p);
      // A rule without sampling reports the integer 100; a rule with sampling keeps the number as
      // written, so 25.5 stays the double 25.5 and 40 stays an integer.
      rules.Push(plat::Value::MakeObject({
          {"enable", rule->isEnabled()},
          {"baggage", rule->isBaggageEnabled()},
          {"tracestate", rule->isTracestateEnabled()},
          {"sampling", rule->sampling() ? *rule->sampling() : plat::Value(100)},
          {"match", rule->match()},
          {"match_exp", rule->matchExp()},
          {"protocols", std::move(protocols)},
      }));
    }
  }
  return plat::Value::MakeObject({{"enable", tracing.isEnabled()}, {"rules", std::move(rules)}});
}
