// Value is the one dynamic value type of the platform layer: null, boolean,
// integer, double, string, array or object. It stands in for the platform's
// dictionaries, arrays, strings and numbers wherever the agent handles
// untyped data (JSON documents, configuration, event dictionaries).
//
// It is part of the public interface (TarvoRUMSDK takes and answers
// Values), so it lives in the public include tree and depends on nothing but
// the standard library; the platform layer's Platform/foundation/value.h
// includes it. Its non-inline members are defined in
// Platform/foundation/value.cc and exported from the shared library.
//
// Thread safety: a Value is a plain value type; concurrent reads are safe,
// any write needs external synchronisation like any standard container.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo/export.h"

namespace tarvo::plat {

class TARVO_EXPORT Value {
 public:
  enum class Type { kNull, kBool, kInt, kDouble, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value MakeArray() { return Value(Array{}); }
  static Value MakeObject() { return Value(Object{}); }
  static Value MakeObject(std::initializer_list<std::pair<const std::string, Value>> items) {
    return Value(Object(items));
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_int() const { return type() == Type::kInt; }
  bool is_double() const { return type() == Type::kDouble; }
  bool is_number() const { return is_int() || is_double(); }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // Typed reads. The As* forms never fail: a value of another type answers
  // the fallback. Numbers convert between integer and double.
  bool AsBool(bool fallback = false) const;
  int64_t AsInt(int64_t fallback = 0) const;
  double AsDouble(double fallback = 0) const;
  std::string AsString(std::string fallback = {}) const;

  // Direct access; calling the wrong one for the type is a programming error
  // (std::bad_variant_access).
  const std::string& str() const { return std::get<std::string>(v_); }
  const Array& array() const { return std::get<Array>(v_); }
  Array& array() { return std::get<Array>(v_); }
  const Object& object() const { return std::get<Object>(v_); }
  Object& object() { return std::get<Object>(v_); }

  // Object access. Find answers nullptr when this is not an object or the
  // key is absent. operator[] on a const value answers a shared null for the
  // same cases; the mutable form turns a null value into an object first.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  const Value& operator[](std::string_view key) const;
  Value& operator[](std::string_view key);
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // Sets key to value; a non-object value becomes an object first.
  void Set(std::string_view key, Value value);
  bool Erase(std::string_view key);

  // Array access. At answers a shared null when out of range or not an array.
  const Value& At(size_t index) const;
  // Appends; a non-array value becomes an array first.
  void Push(Value value);

  // Element count of an array or object, else 0.
  size_t size() const;
  bool empty() const { return size() == 0; }

  bool operator==(const Value& other) const { return v_ == other.v_; }

  // JSON. ParseJson answers nullopt for malformed text and for arrays and
  // objects nested deeper than kMaxParseDepth (any top-level type is
  // accepted). Integers that fit int64 stay integers; others become doubles.
  static constexpr size_t kMaxParseDepth = 512;
  static std::optional<Value> ParseJson(std::string_view text);
  // Compact (or indented) JSON; non-finite doubles are written as null.
  std::string ToJson(bool pretty = false) const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Array, Object> v_;
};

}  // namespace tarvo::plat
