#include "core/utils/NSArray+TVK.h"

#include "core/utils/NSDictionary+TVK.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

namespace NSArrayTVK {

TVKOptionalString toJSONString(const plat::Value& array) {
  if (!array.is_array()) return std::nullopt;
  switch (tvk_json_internal::CheckWritable(array)) {
    case tvk_json_internal::WriteCheck::kOk:
      return array.ToJson();
    case tvk_json_internal::WriteCheck::kInvalidObject:
      return std::nullopt;
    case tvk_json_internal::WriteCheck::kInvalidText:
      TVKLogger::warn("[array] to json string error. %s", "a string is not valid UTF-8");
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace NSArrayTVK
