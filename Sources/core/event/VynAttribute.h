// VynAttribute is one typed attribute value of an event: a string, a 32-bit
// integer, a double or a boolean (valueType 0 to 3). VynAttributes is the
// key -> attribute dictionary of builders and events: a small vector in
// insertion order with unique keys. Events carry a few dozen attributes at
// most, so a scan that compares lengths first beats a node-based map and
// never moves entries on insertion.
//
// Thread safety: plain values; concurrent reads are safe, writes need
// external synchronisation (VynEvent guards its own dictionary).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/foundation/value.h"

class VynAttribute {
 public:
  enum : int64_t { kTypeString = 0, kTypeInt = 1, kTypeDouble = 2, kTypeBool = 3 };

  // A null value of string type (what the agent reads as "no value").
  VynAttribute() = default;
  // initWithValue: keeps the value as given; the type is derived from it
  // (string, integer, double, boolean; anything else counts as a string).
  explicit VynAttribute(plat::Value value);

  static VynAttribute stringValue(std::string value);
  static VynAttribute intValue(int32_t value);
  static VynAttribute doubleValue(double value);
  static VynAttribute boolValue(bool value);

  const plat::Value& value() const { return value_; }
  int64_t valueType() const { return value_type_; }

  // The text of the value: the string itself; integers in decimal; doubles as
  // their shortest exact decimal ("3.5"); booleans "1" or "0"; arrays and
  // objects as compact JSON. nullopt for a null value.
  std::optional<std::string> stringValue() const;
  std::optional<std::string> description() const { return stringValue(); }

  bool operator==(const VynAttribute& other) const = default;

 private:
  VynAttribute(plat::Value value, int64_t type) : value_(std::move(value)), value_type_(type) {}
  plat::Value value_;
  int64_t value_type_ = kTypeString;
};

class VynAttributes {
 public:
  using Entry = std::pair<std::string, VynAttribute>;
  using const_iterator = std::vector<Entry>::const_iterator;

  VynAttributes() = default;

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
  void reserve(size_t n) { entries_.reserve(n); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // The same keys with equal values, in any order.
  bool operator==(const VynAttributes& other) const;

 private:
  const Entry* Find(std::string_view key) const;
  std::vector<Entry> entries_;  // insertion order, keys unique
};
