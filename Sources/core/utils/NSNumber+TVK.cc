/*
 * Rounds doubles and clamps them to int32, formats doubles without exponents, and coerces page
 * values to numbers.
 */
#include "core/utils/NSNumber+TVK.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace NSNumberTVK {

int32_t tvk_roundValue(double value) {
  if (std::isnan(value)) return 0;
  // std::round sends halves away from zero: 2.5 gives 3 and -2.5 gives -3. 3e9 hits the upper
  // clamp and answers 2147483647.
  double r = std::round(value);
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(r);
}

std::string tvk_decimalText(double value) {
  if (!std::isfinite(value)) return "0";
  // Fixed notation of a double needs at most 309 integer digits plus the
  // shortest fraction that round-trips.
  char buf[400];
  // to_chars in fixed format with no precision writes the shortest digits that round-trip, so
  // 5e-05 becomes "0.00005".
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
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
