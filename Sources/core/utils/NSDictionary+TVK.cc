#include "core/utils/NSDictionary+TVK.h"

#include <cmath>

#include "core/utils/NSData+TVK.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

namespace tvk_json_internal {

WriteCheck CheckWritable(const plat::Value& value) {
  switch (value.type()) {
    case plat::Value::Type::kDouble:
      return std::isfinite(value.AsDouble()) ? WriteCheck::kOk : WriteCheck::kInvalidObject;
    case plat::Value::Type::kString:
      return NSDataTVK::tvk_isValidUTF8(value.str()) ? WriteCheck::kOk : WriteCheck::kInvalidText;
    case plat::Value::Type::kArray:
      for (const plat::Value& e : value.array()) {
        WriteCheck c = CheckWritable(e);
        if (c != WriteCheck::kOk) return c;
      }
      return WriteCheck::kOk;
    case plat::Value::Type::kObject:
      for (const auto& [k, e] : value.object()) {
        if (!NSDataTVK::tvk_isValidUTF8(k)) return WriteCheck::kInvalidText;
        WriteCheck c = CheckWritable(e);
        if (c != WriteCheck::kOk) return c;
      }
      return WriteCheck::kOk;
    default:
      return WriteCheck::kOk;
  }
}

bool AppendIfWritable(const plat::Value& value, const char* category, std::string& out) {
  switch (CheckWritable(value)) {
    case WriteCheck::kOk:
      plat::AppendJson(value, out);
      return true;
    case WriteCheck::kInvalidObject:
      return false;
    case WriteCheck::kInvalidText:
      TVKLogger::warn("%s to json string error. %s", category, "a string is not valid UTF-8");
      return false;
  }
  return false;
}

}  // namespace tvk_json_internal

namespace NSDictionaryTVK {

TVKOptionalString toData(const plat::Value& dictionary) {
  std::string json;
  if (!appendJSONString(dictionary, json)) return std::nullopt;
  return json;
}

TVKOptionalString toJSONString(const plat::Value& dictionary) { return toData(dictionary); }

bool appendJSONString(const plat::Value& dictionary, std::string& out) {
  return dictionary.is_object() && tvk_json_internal::AppendIfWritable(dictionary, "[dictionary]", out);
}

const plat::Value* tvk_toDictionary(const plat::Value* object) {
  return object && object->is_object() ? object : nullptr;
}

}  // namespace NSDictionaryTVK
