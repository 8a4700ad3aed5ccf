/*
 * Builds a module's settings from one of two dictionary forms. The compact form uses the short
 * keys "n", "c" and "tv". The configuration-client form uses "name", "sampling", "enable",
 * "threshold" and "spaMode". invalidModule keeps only a name. Each factory answers a new const
 * shared instance, and keys that are missing leave empty text, 0 or false.
 */
#include "core/config/TVKModuleConfig.h"

#include "core/config/config_json_read.h"

using namespace tvk_config_json;

std::shared_ptr<const TVKModuleConfig> TVKModuleConfig::moduleWithVynConfig(const plat::Value& collector) {
  return std::make_shared<const TVKModuleConfig>(collector, Form::kVynConfig);
}

std::shared_ptr<const TVKModuleConfig> TVKModuleConfig::moduleWithDict(const plat::Value& compact) {
  return std::make_shared<const TVKModuleConfig>(compact, Form::kCompact);
}

std::shared_ptr<const TVKModuleConfig> TVKModuleConfig::invalidModule(const std::string& name) {
  return std::make_shared<const TVKModuleConfig>(name);
}

TVKModuleConfig::TVKModuleConfig(std::string name) : name_(std::move(name)) {}

TVKModuleConfig::TVKModuleConfig(const plat::Value& dict, Form form) {
  // The compact form sets neither enable nor spaMode, so both keep their member defaults.
  if (form == Form::kCompact) {
    name_ = ReadString(&dict, "n").value_or("");
    sample_ = ReadInt(&dict, "c").value_or(0);
    threshold_ = ReadInt(&dict, "tv").value_or(0);
    return;
  }
  name_ = ReadString(&dict, "name").value_or("");
  if (const plat::Value* sampling = ReadNumber(&dict, "sampling")) {
    // Sampling may be an integer or a double. A double goes through TruncateToInt64, and the
    // result is 0 when that gives no value.
    sample_ = sampling->is_int() ? sampling->AsInt() : TruncateToInt64(sampling->AsDouble()).value_or(0);
  }
  enable_ = ReadBool(&dict, "enable").value_or(false);
  threshold_ = ReadInt(&dict, "threshold").value_or(0);
  if (const plat::Value* spa = Member(&dict, "spaMode")) spa_mode_ = ToText(*spa);
}
