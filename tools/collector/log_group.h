// Decoding of an uploaded log group (the body of POST /rum/mobile/upload
// after LZ4 decompression), written against the wire format independently of
// the agent's encoder, so that it checks what the agent really sends.
//
//   LogGroup: 1 logs (repeated Log), 3 topic, 4 source, 6 tags (repeated LogTag)
//   Log:      1 time (varint, 32-bit seconds), 2 contents (repeated Content)
//   Content / LogTag: 1 key (bytes), 2 value (bytes)
//
// The decoder is strict where the format is: wrong wire types, truncation,
// lengths past the end, a log without time, a time beyond 32 bits and a
// content or tag without key or value are errors. Unknown fields are skipped.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/collector/status.h"

namespace collector {

struct KeyValue {
  std::string key;
  std::string value;
  bool operator==(const KeyValue&) const = default;
};

struct DecodedLog {
  uint32_t time = 0;
  // Bytes the time varint took on the wire (the agent always writes 5).
  size_t time_length = 0;
  std::vector<KeyValue> contents;  // in wire order
};

struct DecodedLogGroup {
  std::vector<DecodedLog> logs;  // in wire order
  std::optional<std::string> topic;
  std::optional<std::string> source;
  std::vector<KeyValue> tags;  // in wire order
};

// Decodes `bytes` into `group` (which is overwritten). On error `group` holds
// whatever was decoded before the fault and must not be used.
Status DecodeLogGroup(std::string_view bytes, DecodedLogGroup* group);

// Looks up the first pair with `key`; nullptr when absent.
const std::string* FindValue(const std::vector<KeyValue>& pairs, std::string_view key);

}  // namespace collector
