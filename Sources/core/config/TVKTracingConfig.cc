/*
 * Parses the tracing object into a switch and a list of rules. TVKTracingConfig reads "enable" and
 * passes it to each rule, which ANDs it with its own "enable". Each rule also fills asks_ from its
 * final protocol list when it is built.
 */
#include "core/config/TVKTracingConfig.h"

#include "core/config/config_json_read.h"

using namespace tvk_config_json;

std::shared_ptr<const TVKTracingRule> TVKTracingRule::tracingRule(const plat::Value* dict, bool enable) {
  return std::make_shared<const TVKTracingRule>(dict, enable);
}

TVKTracingRule::TVKTracingRule(const plat::Value* dict, bool enable) {
  enable_ = enable && ReadBool(dict, "enable").value_or(false);
  baggage_ = ReadBool(dict, "baggage").value_or(false);
  tracestate_ = ReadBool(dict, "tracestate").value_or(false);
  if (const plat::Value* protocols = ReadArray(dict, "protocols")) {
    // A "protocols" array replaces the default list. So [] leaves the rule with no protocols, and
    // ["sw8", 3] keeps only "sw8".
    protocols_.clear();
    for (const plat::Value& p : protocols->array()) {
      if (p.is_string()) protocols_.push_back(p.str());
    }
  }
  // asks_ is filled only after protocols_ is final, so it reflects the default list when the key
  // is absent.
  asks_.add(protocols_);
  if (const plat::Value* sampling = ReadNumber(dict, "sampling")) sampling_ = *sampling;
  match_ = ReadString(dict, "match").value_or("");
  match_exp_ = ReadString(dict, "match_exp").value_or("equals");
}

std::shared_ptr<const TVKTracingConfig> TVKTracingConfig::tracingConfig(const plat::Value* dict) {
  return std::make_shared<const TVKTracingConfig>(dict);
}

TVKTracingConfig::TVKTracingConfig(const plat::Value* dict) {
  enable_ = ReadBool(dict, "enable").value_or(false);
  const plat::Value* rules = ReadArray(dict, "rules");
  // An array whose elements are all non-objects still passes this check and yields a present but
  // empty rule list.
  if (rules == nullptr || rules->empty()) return;
  rules_.emplace();
  for (const plat::Value& element : rules->array()) {
    if (!element.is_object()) continue;
    // The object-level switch is passed down, so with "enable": false every rule is disabled
    // whatever its own "enable" says.
    rules_->push_back(TVKTracingRule::tracingRule(&element, enable_));
  }
}
