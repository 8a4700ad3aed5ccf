// A Selector names a method: its text, interned once per process so that two
// selectors with the same text are the same value and compare by identity.
// The identity (key()) is stable for the life of the process, which makes a
// selector usable as a bookkeeping key (for example by method replacement).
//
// Thread safety: constructing, copying and comparing selectors is safe from
// any thread. The interning table is never destroyed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/foundation/visibility.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

class Selector {
 public:
  // The null selector (no method).
  constexpr Selector() = default;
  // Interns `name`. Implicit on purpose: Send(obj, "viewDidLoad") reads like
  // a message send. An empty name is the null selector.
  Selector(std::string_view name);  // NOLINT(google-explicit-constructor)
  Selector(const char* name);       // NOLINT(google-explicit-constructor)
  Selector(const std::string& name);  // NOLINT(google-explicit-constructor)

  // The selector's text ("" for the null selector).
  const std::string& str() const;
  const char* c_str() const { return str().c_str(); }
  bool IsNull() const { return name_ == nullptr; }
  explicit operator bool() const { return name_ != nullptr; }

  // A pointer that identifies this selector for the life of the process.
  const void* key() const { return name_; }

  friend bool operator==(Selector a, Selector b) { return a.name_ == b.name_; }
  friend bool operator!=(Selector a, Selector b) { return a.name_ != b.name_; }

 private:
  const std::string* name_ = nullptr;  // owned by the interning table
};

}  // namespace tarvo::plat
PLAT_VISIBLE_END

template <>
struct std::hash<tarvo::plat::Selector> {
  size_t operator()(tarvo::plat::Selector s) const noexcept { return std::hash<const void*>()(s.key()); }
};
