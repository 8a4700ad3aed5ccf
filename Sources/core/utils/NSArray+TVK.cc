/*
 * Serialises a plat::Value array to compact JSON; toJSONString fills a fresh string through
 * appendJSONString, which rejects non-arrays before writing.
 */
#include "core/utils/NSArray+TVK.h"

#include "core/utils/NSDictionary+TVK.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

namespace NSArrayTVK {

TVKOptionalString toJSONString(const plat::Value& array) {
  std::string json;
  if (!appendJSONString(array, json)) return std::nullopt;
  return json;
}

bool appendJSONString(const plat::Value& array, std::string& out) {
  return array.is_array() && tvk_json_internal::AppendIfWritable(array, "[array]", out);
}

}  // namespace NSArrayTVK
