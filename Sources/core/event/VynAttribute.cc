#include "core/event/VynAttribute.h"

#include <algorithm>

namespace {

int64_t TypeOf(const plat::Value& v) {
  switch (v.type()) {
    case plat::Value::Type::kInt:
      return VynAttribute::kTypeInt;
    case plat::Value::Type::kDouble:
      return VynAttribute::kTypeDouble;
    case plat::Value::Type::kBool:
      return VynAttribute::kTypeBool;
    default:
      return VynAttribute::kTypeString;
  }
}

}  // namespace

VynAttribute::VynAttribute(plat::Value value) : value_(std::move(value)) {
  value_type_ = TypeOf(value_);
}

VynAttribute VynAttribute::stringValue(std::string value) {
  return VynAttribute(plat::Value(std::move(value)), kTypeString);
}
VynAttribute VynAttribute::intValue(int32_t value) {
  return VynAttribute(plat::Value(static_cast<int64_t>(value)), kTypeInt);
}
VynAttribute VynAttribute::doubleValue(double value) {
  return VynAttribute(plat::Value(value), kTypeDouble);
}
VynAttribute VynAttribute::boolValue(bool value) { return VynAttribute(plat::Value(value), kTypeBool); }

std::optional<std::string> VynAttribute::stringValue() const {
  switch (value_.type()) {
    case plat::Value::Type::kNull:
      return std::nullopt;
    case plat::Value::Type::kString:
      return value_.str();
    case plat::Value::Type::kBool:
      return std::string(value_.AsBool() ? "1" : "0");
    case plat::Value::Type::kInt:
      return std::to_string(value_.AsInt());
    case plat::Value::Type::kDouble:
      return plat::FormatDouble(value_.AsDouble());
    default:
      return value_.ToJson();
  }
}

std::vector<VynAttributes::Entry>::iterator VynAttributes::LowerBound(std::string_view key) {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const Entry& e, std::string_view k) { return e.first < k; });
}

void VynAttributes::set(std::string_view key, VynAttribute value) {
  auto it = LowerBound(key);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    entries_.emplace(it, std::string(key), std::move(value));
  }
}

const VynAttribute* VynAttributes::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

bool VynAttributes::erase(std::string_view key) {
  auto it = LowerBound(key);
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

void VynAttributes::merge(const VynAttributes& other) {
  if (entries_.empty()) {
    entries_ = other.entries_;
    return;
  }
  for (const Entry& e : other.entries_) set(e.first, e.second);
}
