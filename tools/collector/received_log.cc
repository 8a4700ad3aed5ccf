#include "tools/collector/received_log.h"

namespace collector {
namespace {

plat::Value PairsToObject(const std::vector<KeyValue>& pairs) {
  plat::Value object = plat::Value::MakeObject();
  for (const KeyValue& p : pairs) object.Set(SanitizeUtf8(p.key), SanitizeUtf8(p.value));
  return object;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t ValidSequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (b0 == 0xED && byte(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && byte(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string SanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t n = ValidSequenceLength(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

plat::Value ReceivedLog::ToValue() const {
  plat::Value v = plat::Value::MakeObject();
  v.Set("upload", upload);
  v.Set("time", static_cast<int64_t>(time));
  v.Set("contents", PairsToObject(contents));
  if (source) v.Set("source", SanitizeUtf8(*source));
  if (topic) v.Set("topic", SanitizeUtf8(*topic));
  v.Set("tags", PairsToObject(tags));
  v.Set("query", PairsToObject(query));
  v.Set("client_ip", client_ip);
  return v;
}

std::string ReceivedLog::ToJsonLine() const { return ToValue().ToJson(); }

}  // namespace collector
