/*
 * Decodes and encodes the /agentconfig messages using ProtoReader and hand-written varint writers.
 * DecodeConfigRequest and DecodeConfigResponse walk the top-level fields and hand nested bytes to
 * DecodeEntry, DecodeOpaque and DecodeAttributes. Each layer wraps an error with its place through
 * Within, so a failure reads as a path such as request, entry, field. EncodeConfigResponse writes
 * field 1 first, then the entries, the flag and an optional opaque. SelectConfigEntries decides
 * which configured entries answer a request, comparing them with the versions the client holds.
 */
#include "tools/collector/config_exchange.h"

#include "tools/collector/protobuf_reader.h"

namespace collector {
namespace {

// Sets only the fields that are present, so absent ones keep the caller's defaults: version -1 and
// content nullopt. A repeated field overwrites the earlier value.
Status DecodeEntry(std::string_view bytes, ConfigEntry* entry) {
  ProtoReader reader(bytes);
  while (!reader.AtEnd()) {
    uint32_t field;
    WireType type;
    if (Status s = reader.ReadKey(&field, &type); !s.ok()) return s;
    std::string_view text;
    uint64_t number = 0;
    if (field == 1) {
      if (Status s = reader.ReadBytesField(field, type, &text); !s.ok()) return s;
      entry->type.assign(text);
    } else if (field == 2) {
      if (Status s = reader.ReadVarintField(field, type, &number); !s.ok()) return s;
      // A negative version arrives as a ten-byte varint of its two's complement. For example, -1
      // reads as UINT64_MAX and casts back to -1.
      entry->version = static_cast<int64_t>(number);
    } else if (field == 3) {
      if (Status s = reader.ReadBytesField(field, type, &text); !s.ok()) return s;
      entry->content = std::string(text);
    } else if (Status s = reader.SkipValue(type); !s.ok()) {
      return s;
    }
  }
  return Status::Ok();
}

// The opaque uses fields 3/4 in requests and 5/6/7 in answers.
Status DecodeOpaque(std::string_view bytes, uint32_t first_field, uint32_t second_field,
                    uint32_t text_field, ConfigOpaque* opaque) {
  // The request decoder passes 0 for text_field, which is not a valid protobuf field number, so
  // there only first and second are read.
  ProtoReader reader(bytes);
  while (!reader.AtEnd()) {
    uint32_t field;
    WireType type;
    if (Status s = reader.ReadKey(&field, &type); !s.ok()) return s;
    uint64_t number = 0;
    if (field == first_field || field == second_field) {
      if (Status s = reader.ReadVarintField(field, type, &number); !s.ok()) return s;
      (field == first_field ? opaque->first : opaque->second) = static_cast<int64_t>(number);
    } else if (field == text_field) {
      std::string_view text;
      if (Status s = reader.ReadBytesField(field, type, &text); !s.ok()) return s;
      opaque->text = std::string(text);
    } else if (Status s = reader.SkipValue(type); !s.ok()) {
      return s;
    }
  }
  return Status::Ok();
}

// Only field 100 is read, as a nested key (1) and value (2) pair. A missing half stays empty, and
// duplicate keys are all appended in wire order.
Status DecodeAttributes(std::string_view bytes, std::vector<KeyValue>* attributes) {
  ProtoReader reader(bytes);
  while (!reader.AtEnd()) {
    uint32_t field;
    WireType type;
    if (Status s = reader.ReadKey(&field, &type); !s.ok()) return s;
    if (field != 100) {
      if (Status s = reader.SkipValue(type); !s.ok()) return s;
      continue;
    }
    std::string_view attribute;
    if (Status s = reader.ReadBytesField(field, type, &attribute); !s.ok()) return s;
    ProtoReader inner(attribute);
    KeyValue pair;
    while (!inner.AtEnd()) {
      uint32_t f;
      WireType t;
      if (Status s = inner.ReadKey(&f, &t); !s.ok()) return s;
      std::string_view text;
      if (f == 1 || f == 2) {
        if (Status s = inner.ReadBytesField(f, t, &text); !s.ok()) return s;
        (f == 1 ? pair.key : pair.value).assign(text);
      } else if (Status s = inner.SkipValue(t); !s.ok()) {
        return s;
      }
    }
    attributes->push_back(std::move(pair));
  }
  return Status::Ok();
}

// The version is always written, so -1 costs ten bytes. Content is written only when set. The
// whole body is then nested as a length-delimited `field`.
void AppendEntry(uint32_t field, const ConfigEntry& entry, std::string* out) {
  std::string body;
  AppendBytesField(1, entry.type, &body);
  AppendKey(2, 0, &body);
  AppendVarint(static_cast<uint64_t>(entry.version), &body);
  if (entry.content) AppendBytesField(3, *entry.content, &body);
  AppendBytesField(field, body, out);
}

}  // namespace

// Writes seven bits per byte, low bits first, with the high bit marking that more bytes follow.
// For example, 300 becomes 0xAC 0x02.
void AppendVarint(uint64_t value, std::string* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

void AppendKey(uint32_t field, uint8_t wire_type, std::string* out) {
  // The key is field << 3 | wire type. For example, field 1 with wire type 2 gives 0x0A.
  AppendVarint((static_cast<uint64_t>(field) << 3) | wire_type, out);
}

void AppendBytesField(uint32_t field, std::string_view bytes, std::string* out) {
  AppendKey(field, 2, out);
  AppendVarint(bytes.size(), out);
  out->append(bytes);
}

Status DecodeConfigRequest(std::string_view bytes, ConfigRequest* request) {
  *request = ConfigRequest();
  // Rejected even though an empty buffer is a valid protobuf message.
  if (bytes.empty()) return Status::Error("empty configuration request");
  ProtoReader reader(bytes);
  while (!reader.AtEnd()) {
    uint32_t field;
    WireType type;
    if (Status s = reader.ReadKey(&field, &type); !s.ok()) return s.Within("request");
    std::string_view text;
    Status s;
    switch (field) {
      case 2:
        // Scalar fields that repeat keep the last value, while field 11 appends an entry each
        // time.
        s = reader.ReadVarintField(field, type, &request->sequence);
        break;
      case 3:
        s = reader.ReadVarintField(field, type, &request->constant);
        break;
      case 4:
        s = reader.ReadBytesField(field, type, &text);
        if (s.ok()) request->instance_id.assign(text);
        break;
      case 5:
        s = reader.ReadBytesField(field, type, &text);
        if (s.ok()) request->agent_type.assign(text);
        break;
      case 6:
        s = reader.ReadBytesField(field, type, &text);
        if (s.ok()) s = DecodeAttributes(text, &request->attributes).Within("attributes");
        break;
      case 11: {
        s = reader.ReadBytesField(field, type, &text);
        ConfigEntry entry;
        // The error names the index the entry would have had, such as "entry 2".
        if (s.ok()) s = DecodeEntry(text, &entry).Within("entry " + std::to_string(request->entries.size()));
        if (s.ok()) request->entries.push_back(std::move(entry));
        break;
      }
      case 13:
        s = reader.ReadVarintField(field, type, &request->flag);
        break;
      case 14: {
        s = reader.ReadBytesField(field, type, &text);
        ConfigOpaque opaque;
        if (s.ok()) s = DecodeOpaque(text, 3, 4, 0, &opaque).Within("opaque");
        // The opaque is stored only after it decoded fully, so a bad one leaves request->opaque
        // empty.
        if (s.ok()) request->opaque = opaque;
        break;
      }
      default:
        s = reader.SkipValue(type);
    }
    if (!s.ok()) return s.Within("request");
  }
  return Status::Ok();
}

Status DecodeConfigResponse(std::string_view bytes, ConfigResponse* response) {
  *response = ConfigResponse();
  // 0x0A is the key of field 1 with wire type 2. Answers whose first field is anything else are
  // refused, as clients do.
  if (bytes.empty() || bytes[0] != 0x0A) return Status::Error("answer does not start with field 1");
  ProtoReader reader(bytes);
  while (!reader.AtEnd()) {
    uint32_t field;
    WireType type;
    if (Status s = reader.ReadKey(&field, &type); !s.ok()) return s.Within("answer");
    std::string_view text;
    uint64_t number = 0;
    Status s;
    switch (field) {
      case 1:
        s = reader.ReadBytesField(field, type, &text);
        if (s.ok()) response->text.assign(text);
        break;
      case 5: {
        s = reader.ReadBytesField(field, type, &text);
        ConfigEntry entry;
        if (s.ok()) s = DecodeEntry(text, &entry).Within("entry " + std::to_string(response->entries.size()));
        if (s.ok()) response->entries.push_back(std::move(entry));
        break;
      }
      case 7:
        s = reader.ReadVarintField(field, type, &number);
        if (s.ok()) response->flag = static_cast<int64_t>(number);
        break;
      case 8: {
        s = reader.ReadBytesField(field, type, &text);
        ConfigOpaque opaque;
        if (s.ok()) s = DecodeOpaque(text, 5, 6, 7, &opaque).Within("opaque");
        if (s.ok()) response->opaque = opaque;
        break;
      }
      default:
        s = reader.SkipValue(type);
    }
    if (!s.ok()) return s.Within("answer");
  }
  return Status::Ok();
}

std::string EncodeConfigResponse(const ConfigResponse& response) {
  std::string out;
  // Written even when the text is empty, so every encoded answer starts with 0x0A and passes
  // DecodeConfigResponse's first check.
  AppendBytesField(1, response.text, &out);
  for (const ConfigEntry& entry : response.entries) AppendEntry(5, entry, &out);
  // The flag is always written. Its default of 1 in ConfigResponse therefore reaches the wire.
  AppendKey(7, 0, &out);
  AppendVarint(static_cast<uint64_t>(response.flag), &out);
  if (response.opaque) {
    std::string body;
    AppendKey(5, 0, &body);
    AppendVarint(static_cast<uint64_t>(response.opaque->first), &body);
    AppendKey(6, 0, &body);
    AppendVarint(static_cast<uint64_t>(response.opaque->second), &body);
    // First and second are always written, and the text (the client IP) only when set.
    if (response.opaque->text) AppendBytesField(7, *response.opaque->text, &body);
    AppendBytesField(8, body, &out);
  }
  return out;
}

std::vector<ConfigEntry> SelectConfigEntries(const std::vector<ConfigEntry>& configured,
                                             const ConfigRequest& request) {
  std::vector<ConfigEntry> answer;
  for (const ConfigEntry& wanted : request.entries) {
    bool already = false;
    // Duplicates are checked only against types already answered. For a request [A v3, A v2] with
    // configured A v3, the first ask is skipped as same-version, and the second still yields A v3.
    for (const ConfigEntry& a : answer) already = already || a.type == wanted.type;
    if (already) continue;
    for (const ConfigEntry& entry : configured) {
      // A configured entry with the client's version is passed over, not treated as final. With
      // configured [A v3, A v4] and a client holding v3, the answer is A v4.
      if (entry.type != wanted.type || entry.version == wanted.version) continue;
      ConfigEntry out = entry;
      // Clients take an entry only when it has content; a removal carries an
      // empty one.
      if (!out.content) out.content = std::string();
      answer.push_back(std::move(out));
      break;
    }
  }
  return answer;
}

}  // namespace collector
