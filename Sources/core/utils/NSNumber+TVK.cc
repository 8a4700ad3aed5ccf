#include "core/utils/NSNumber+TVK.h"

#include <cmath>
#include <limits>

namespace NSNumberTVK {

int32_t tvk_roundValue(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(r);
}

plat::Value tvk_toNumber(const plat::Value* object) {
  if (!object) return plat::Value(0);
  switch (object->type()) {
    case plat::Value::Type::kInt:
    case plat::Value::Type::kDouble:
      return *object;
    case plat::Value::Type::kBool:
      return plat::Value(object->AsBool() ? 1 : 0);
    default:
      return plat::Value(0);
  }
}

}  // namespace NSNumberTVK
