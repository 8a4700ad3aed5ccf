/*
 * Implements the typed attribute value and the small attribute dictionary. An attribute records
 * its kind and holds one of a 64-bit integer, a double, a boolean, a shared text or a shared
 * dynamic value; value(), text() and stringValue() convert it back out on each call. The
 * dictionary is a vector scanned linearly by Find(), which set(), find(), erase() and operator==
 * all go through. Its destructor and reserve() pass storage through one thread-local slot, so the
 * next event on the thread can reuse the storage.
 */
#include "core/event/VynAttribute.h"

#include <charconv>

#include "core/utils/TVKTypes.h"


// Null keeps the default null kind. Arrays, objects and any other type are copied once into a
// shared const value, which copies of the attribute then share.
VynAttribute::VynAttribute(const plat::Value& value) {
  switch (value.type()) {
    case plat::Value::Type::kNull:
      break;
    case plat::Value::Type::kString:
      kind_ = Kind::kString;
      text_ = VynText(value.str());
      break;
    case plat::Value::Type::kInt:
      kind_ = Kind::kInt;
      int_ = value.AsInt();
      break;
    case plat::Value::Type::kDouble:
      kind_ = Kind::kDouble;
      double_ = value.AsDouble();
      break;
    case plat::Value::Type::kBool:
      kind_ = Kind::kBool;
      bool_ = value.AsBool();
      break;
    default:
      kind_ = Kind::kOther;
      other_ = std::make_shared<const plat::Value>(value);
      break;
  }
}

VynAttribute VynAttribute::stringValue(std::string value) { return textValue(VynText(value)); }
VynAttribute VynAttribute::textValue(VynText value) {
  VynAttribute a;
  a.kind_ = Kind::kString;
  a.text_ = std::move(value);
  return a;
}
VynAttribute VynAttribute::objectJson(VynText json) {
  VynAttribute a = textValue(std::move(json));
  a.object_json_ = true;
  return a;
}
VynAttribute VynAttribute::intValue(int32_t value) {
  VynAttribute a;
  a.kind_ = Kind::kInt;
  a.int_ = value;
  return a;
}
VynAttribute VynAttribute::doubleValue(double value) {
  VynAttribute a;
  a.kind_ = Kind::kDouble;
  a.double_ = value;
  return a;
}
VynAttribute VynAttribute::boolValue(bool value) {
  VynAttribute a;
  a.kind_ = Kind::kBool;
  a.bool_ = value;
  return a;
}

plat::Value VynAttribute::value() const {
  switch (kind_) {
    case Kind::kNull:
      return plat::Value();
    case Kind::kString:
      return plat::Value(text_.view());
    case Kind::kInt:
      return plat::Value(int_);
    case Kind::kDouble:
      return plat::Value(double_);
    case Kind::kBool:
      return plat::Value(bool_);
    case Kind::kOther:
      break;
  }
  return *other_;
}

// Null and kOther both report kTypeString, so the type alone cannot tell them apart.
int64_t VynAttribute::valueType() const {
  switch (kind_) {
    case Kind::kInt:
      return kTypeInt;
    case Kind::kDouble:
      return kTypeDouble;
    case Kind::kBool:
      return kTypeBool;
    default:
      return kTypeString;
  }
}

// Null is handled first, so text() cannot answer nullopt in the default branch; an integer 42
// gives "42" and true gives "1".
TVKOptionalString VynAttribute::stringValue() const {
  switch (kind_) {
    case Kind::kNull:
      return std::nullopt;
    case Kind::kString:
      return text_.str();
    default:
      return text()->str();
  }
}

void VynAttribute::IntTextInto(int64_t value, VynText& out) {
  const bool negative = value < 0;
  // The magnitude is taken in unsigned arithmetic so the most negative 64-bit value does not
  // overflow. For -305 the magnitude is 305; the loop counts 3 digits (305, then 30, and 3 stops
  // it), so size is 4, exactly the room to_chars fills with "-305".
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  size_t digits = 1;
  for (uint64_t rest = magnitude; rest >= 10; rest /= 10) ++digits;
  const size_t size = digits + (negative ? 1 : 0);
  out.fill(size, [&](char* text) { std::to_chars(text, text + size, value); });
}

std::optional<VynText> VynAttribute::text() const {
  switch (kind_) {
    case Kind::kNull:
      return std::nullopt;
    case Kind::kString:
      return text_;
    case Kind::kBool:
      return VynText(bool_ ? "1" : "0");
    case Kind::kInt: {
      VynText out;
      IntTextInto(int_, out);
      return out;
    }
    case Kind::kDouble:
      return VynText(plat::FormatDouble(double_));
    case Kind::kOther:
      break;
  }
  // Arrays and objects are rendered as JSON text, made afresh on each call.
  return VynText(other_->ToJson());
}

// Attributes of different kinds never compare equal, so intValue(1) differs from doubleValue(1.0)
// and from the string "1"; object_json_ is not compared.
bool VynAttribute::operator==(const VynAttribute& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::kNull:
      return true;
    case Kind::kString:
      return text_ == other.text_;
    case Kind::kInt:
      return int_ == other.int_;
    case Kind::kDouble:
      return double_ == other.double_;
    case Kind::kBool:
      return bool_ == other.bool_;
    case Kind::kOther:
      break;
  }
  return *other_ == *other.other_;
}

namespace {

// The storage this thread keeps for its next event's dictionary (the
// largest dropped since it was last taken, up to kMostKeptEntries). A thread
// that is ending frees it (and keeps none from then on: dictionaries
// dropped later by other thread-local objects free their own).
constexpr size_t kMostKeptEntries = 64;
thread_local bool t_kept_closed = false;
struct KeptEntries {
  std::vector<VynAttributes::Entry> entries;  // empty; capacity kept
  ~KeptEntries() { t_kept_closed = true; }
};
thread_local KeptEntries t_kept;

}  // namespace

void VynAttributes::Recycle() noexcept {
  // Nothing is kept once this thread's slot has been destroyed, and nothing is kept for storage
  // with room for more than 64 entries.
  if (t_kept_closed || entries_.capacity() > kMostKeptEntries) return;
  KeptEntries& kept = t_kept;
  // The larger storage is kept (a small dictionary dropped while an event
  // was alive would otherwise leave room too small for the next event).
  if (kept.entries.capacity() >= entries_.capacity()) return;
  // The entries are destroyed here, so only the capacity moves into the slot. With a kept capacity
  // of 8 and a capacity of 16 here, the 16 is kept and the 8 leaves with this dictionary.
  entries_.clear();
  kept.entries.swap(entries_);  // the smaller one is freed with this one
}

bool VynAttributes::TakeKept(size_t n) noexcept {
  if (t_kept_closed) return false;
  KeptEntries& kept = t_kept;
  if (kept.entries.capacity() < n) return false;
  // reserve() only calls this when this vector has no capacity, so the swap leaves the slot empty
  // until another dictionary is dropped.
  entries_.swap(kept.entries);
  return true;
}

const VynAttributes::Entry* VynAttributes::Find(std::string_view key) const {
  for (const Entry& e : entries_) {
    std::string_view k = e.first.view();
    // Length and first character are checked before the full comparison so that most keys are
    // rejected cheaply; an empty key matches nothing.
    if (k.size() == key.size() && !key.empty() && k[0] == key[0] && k == key) {
      return &e;
    }
  }
  return nullptr;
}

void VynAttributes::set(std::string_view key, VynAttribute value) {
  if (const Entry* e = Find(key)) {
    // Find() points into this object's own non-const vector, so writing through the pointer is
    // allowed; replacing keeps the entry's position.
    const_cast<Entry*>(e)->second = std::move(value);
  } else {
    entries_.emplace_back(VynText(key), std::move(value));
  }
}

const VynAttribute* VynAttributes::find(std::string_view key) const {
  const Entry* e = Find(key);
  return e ? &e->second : nullptr;
}

bool VynAttributes::erase(std::string_view key) {
  const Entry* e = Find(key);
  if (!e) return false;
  // The pointer is turned back into an index; erasing shifts the later entries down, which keeps
  // insertion order.
  entries_.erase(entries_.begin() + (e - entries_.data()));
  return true;
}

void VynAttributes::merge(const VynAttributes& other) {
  // An empty dictionary copies the whole vector and skips a lookup per key.
  if (entries_.empty()) {
    entries_ = other.entries_;
    return;
  }
  for (const Entry& e : other.entries_) set(e.first, e.second);
}

bool VynAttributes::operator==(const VynAttributes& other) const {
  // Keys are unique within each dictionary, so equal sizes plus every key found with an equal
  // value mean both hold the same entries.
  if (entries_.size() != other.entries_.size()) return false;
  for (const Entry& e : entries_) {
    const VynAttribute* o = other.find(e.first);
    if (!o || !(*o == e.second)) return false;
  }
  return true;
}
