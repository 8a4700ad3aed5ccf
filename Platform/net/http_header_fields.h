// HTTPHeaderFields is an ordered list of HTTP header fields with
// case-insensitive lookup, used by requests, responses and session
// configurations. Names keep the spelling they were first given; order is
// the order of first insertion.
//
// Thread safety: a value type; distinct objects may be used from distinct
// threads, one object needs external synchronisation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/foundation/visibility.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

class HTTPHeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  HTTPHeaderFields() = default;
  HTTPHeaderFields(std::initializer_list<Field> fields);

  // The value of `name` (any case), or nullopt when absent.
  std::optional<std::string> Get(std::string_view name) const;
  bool Contains(std::string_view name) const;

  // Replaces the value of `name`, or appends the field when absent.
  void Set(std::string_view name, std::string_view value);
  // Appends `value` to an existing field as "old,value" (the way request
  // header values accumulate), or adds the field when absent.
  void Add(std::string_view name, std::string_view value);
  // Like Add, but joins with ", " (how a response's repeated header lines
  // are folded into one field).
  void Append(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

  // Same fields in the same order, names compared as spelled. Written out
  // (not defaulted) so the header stays valid C++17 for hosts.
  friend bool operator==(const HTTPHeaderFields& a, const HTTPHeaderFields& b) { return a.fields_ == b.fields_; }
  friend bool operator!=(const HTTPHeaderFields& a, const HTTPHeaderFields& b) { return !(a == b); }

  // True when the name is an HTTP token and the value has no CR, LF or NUL,
  // so the field cannot change the framing of the message it goes into.
  static bool IsValidField(std::string_view name, std::string_view value);

 private:
  // Appends a field whose name is absent, its texts made in place.
  void AppendField(std::string_view name, std::string_view value);
  std::vector<Field>::iterator Find(std::string_view name);
  std::vector<Field>::const_iterator Find(std::string_view name) const;

  // The room the first field takes (a copy of the fields takes only the
  // room its fields fill).
  static constexpr size_t kFirstRoom = 4;
  std::vector<Field> fields_;
};

}  // namespace tarvo::plat
PLAT_VISIBLE_END
