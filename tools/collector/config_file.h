// The configuration file the collector answers pulls from, a JSON object
// with one member per configuration type:
//
//   { "rum_app_config": { "version": 3, "content": { ...configuration... } },
//     "rum_web_config": { "version": 1, "content": "{...as text...}" } }
//
// "content" is required: an object or array is sent as compact JSON text, a
// string as it stands. "version" is an integer (default 1); -1 tells clients
// to remove their entry of that type.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/collector/config_exchange.h"
#include "tools/collector/status.h"

namespace collector {

Status ParseConfigJson(std::string_view json, std::vector<ConfigEntry>* entries);
Status LoadConfigFile(const std::string& path, std::vector<ConfigEntry>* entries);

}  // namespace collector
