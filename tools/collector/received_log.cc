/*
 * Turns a ReceivedLog into a plat::Value object and one line of JSON. Every key and value from the
 * log group and the query passes through SanitizeUtf8, while client_ip is set as it stands.
 */
#include "tools/collector/received_log.h"

namespace collector {
namespace {

plat::Value PairsToObject(const std::vector<KeyValue>& pairs) {
  plat::Value object = plat::Value::MakeObject();
  // The pairs become members of one object rather than an array.
  for (const KeyValue& p : pairs) object.Set(SanitizeUtf8(p.key), SanitizeUtf8(p.value));
  return object;
}

}  // namespace

plat::Value ReceivedLog::ToValue() const {
  plat::Value v = plat::Value::MakeObject();
  v.Set("upload", upload);
  v.Set("time", static_cast<int64_t>(time));
  v.Set("contents", PairsToObject(contents));
  // Only an absent source or topic is left out; an empty string is still written.
  if (source) v.Set("source", SanitizeUtf8(*source));
  if (topic) v.Set("topic", SanitizeUtf8(*topic));
  v.Set("tags", PairsToObject(tags));
  v.Set("query", PairsToObject(query));
  v.Set("client_ip", client_ip);
  return v;
}

std::string ReceivedLog::ToJsonLine() const { return ToValue().ToJson(); }

}  // namespace collector
