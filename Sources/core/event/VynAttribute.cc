#include "core/event/VynAttribute.h"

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
VynAttribute VynAttribute::boolValue(bool value) {
  return VynAttribute(plat::Value(value), kTypeBool);
}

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

const VynAttributes::Entry* VynAttributes::Find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.first.size() == key.size() && !key.empty() && e.first[0] == key[0] && e.first == key) {
      return &e;
    }
  }
  return nullptr;
}

void VynAttributes::set(std::string_view key, VynAttribute value) {
  if (const Entry* e = Find(key)) {
    const_cast<Entry*>(e)->second = std::move(value);
  } else {
    entries_.emplace_back(std::string(key), std::move(value));
  }
}

const VynAttribute* VynAttributes::find(std::string_view key) const {
  const Entry* e = Find(key);
  return e ? &e->second : nullptr;
}

bool VynAttributes::erase(std::string_view key) {
  const Entry* e = Find(key);
  if (!e) return false;
  entries_.erase(entries_.begin() + (e - entries_.data()));
  return true;
}

void VynAttributes::merge(const VynAttributes& other) {
  if (entries_.empty()) {
    entries_ = other.entries_;
    return;
  }
  for (const Entry& e : other.entries_) set(e.first, e.second);
}

bool VynAttributes::operator==(const VynAttributes& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (const Entry& e : entries_) {
    const VynAttribute* o = other.find(e.first);
    if (!o || !(*o == e.second)) return false;
  }
  return true;
}
