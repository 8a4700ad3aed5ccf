// VynAttribute is one typed attribute value of an event: a string, a 32-bit
// integer, a double or a boolean (valueType 0 to 3). Strings are kept as a
// VynText, so copying an attribute never copies a long text. VynAttributes is the
// key -> attribute dictionary of builders and events: a small vector in
// insertion order with unique keys. Events carry a few dozen attributes at
// most, so a scan that compares lengths first beats a node-based map and
// never moves entries on insertion.
//
// Thread safety: plain values; concurrent reads are safe, writes need
// external synchronisation (VynEvent guards its own dictionary).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "Platform/foundation/value.h"
#include "core/event/VynText.h"
#include "core/utils/TVKTypes.h"

class VynAttribute {
 public:
  enum : int64_t { kTypeString = 0, kTypeInt = 1, kTypeDouble = 2, kTypeBool = 3 };

  // A null value of string type (what the agent reads as "no value").
  VynAttribute() = default;
  // A string value whose text is made in place from `text` (and, with
  // `object_json`, is known to be an object's JSON text: see objectJson()).
  struct StringInPlace {};
  VynAttribute(StringInPlace, std::string_view text, bool object_json = false)
      : kind_(Kind::kString), object_json_(object_json), text_(VynText::ShortInPlace{}, text) {}
  // An integer value made in place (what intValue() answers).
  struct IntInPlace {};
  VynAttribute(IntInPlace, int32_t value) : kind_(Kind::kInt), int_(value) {}
  // initWithValue: keeps the value as given; the type is derived from it
  // (string, integer, double, boolean; anything else counts as a string).
  explicit VynAttribute(const plat::Value& value);
  VynAttribute(const VynAttribute&) = default;
  VynAttribute(VynAttribute&&) noexcept = default;
  VynAttribute& operator=(const VynAttribute&) = default;
  VynAttribute& operator=(VynAttribute&&) noexcept = default;
  // Inline wherever a dictionary drops its entries (one per entry).
  [[gnu::always_inline]] ~VynAttribute() = default;

  static VynAttribute stringValue(std::string value);
  // A string attribute over a shared text (no copy of long texts).
  static VynAttribute textValue(VynText value);
  // A string attribute whose text the caller wrote with plat::AppendJson
  // from an object (compact, keys sorted and unique): its readers may take
  // the object's members from the text without reading it back as a value.
  // In every other respect it is textValue(json).
  static VynAttribute objectJson(VynText json);
  static VynAttribute intValue(int32_t value);
  static VynAttribute doubleValue(double value);
  static VynAttribute boolValue(bool value);

  // The value as a dynamic value (made on each call).
  plat::Value value() const;
  int64_t valueType() const;
  bool isNull() const { return kind_ == Kind::kNull; }
  // The string itself when the value is a string; nullptr otherwise.
  const VynText* stringIfString() const { return kind_ == Kind::kString ? &text_ : nullptr; }
  // Whether this was made by objectJson() (or in place as such).
  bool isObjectJson() const { return object_json_; }

  // The text of the value: the string itself; integers in decimal; doubles as
  // their shortest exact decimal ("3.5"); booleans "1" or "0"; arrays and
  // objects as compact JSON. nullopt for a null value.
  TVKOptionalString stringValue() const;
  TVKOptionalString description() const { return stringValue(); }
  // The same text as a VynText; a string value shares its storage.
  std::optional<VynText> text() const;
  // The same written into `out`; false (and `out` unchanged) for null.
  // An integer's digits are written straight into `out`.
  bool textInto(VynText& out) const {
    if (kind_ == Kind::kString) {
      out = text_;
      return true;
    }
    if (kind_ == Kind::kNull) return false;
    if (kind_ == Kind::kInt) {
      IntTextInto(int_, out);
      return true;
    }
    out = *text();
    return true;
  }

  bool operator==(const VynAttribute& other) const;

 private:
  enum class Kind : uint8_t { kNull, kString, kInt, kDouble, kBool, kOther };

  // `value` in decimal, written into `out` in place.
  static void IntTextInto(int64_t value, VynText& out);

  Kind kind_ = Kind::kNull;
  bool object_json_ = false;  // kString only: see objectJson()
  union {
    int64_t int_ = 0;
    double double_;
    bool bool_;
  };
  VynText text_;                              // kString
  std::shared_ptr<const plat::Value> other_;  // kOther: arrays and objects
};

class VynAttributes {
 public:
  // Keys are VynTexts: short keys live inline, constant keys by address.
  using Entry = std::pair<VynText, VynAttribute>;
  using const_iterator = std::vector<Entry>::const_iterator;

  VynAttributes() = default;
  VynAttributes(const VynAttributes&) = default;
  VynAttributes(VynAttributes&&) noexcept = default;
  VynAttributes& operator=(const VynAttributes&) = default;
  VynAttributes& operator=(VynAttributes&&) noexcept = default;
  // An event's dictionary is made and dropped on the recording thread once
  // per event: the storage of a dropped one is kept for this thread's next
  // reserve() (see Recycle()).
  ~VynAttributes() {
    if (entries_.capacity() != 0) Recycle();
  }

  // Stores `value` under `key`, replacing an earlier value.
  void set(std::string_view key, VynAttribute value);
  const VynAttribute* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool erase(std::string_view key);
  // Adds every entry of `other`; its values replace equal keys.
  void merge(const VynAttributes& other);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  // Appends an entry whose key the caller has just checked to be absent
  // (one pass over the entries instead of a lookup per key).
  void appendAbsent(const VynText& key, const VynAttribute& value) {
    entries_.emplace_back(key, value);
  }
  void appendAbsent(VynText&& key, VynAttribute&& value) {
    entries_.emplace_back(std::move(key), std::move(value));
  }
  // The same for a string value, key and text made in place (`object_json`:
  // see VynAttribute::objectJson()).
  void appendAbsentString(std::string_view key, std::string_view text, bool object_json = false) {
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(VynAttribute::StringInPlace{}, text, object_json));
  }
  // The same for a key in static storage (one of the key constants, see
  // VynText::Static; kept by address, never copied).
  void appendAbsentStatic(std::string_view key, std::string_view text, bool object_json = false) {
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(VynText::StaticText{}, key),
                          std::forward_as_tuple(VynAttribute::StringInPlace{}, text, object_json));
  }
  // The same for an integer value. (Made in place: an attribute made
  // elsewhere and then moved in is read back while its narrow stores are
  // still in flight, which stalls the move.)
  void appendAbsentStaticInt(std::string_view key, int32_t value) {
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(VynText::StaticText{}, key),
                          std::forward_as_tuple(VynAttribute::IntInPlace{}, value));
  }
  // The key of entry i (0 <= i < size()).
  std::string_view keyAt(size_t i) const { return entries_[i].first.view(); }
  // The value of entry i (0 <= i < size()), in place.
  VynAttribute& valueAt(size_t i) { return entries_[i].second; }
  // Room for `n` entries; a dictionary without storage takes this thread's
  // kept storage when it has room enough (no allocation).
  void reserve(size_t n) {
    if (entries_.capacity() == 0 && n != 0 && TakeKept(n)) return;
    entries_.reserve(n);
  }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // The same keys with equal values, in any order.
  bool operator==(const VynAttributes& other) const;

 private:
  const Entry* Find(std::string_view key) const;
  // Empties the dictionary and keeps its storage for this thread, in place
  // of smaller kept storage, when it is no larger than an event needs.
  void Recycle() noexcept;
  // Takes this thread's kept storage when it has room for `n` entries.
  bool TakeKept(size_t n) noexcept;
  std::vector<Entry> entries_;  // insertion order, keys unique
};
