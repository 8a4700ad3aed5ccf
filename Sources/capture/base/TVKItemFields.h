// TVKItemFields reads the members of a page item (a JSON object a web page
// sent) that a fixed table of keys names, in one in-order pass over the
// item's members against the table, instead of one lookup per key. An
// object keeps its members sorted by key, so the table is sorted the same
// way (checked when the table is made, at compile time).
//
//   constexpr auto kKeys = TVKItemKeyTable<3>({"id", "name", "url"});
//   constexpr size_t kUrl = TVKItemKey(kKeys, "url");
//   TVKItemFields<3> fields(item, kKeys);
//   const plat::Value* url = fields[kUrl];  // nullptr when missing
//
// Thread safety: a plain record over the item, which must outlive it and
// stay unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "Platform/foundation/value.h"

template <size_t N>
using TVKItemKeys = std::array<std::string_view, N>;

// `keys` as a table: a table that is not sorted, or names a key twice, does
// not compile.
template <size_t N>
consteval TVKItemKeys<N> TVKItemKeyTable(const std::string_view (&keys)[N]) {
  TVKItemKeys<N> table{};
  for (size_t i = 0; i < N; ++i) {
    if (i > 0 && !(keys[i - 1] < keys[i])) throw "item keys must be sorted and distinct";
    table[i] = keys[i];
  }
  return table;
}

// The index of `key` in `keys`; a key the table lacks does not compile.
template <size_t N>
consteval size_t TVKItemKey(const TVKItemKeys<N>& keys, std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i;
  }
  throw "key not in the item table";
}

template <size_t N>
class TVKItemFields {
 public:
  // Every field missing when `item` is not an object.
  TVKItemFields(const plat::Value& item, const TVKItemKeys<N>& keys) {
    if (!item.is_object()) return;
    const plat::Value::Object& members = item.object();
    auto it = members.begin();
    size_t k = 0;
    while (it != members.end() && k < N) {
      const int order = Order(it->first, keys[k]);
      if (order < 0) {
        ++it;
      } else if (order > 0) {
        ++k;
      } else {
        fields_[k++] = &it->second;
        ++it;
      }
    }
  }

  // The member under the table's key `i`, or nullptr.
  const plat::Value* operator[](size_t i) const { return fields_[i]; }

 private:
  // The order of two keys as a byte-wise comparison gives it (its sign):
  // settled by the first bytes where they differ, as they do for most of a
  // table's keys against an item's, without a call to compare the rest.
  static int Order(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
    }
    return a.compare(b);
  }

  std::array<const plat::Value*, N> fields_{};
};
