/*
 * Turns a JSON object of {type: {"version", "content"}} into ConfigEntry values. LoadConfigFile
 * reads the whole file, hands it to ParseConfigJson and prefixes any error with the path.
 */
#include "tools/collector/config_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Platform/foundation/value.h"

namespace collector {

Status ParseConfigJson(std::string_view json, std::vector<ConfigEntry>* entries) {
  // Entries parsed before an error stay in the vector, so callers must check the Status.
  entries->clear();
  std::optional<plat::Value> doc = plat::Value::ParseJson(json);
  if (!doc) return Status::Error("configuration file is not valid JSON");
  if (!doc->is_object()) return Status::Error("configuration file is not a JSON object");
  for (const auto& [type, item] : doc->object()) {
    if (!item.is_object()) {
      return Status::Error("\"" + type + "\" should be an object with \"version\" and \"content\"");
    }
    ConfigEntry entry;
    entry.type = type;
    // The version defaults to 1 when absent.
    entry.version = 1;
    if (const plat::Value* version = item.Find("version")) {
      if (!version->is_int()) return Status::Error("\"" + type + "\": \"version\" is not an integer");
      entry.version = version->AsInt();
    }
    const plat::Value* content = item.Find("content");
    if (!content) return Status::Error("\"" + type + "\": missing \"content\"");
    if (content->is_string()) {
      entry.content = content->str();
    } else if (content->is_object() || content->is_array()) {
      // Object or array content is stored re-serialised as JSON text, while string content is
      // stored as the string itself.
      entry.content = content->ToJson();
    } else {
      return Status::Error("\"" + type + "\": \"content\" should be an object, array or string");
    }
    entries->push_back(std::move(entry));
  }
  return Status::Ok();
}

Status LoadConfigFile(const std::string& path, std::vector<ConfigEntry>* entries) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("cannot open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Status::Error("cannot read " + path);
  return ParseConfigJson(text.str(), entries).Within(path);
}

}  // namespace collector
