// ReceivedLog is one log as the collector received it, together with the
// context of its upload (group source, topic and tags, the query of the
// upload address, the client's address), and its JSON-lines form.
//
// Thread safety: a plain value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/foundation/value.h"
#include "tools/collector/log_group.h"
#include "tools/collector/utf8.h"

namespace collector {

struct ReceivedLog {
  uint64_t upload = 0;  // 1 for the first accepted upload, 2 for the next...
  uint32_t time = 0;
  std::vector<KeyValue> contents;
  std::optional<std::string> source;
  std::optional<std::string> topic;
  std::vector<KeyValue> tags;
  std::vector<KeyValue> query;
  std::string client_ip;

  const std::string* Content(std::string_view key) const { return FindValue(contents, key); }
  const std::string* Tag(std::string_view key) const { return FindValue(tags, key); }
  const std::string* Query(std::string_view key) const { return FindValue(query, key); }

  // {"upload":N,"time":T,"contents":{...},"source":..,"topic":..,
  //  "tags":{...},"query":{...},"client_ip":".."}; absent source and topic
  // are left out, a repeated key keeps its last value, and bytes that are
  // not UTF-8 become U+FFFD.
  plat::Value ToValue() const;
  // ToValue() as one line of compact JSON, without the newline.
  std::string ToJsonLine() const;
};

}  // namespace collector
