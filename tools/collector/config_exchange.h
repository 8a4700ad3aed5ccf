// The configuration exchange of POST /agentconfig, in the Protocol Buffers
// wire format, decoded and encoded by hand.
//
// Request:  2 sequence number, 3 constant (2), 4 instance id, 5 agent type,
//           6 attributes { repeated 100 { 1 name, 2 value } },
//           11 repeated entry { 1 type, 2 version (int64), 3 content },
//           13 flag, 14 opaque { 3 first, 4 second }.
// Response: 1 text (always first: clients reject an answer not starting
//           with it), 5 repeated entry { 1 type, 2 version, 3 content },
//           7 flag, 8 opaque { 5 first, 6 second, 7 text (client IP) }.
// Versions and opaque numbers are 64-bit varints (-1 takes ten bytes).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/collector/log_group.h"
#include "tools/collector/status.h"

namespace collector {

struct ConfigEntry {
  std::string type;
  int64_t version = -1;
  std::optional<std::string> content;
  bool operator==(const ConfigEntry&) const = default;
};

struct ConfigOpaque {
  int64_t first = -1;
  int64_t second = -1;
  std::optional<std::string> text;
  bool operator==(const ConfigOpaque&) const = default;
};

struct ConfigRequest {
  uint64_t sequence = 0;
  uint64_t constant = 0;
  std::string instance_id;
  std::string agent_type;
  std::vector<KeyValue> attributes;
  std::vector<ConfigEntry> entries;  // the types the client asks for, with its versions
  uint64_t flag = 0;
  std::optional<ConfigOpaque> opaque;  // only first and second travel in a request
  // Filled by the collector, not part of the message.
  std::string client_ip;
};

struct ConfigResponse {
  std::string text;
  std::vector<ConfigEntry> entries;
  int64_t flag = 1;
  std::optional<ConfigOpaque> opaque;
};

// Strict decoders: wrong wire types and truncation are errors, unknown
// fields are skipped. An empty request is an error.
Status DecodeConfigRequest(std::string_view bytes, ConfigRequest* request);
Status DecodeConfigResponse(std::string_view bytes, ConfigResponse* response);

std::string EncodeConfigResponse(const ConfigResponse& response);

// The entries that answer `request`: for each type the request lists, in its
// order, the configured entry of that type when its version differs from
// the one the client holds. Types the client does not ask for and types
// without a configured entry are left out. An entry configured with
// version -1 tells the client to remove its entry of that type.
std::vector<ConfigEntry> SelectConfigEntries(const std::vector<ConfigEntry>& configured,
                                             const ConfigRequest& request);

// Varint writers, shared with the tests' encoders.
void AppendVarint(uint64_t value, std::string* out);
void AppendKey(uint32_t field, uint8_t wire_type, std::string* out);
void AppendBytesField(uint32_t field, std::string_view bytes, std::string* out);

}  // namespace collector
