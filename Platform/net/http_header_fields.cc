/*
 * Implements the ordered header list as a vector of name/value pairs, searched linearly by Find
 * with names matched case-insensitively. Set, Add and Append each look the name up first. They
 * then either change the found value in place or append a new pair through AppendField, so the
 * list holds at most one field per name and that field keeps its first spelling. Remove erases
 * every match, and IsValidField is a separate check that changes nothing.
 */
#include "Platform/net/http_header_fields.h"

#include <strings.h>

#include <algorithm>
#include <tuple>
#include <utility>

namespace tarvo::plat {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Comparing sizes first means strncasecmp only reads the a.size() bytes that both views hold.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A'..'Z' onto 'a'..'z', so a single range test accepts letters of both
  // cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

void HTTPHeaderFields::AppendField(std::string_view name, std::string_view value) {
  // A request that gets one field mostly gets a few more (the host's and
  // the trace headers): room for them is taken at once, not grown 1, 2, 4.
  if (fields_.capacity() == 0) fields_.reserve(kFirstRoom);
  fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
}

HTTPHeaderFields::HTTPHeaderFields(std::initializer_list<Field> fields) {
  // Goes through Add, so a name listed twice becomes one field: {{"Accept","a"},{"accept","b"}}
  // gives one field "Accept" with value "a,b".
  for (const Field& f : fields) Add(f.first, f.second);
}

std::vector<HTTPHeaderFields::Field>::iterator HTTPHeaderFields::Find(std::string_view name) {
  return std::find_if(fields_.begin(), fields_.end(),
                      [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

std::vector<HTTPHeaderFields::Field>::const_iterator HTTPHeaderFields::Find(
    std::string_view name) const {
  return std::find_if(fields_.begin(), fields_.end(),
                      [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

std::optional<std::string> HTTPHeaderFields::Get(std::string_view name) const {
  auto it = Find(name);
  if (it == fields_.end()) return std::nullopt;
  return it->second;
}

bool HTTPHeaderFields::Contains(std::string_view name) const { return Find(name) != fields_.end(); }

void HTTPHeaderFields::Set(std::string_view name, std::string_view value) {
  auto it = Find(name);
  if (it == fields_.end()) {
    AppendField(name, value);
  } else {
    it->second.assign(value);
  }
}

void HTTPHeaderFields::Add(std::string_view name, std::string_view value) {
  auto it = Find(name);
  if (it == fields_.end()) {
    AppendField(name, value);
  } else {
    // Joins with a bare comma; Append below differs only in using ", " as the separator.
    it->second.append(",").append(value);
  }
}

void HTTPHeaderFields::Append(std::string_view name, std::string_view value) {
  auto it = Find(name);
  if (it == fields_.end()) {
    AppendField(name, value);
  } else {
    it->second.append(", ").append(value);
  }
}

void HTTPHeaderFields::Remove(std::string_view name) {
  // Erase-remove drops every field whose name matches in any case and keeps the rest in their
  // order.
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualsIgnoreCase(f.first, name); }),
                fields_.end());
}

bool HTTPHeaderFields::IsValidField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  for (char c : value) {
    // Only CR, LF and NUL are refused in the value; other control bytes pass this check.
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace tarvo::plat
