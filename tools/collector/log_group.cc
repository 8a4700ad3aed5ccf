/*
 * Decodes an uploaded log group with nested ProtoReader walks. DecodeLogGroup reads the group's
 * fields, passes each log's bytes to DecodeLog and each tag's bytes to DecodePair, and DecodeLog
 * passes each content's bytes to DecodePair. Each level runs its own reader over a string_view
 * into the caller's buffer, so nothing is copied until a key, value, topic or source is assigned
 * into a std::string. Errors travel back up wrapped by Within() with the zero-based index of the
 * log, content or tag where they arose. FindValue is a separate linear lookup over the decoded
 * pairs.
 */
#include "tools/collector/log_group.h"

#include "tools/collector/protobuf_reader.h"

namespace collector {
namespace {

// Content and LogTag share one shape: key (1) and value (2), both required.
Status DecodePair(std::string_view bytes, KeyValue* pair) {
  ProtoReader reader(bytes);
  bool has_key = false;
  bool has_value = false;
  while (!reader.AtEnd()) {
    uint32_t field;
    WireType type;
    if (Status s = reader.ReadKey(&field, &type); !s.ok()) return s;
    std::string_view text;
    // A key or value that appears twice is overwritten, so the last occurrence wins and the repeat
    // is not an error.
    if (field == 1 || field == 2) {
      if (Status s = reader.ReadBytesField(field, type, &text); !s.ok()) return s;
      (field == 1 ? pair->key : pair->value).assign(text);
      (field == 1 ? has_key : has_value) = true;
    } else if (Status s = reader.SkipValue(type); !s.ok()) {
      return s;
    }
  }
  // Both flags are checked only after the loop, so an empty pair reports the missing key first,
  // not the missing value.
  if (!has_key) return Status::Error("missing key");
  if (!has_value) return Status::Error("missing value");
  return Status::Ok();
}

Status DecodeLog(std::string_view bytes, DecodedLog* log) {
  ProtoReader reader(bytes);
  bool has_time = false;
  while (!reader.AtEnd()) {
    uint32_t field;
    WireType type;
    if (Status s = reader.ReadKey(&field, &type); !s.ok()) return s;
    if (field == 1) {
      uint64_t time = 0;
      // time_length keeps the encoded width even when the value is small: the bytes 0x80 0x80 0x80
      // 0x80 0x00 decode to 0 with a width of 5.
      if (Status s = reader.ReadVarintField(field, type, &time, &log->time_length); !s.ok()) {
        return s;
      }
      // ReadVarint accepts up to 64 bits, so the 32-bit limit is enforced here: 4294967295 passes
      // and 4294967296 fails.
      if (time > 0xFFFFFFFFu) return Status::Error("time " + std::to_string(time) + " above 32 bits");
      // A repeated time field overwrites the earlier one.
      log->time = static_cast<uint32_t>(time);
      has_time = true;
    } else if (field == 2) {
      std::string_view content;
      if (Status s = reader.ReadBytesField(field, type, &content); !s.ok()) return s;
      KeyValue pair;
      if (Status s = DecodePair(content, &pair); !s.ok()) {
        // The number given is the count of contents already decoded, which is the zero-based
        // position of the failing content.
        return s.Within("content " + std::to_string(log->contents.size()));
      }
      log->contents.push_back(std::move(pair));
    } else if (Status s = reader.SkipValue(type); !s.ok()) {
      return s;
    }
  }
  // A log with contents but no field 1 fails, while a log with a time and no contents is accepted.
  if (!has_time) return Status::Error("log without time");
  return Status::Ok();
}

}  // namespace

// The group is reset first, so after a failure it holds only this call's partial results and none
// from an earlier call.
Status DecodeLogGroup(std::string_view bytes, DecodedLogGroup* group) {
  *group = DecodedLogGroup();
  ProtoReader reader(bytes);
  while (!reader.AtEnd()) {
    uint32_t field;
    WireType type;
    if (Status s = reader.ReadKey(&field, &type); !s.ok()) return s.Within("log group");
    std::string_view value;
    switch (field) {
      case 1: {
        if (Status s = reader.ReadBytesField(field, type, &value); !s.ok()) {
          return s.Within("log group");
        }
        DecodedLog log;
        if (Status s = DecodeLog(value, &log); !s.ok()) {
          return s.Within("log " + std::to_string(group->logs.size()));
        }
        group->logs.push_back(std::move(log));
        break;
      }
      // Setting the optional even for an empty string keeps an empty topic or source apart from an
      // absent one; a repeat replaces the earlier value.
      case 3:
      case 4: {
        if (Status s = reader.ReadBytesField(field, type, &value); !s.ok()) {
          return s.Within(field == 3 ? "topic" : "source");
        }
        (field == 3 ? group->topic : group->source) = std::string(value);
        break;
      }
      case 6: {
        if (Status s = reader.ReadBytesField(field, type, &value); !s.ok()) return s.Within("tag");
        KeyValue tag;
        if (Status s = DecodePair(value, &tag); !s.ok()) {
          return s.Within("tag " + std::to_string(group->tags.size()));
        }
        group->tags.push_back(std::move(tag));
        break;
      }
      // Fields 2 and 5 and any other number land here and are skipped by wire type; a group wire
      // type still fails.
      default:
        if (Status s = reader.SkipValue(type); !s.ok()) return s.Within("log group");
    }
  }
  return Status::Ok();
}

// Returns the first match, so when a key is repeated the earlier value wins.
const std::string* FindValue(const std::vector<KeyValue>& pairs, std::string_view key) {
  for (const KeyValue& p : pairs) {
    if (p.key == key) return &p.value;
  }
  return nullptr;
}

}  // namespace collector
