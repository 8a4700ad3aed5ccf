// Web-tracking JSON conversion. See log_webtracking.h.
#include "c_producer/src/log_webtracking.h"

#include <lz4.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "c_producer/src/log_api.h"

namespace {

// Largest raw log group this converter takes (the LZ4 block input limit).
constexpr size_t kMaxRaw = static_cast<size_t>(LZ4_MAX_INPUT_SIZE);

// Tags are plain varints. In the protobuf wire format a tag is the field number times 8 plus the
// wire type, so 0x0A is field 1 length-delimited and 0x08 is field 1 varint.
bool ReadTag(const unsigned char **p, const unsigned char *end, uint32_t *tag) {
  return read_length_from_pb(p, end, tag);
}

// A Content or LogTag: { 1: key, 2: value }.
bool ReadPair(std::string_view msg, std::string_view *key, std::string_view *value) {
  // Only 0x0A (key) and 0x12 (value), each length-delimited, are accepted. A repeated one replaces
  // the earlier view, and a missing one stays empty. The views point into msg.
  const unsigned char *p = reinterpret_cast<const unsigned char *>(msg.data());
  const unsigned char *end = p + msg.size();
  *key = {};
  *value = {};
  while (p < end) {
    uint32_t tag;
    std::string_view field;
    if (!ReadTag(&p, end, &tag) || (tag != 0x0A && tag != 0x12) ||
        !read_chars_from_pb(&p, end, &field)) {
      return false;
    }
    (tag == 0x0A ? *key : *value) = field;
  }
  return true;
}

// One Log as a JSON object appended to out.
bool PutLog(std::string_view msg, std::string *out) {
  // The time and each key/value go in with a trailing comma, which remove_comma strips before the
  // closing brace; an empty Log gives {}. Any tag other than time (0x08) or content (0x12) fails
  // the whole group.
  const unsigned char *p = reinterpret_cast<const unsigned char *>(msg.data());
  const unsigned char *end = p + msg.size();
  out->push_back('{');
  while (p < end) {
    uint32_t tag;
    if (!ReadTag(&p, end, &tag)) return false;
    if (tag == 0x08) {
      // The time is always written in five bytes.
      const unsigned char *start = p;
      uint32_t time;
      // A time encoded in fewer bytes, such as 5 in one byte, fails this check and so the whole
      // group. A time of 0 is left out of the object.
      if (!read_length_from_pb(&p, end, &time) || p - start != 5) return false;
      if (time != 0) {
        obx_debug_log("serialize_pb_buffer_to_webtracking, time: %d", static_cast<int>(time));
        char text[32];
        std::snprintf(text, sizeof(text), "\"__time__\":%u,", time);
        out->append(text);
      }
    } else if (tag == 0x12) {
      std::string_view content, key, value;
      if (!read_chars_from_pb(&p, end, &content) || !ReadPair(content, &key, &value)) return false;
      put_kv(out, key, value, true);
    } else {
      return false;
    }
  }
  remove_comma(out);
  out->push_back('}');
  return true;
}

}  // namespace

// Reserves eight spare bytes for escapes, and longer output just grows the string. Bytes 128 and
// above pass through untouched.
std::string escape_json(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (unsigned char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 32) {
          char u[8];
          std::snprintf(u, sizeof(u), "\\u%04X", c);
          out += u;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

void put_kv(std::string *out, std::string_view key, std::string_view value, bool comma) {
  out->push_back('"');
  out->append(escape_json(key));
  out->append("\":\"");
  out->append(escape_json(value));
  out->push_back('"');
  if (comma) out->push_back(',');
}

void remove_comma(std::string *out) {
  if (!out->empty() && out->back() == ',') out->pop_back();
}

// Seven bits per byte, low group first, while the high bit is set: 0x96 0x01 gives 0x16 + (1 << 7)
// = 150. Five bytes hold up to 35 bits, so values above 32 bits are refused, and a sixth
// continuation byte also fails. *p moves only on success.
bool read_length_from_pb(const unsigned char **p, const unsigned char *end, uint32_t *value) {
  uint64_t v = 0;
  const unsigned char *q = *p;
  for (int i = 0; i < 5; ++i) {
    if (q >= end) return false;
    unsigned char b = *q++;
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      if (v > UINT32_MAX) return false;
      *value = static_cast<uint32_t>(v);
      *p = q;
      return true;
    }
  }
  return false;
}

bool read_chars_from_pb(const unsigned char **p, const unsigned char *end, std::string_view *out) {
  uint32_t len;
  const unsigned char *q = *p;
  if (!read_length_from_pb(&q, end, &len)) return false;
  // The check compares end - q with len rather than q + len with end, so a huge length cannot wrap
  // the pointer. *p stays put on failure.
  if (static_cast<size_t>(end - q) < len) return false;
  *out = std::string_view(reinterpret_cast<const char *>(q), len);
  *p = q + len;
  return true;
}

bool log_group_to_webtracking_json(const char *pb, size_t length, std::string *json) {
  // The first byte must be the tag of a Log (field 1, length-delimited), so an empty buffer or one
  // starting with another field is refused.
  if (pb == nullptr || length == 0 || static_cast<unsigned char>(pb[0]) != 0x0A) return false;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(pb);
  const unsigned char *end = p + length;
  std::string logs = "[";
  std::string tags = "{";
  std::string head = "{";
  // Every top-level field is read as length-delimited before its tag is checked: 0x0A is a Log,
  // 0x1A the topic, 0x22 the source and 0x32 a tag pair; anything else fails. A repeated topic or
  // source appends its key again.
  while (p < end) {
    uint32_t tag;
    std::string_view field;
    if (!ReadTag(&p, end, &tag) || !read_chars_from_pb(&p, end, &field)) return false;
    switch (tag) {
      case 0x0A:
        obx_debug_log("serialize_pb_buffer_to_webtracking, start process single log.");
        if (!PutLog(field, &logs)) return false;
        logs.push_back(',');
        break;
      case 0x1A:
        obx_debug_log("serialize_pb_buffer_to_webtracking, topic: %.*s",
                      static_cast<int>(field.size()), field.data());
        put_kv(&head, "__topic__", field, true);
        break;
      case 0x22:
        obx_debug_log("serialize_pb_buffer_to_webtracking, source: %.*s",
                      static_cast<int>(field.size()), field.data());
        put_kv(&head, "__source__", field, true);
        break;
      case 0x32: {
        std::string_view key, value;
        if (!ReadPair(field, &key, &value)) return false;
        put_kv(&tags, key, value, true);
        break;
      }
      default:
        return false;
    }
  }
  remove_comma(&logs);
  logs.push_back(']');
  remove_comma(&tags);
  tags.push_back('}');
  *json = head + "\"__logs__\":" + logs + ",\"__tags__\":" + tags + "}";
  obx_debug_log("serialize_pb_buffer_to_webtracking, log package has been processed.");
  return true;
}

// The converting helper can throw on allocation, hence the try, which turns that into 0. The copy
// includes the terminating zero, so *out is also a C string.
size_t serialize_pb_buffer_to_webtracking(const char *pb, size_t length, char **out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  std::string json;
  try {
    if (!log_group_to_webtracking_json(pb, length, &json)) return 0;
  } catch (...) {
    return 0;  // out of memory
  }
  char *copy = static_cast<char *>(std::malloc(json.size() + 1));
  if (copy == nullptr) return 0;
  std::memcpy(copy, json.data(), json.size() + 1);
  *out = copy;
  return json.size();
}

int pb_to_webtracking(lz4_log_buf *buffer, lz4_log_buf **out, int compressed) {
  obx_debug_log("[sender] pb_to_webtracking start.");
  if (out == nullptr) return -1;
  *out = nullptr;
  // raw_length must be within the LZ4 input limit, and length must fit the int the LZ4 calls take.
  if (buffer == nullptr || buffer->raw_length == 0 || buffer->raw_length > kMaxRaw ||
      buffer->length > static_cast<uint64_t>(INT_MAX)) {
    return -1;
  }
  std::vector<char> raw;
  std::string json;
  try {
    raw.resize(static_cast<size_t>(buffer->raw_length));
    if (compressed) {
      int n = LZ4_decompress_safe(reinterpret_cast<const char *>(buffer->data), raw.data(),
                                  static_cast<int>(buffer->length), static_cast<int>(raw.size()));
      // The block must expand to exactly raw_length bytes; any other count means the stored length
      // and the block disagree.
      if (n < 0 || static_cast<size_t>(n) != raw.size()) {
        obx_fatal_log("[sender] pb_to_webtracking, LOG_LZ4_decompress_safe error");
        return -1;
      }
    } else {
      // An uncompressed buffer holds its bytes as they are, so both lengths must match.
      if (buffer->length != buffer->raw_length) return -1;
      std::memcpy(raw.data(), buffer->data, raw.size());
    }
    if (!log_group_to_webtracking_json(raw.data(), raw.size(), &json)) return -1;
  } catch (...) {
    return -1;
  }
  // The JSON can be longer than the raw group, so it is checked against the LZ4 limit again before
  // the int cast.
  if (json.size() > kMaxRaw) return -1;
  const int json_len = static_cast<int>(json.size());
  lz4_log_buf *converted = nullptr;
  if (compressed) {
    const int bound = LZ4_compressBound(json_len);
    // One allocation holds the header and the body, sized by LZ4_compressBound so compression
    // cannot run out of room; length then records the compressed size.
    converted = static_cast<lz4_log_buf *>(std::malloc(sizeof(lz4_log_buf) + static_cast<size_t>(bound)));
    int n = converted ? LZ4_compress_default(json.data(), reinterpret_cast<char *>(converted->data),
                                             json_len, bound)
                      : 0;
    if (n <= 0) {
      obx_fatal_log("[sender] pb_to_webtracking, LOG_LZ4_compress_default error");
      std::free(converted);
      return -1;
    }
    converted->length = static_cast<uint64_t>(n);
  } else {
    converted = static_cast<lz4_log_buf *>(std::malloc(sizeof(lz4_log_buf) + json.size()));
    if (converted == nullptr) return -1;
    std::memcpy(converted->data, json.data(), json.size());
    converted->length = json.size();
  }
  converted->raw_length = json.size();
  *out = converted;
  obx_debug_log("[sender] pb_to_webtracking end.");
  return 0;
}
