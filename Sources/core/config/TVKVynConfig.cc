/*
 * Builds a configuration document and its session and report parts from a JSON object. A valid
 * document always gets session, report and tracing objects. Each is built from defaults when its
 * key is missing or not an object, because the readers then pass nullptr. Collectors are kept in a
 * map keyed by their name.
 */
#include "core/config/TVKVynConfig.h"

#include "core/config/config_json_read.h"

using namespace tvk_config_json;

std::shared_ptr<const TVKSessionConfig> TVKSessionConfig::sessionConfig(const plat::Value* dict) {
  return std::make_shared<const TVKSessionConfig>(dict);
}

TVKSessionConfig::TVKSessionConfig(const plat::Value* dict) {
  // Any number except NaN is kept as written, so 50 stays an integer and 12.5 stays a double.
  if (const plat::Value* sampling = ReadNumber(dict, "sampling")) sampling_ = *sampling;
}

std::shared_ptr<const TVKReportConfig> TVKReportConfig::reportConfig(const plat::Value* dict) {
  return std::make_shared<const TVKReportConfig>(dict);
}

TVKReportConfig::TVKReportConfig(const plat::Value* dict) {
  // Doubles are truncated, so a flush_interval of 2500.9 gives 2500; strings and booleans fall
  // back to the defaults.
  flush_interval_ = ReadInt(dict, "flush_interval").value_or(5000);
  max_batch_count_ = ReadInt(dict, "max_batch_count").value_or(50);
}

std::shared_ptr<const TVKVynConfig> TVKVynConfig::config(const plat::Value* dict) {
  return std::make_shared<const TVKVynConfig>(dict);
}

TVKVynConfig::TVKVynConfig(const plat::Value* dict) {
  if (dict == nullptr || !dict->is_object() || dict->empty()) {
    invalid_ = true;
    enabled_ = false;
    return;
  }
  // A valid document without "enable" is enabled, while "enable": 0 disables it.
  enabled_ = ReadBool(dict, "enable").value_or(true);
  session_ = TVKSessionConfig::sessionConfig(ReadObject(dict, "session"));
  report_ = TVKReportConfig::reportConfig(ReadObject(dict, "report"));
  tracing_ = TVKTracingConfig::tracingConfig(ReadObject(dict, "tracing"));
  if (const plat::Value* collectors = ReadArray(dict, "collectors")) {
    collectors_.emplace();
    for (const plat::Value& element : collectors->array()) {
      // Elements without a string "name" are skipped. Because the map is keyed by name, a second
      // collector with the same name replaces the first.
      if (!element.is_object() || !ReadString(&element, "name")) continue;
      auto module = TVKModuleConfig::moduleWithVynConfig(element);
      (*collectors_)[module->name()] = std::move(module);
    }
  }
}
