/*
 * Builds one tracing target from either of two JSON shapes, chosen by Form. The compact form fixes
 * the domain to "r" and reads its "rhr" entries. The rule form reads the switch, sampling,
 * protocols and match fields. Any field a form does not set keeps the default given in the class.
 */
#include "core/config/TVKTraceConfig.h"

#include "core/config/config_json_read.h"

using namespace tvk_config_json;

std::shared_ptr<TVKTraceConfig> TVKTraceConfig::moduleWithDict(const plat::Value& dict) {
  return std::make_shared<TVKTraceConfig>(dict, Form::kCompact);
}

std::shared_ptr<TVKTraceConfig> TVKTraceConfig::moduleWithVynConfig(const plat::Value& dict) {
  return std::make_shared<TVKTraceConfig>(dict, Form::kVynConfig);
}

TVKTraceConfig::TVKTraceConfig(const plat::Value& dict, Form form) {
  if (form == Form::kCompact) {
    domain_ = "r";
    const plat::Value* rhr = ReadArray(&dict, "rhr");
    if (rhr == nullptr) {
      enabled_ = false;
      return;
    }
    // Every object element is read in turn, so a later element's rhsr or rht overrides an earlier
    // one. An empty rhr array leaves enabled YES, sample 100 and type 0.
    for (const plat::Value& element : rhr->array()) {
      if (!element.is_object()) continue;
      if (auto rhsr = ReadInt(&element, "rhsr")) sample_ = *rhsr;
      if (auto rht = ReadInt(&element, "rht")) {
        // Other rht values leave type as it was; for example, rht 7 keeps the previous element's
        // type, or 0.
        if (*rht == 4) type_ = 2;
        else if (*rht == 5 || *rht == 6) type_ = 1;
      }
    }
    return;
  }
  // Unlike the compact form, a missing "enable" here gives NO. A sampling of 37.9 becomes 37.
  enabled_ = ReadBool(&dict, "enable").value_or(false);
  if (auto sampling = ReadInt(&dict, "sampling")) sample_ = *sampling;
  if (const plat::Value* protocols = ReadArray(&dict, "protocol")) {
    for (const plat::Value& p : protocols->array()) {
      if (p.is_string()) protocols_.push_back(p.str());
    }
  }
  match_ = ReadString(&dict, "match").value_or("");
  match_exp_ = ReadString(&dict, "match_exp").value_or("equals");
}
