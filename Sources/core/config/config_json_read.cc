/*
 * Reads typed values out of a JSON object. A missing key, a wrong type or a container that is not
 * an object all count as absent, so callers apply their defaults with value_or. Every reader goes
 * through Member, and ReadInt relies on TruncateToInt64 for doubles. ToText renders any value as
 * text.
 */
#include "core/config/config_json_read.h"

#include "core/utils/TVKTypes.h"

#include <cmath>
#include <limits>

namespace tvk_config_json {

const plat::Value* Member(const plat::Value* object, std::string_view key) {
  // A null pointer or a non-object makes every reader answer absent, so callers can chain reads
  // through ReadObject without checks.
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->Find(key);
}

std::optional<bool> ReadBool(const plat::Value* object, std::string_view key) {
  const plat::Value* v = Member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_bool()) return v->AsBool();
  // Numbers count as booleans: 1 and -3 are true, 0 and 0.0 are false, and NaN is absent.
  if (v->is_int()) return v->AsInt() != 0;
  if (v->is_double()) {
    double d = v->AsDouble();
    if (std::isnan(d)) return std::nullopt;
    return d != 0;
  }
  return std::nullopt;
}

std::optional<int64_t> TruncateToInt64(double d) {
  if (std::isnan(d)) return std::nullopt;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  // Checking the bounds before the cast keeps the cast in range; 1e19 and positive infinity both
  // give INT64_MAX.
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  // Exactly -2^63 is INT64_MIN itself, so returning the minimum there loses nothing.
  if (d <= -kLimit) return std::numeric_limits<int64_t>::min();
  // Inside the range trunc rounds toward zero, so 42.9 gives 42 and -3.7 gives -3.
  return static_cast<int64_t>(std::trunc(d));
}

std::optional<int64_t> ReadInt(const plat::Value* object, std::string_view key) {
  const plat::Value* v = Member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int()) return v->AsInt();
  if (v->is_double()) return TruncateToInt64(v->AsDouble());
  return std::nullopt;
}

const plat::Value* ReadNumber(const plat::Value* object, std::string_view key) {
  const plat::Value* v = Member(object, key);
  if (v == nullptr || !v->is_number()) return nullptr;
  // NaN is refused but infinities pass. The returned pointer refers into `object` and is valid
  // only as long as that object is.
  if (v->is_double() && std::isnan(v->AsDouble())) return nullptr;
  return v;
}

TVKOptionalString ReadString(const plat::Value* object, std::string_view key) {
  const plat::Value* v = Member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->str();
}

const plat::Value* ReadObject(const plat::Value* object, std::string_view key) {
  const plat::Value* v = Member(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const plat::Value* ReadArray(const plat::Value* object, std::string_view key) {
  const plat::Value* v = Member(object, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

TVKOptionalString ToText(const plat::Value& value) {
  switch (value.type()) {
    case plat::Value::Type::kNull:
      return std::nullopt;
    case plat::Value::Type::kBool:
      // true gives "1" and false gives "0", not "true" or "false".
      return std::string(value.AsBool() ? "1" : "0");
    case plat::Value::Type::kInt:
      return std::to_string(value.AsInt());
    case plat::Value::Type::kDouble:
      // Integers use std::to_string, so 7 gives "7"; doubles go through plat::FormatDouble.
      return plat::FormatDouble(value.AsDouble());
    case plat::Value::Type::kString:
      return value.str();
    case plat::Value::Type::kArray:
    case plat::Value::Type::kObject:
      return value.ToJson();
  }
  // Reached only when the type holds a value outside the listed enumerators.
  return std::nullopt;
}

}  // namespace tvk_config_json
