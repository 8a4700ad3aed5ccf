/*
 * Writes plat::Value objects as compact JSON through AppendIfWritable, which maps each fault of
 * plat::AppendExactJson to a result. Only invalid UTF-8 logs; a non-finite number fails without
 * logging. The pointer helper passes objects through and turns everything else into nullptr.
 */
#include "core/utils/NSDictionary+TVK.h"

#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

namespace tvk_json_internal {

bool AppendIfWritable(const plat::Value& value, const char* category, std::string& out) {
  switch (plat::AppendExactJson(value, out)) {
    case plat::JsonFault::kNone:
      return true;
    case plat::JsonFault::kNonFinite:
      return false;
    case plat::JsonFault::kNotUtf8:
      TVKLogger::warn("%s to json string error. %s", category, "a string is not valid UTF-8");
      return false;
  }
  // Reached only for a JsonFault value that none of the cases match.
  return false;
}

}  // namespace tvk_json_internal

namespace NSDictionaryTVK {

TVKOptionalString toData(const plat::Value& dictionary) {
  std::string json;
  if (!appendJSONString(dictionary, json)) return std::nullopt;
  return json;
}

// The same result as toData, since both hold the same JSON text.
TVKOptionalString toJSONString(const plat::Value& dictionary) { return toData(dictionary); }

bool appendJSONString(const plat::Value& dictionary, std::string& out) {
  return dictionary.is_object() && tvk_json_internal::AppendIfWritable(dictionary, "[dictionary]", out);
}

const plat::Value* tvk_toDictionary(const plat::Value* object) {
  return object && object->is_object() ? object : nullptr;
}

}  // namespace NSDictionaryTVK
