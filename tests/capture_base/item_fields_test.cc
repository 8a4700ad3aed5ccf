// Reading a page item's members by a sorted key table in one pass: each key
// finds exactly what a lookup of that key finds, whatever other members sit
// around it.
#include <gtest/gtest.h>

#include <string>

#include "capture/base/TVKItemFields.h"

namespace {

// Keys that are prefixes of each other, an empty key, and a key above every
// ASCII one (members and keys compare byte by byte, unsigned).
constexpr auto kKeys = TVKItemKeyTable<7>({"", "id", "ids", "name", "type", "url", "\xc3\xa9t\xc3\xa9"});
static_assert(TVKItemKey(kKeys, "name") == 3);

TEST(ItemFieldsTest, EachKeyFindsWhatALookupFinds) {
  const char* const items[] = {
      R"({})",
      R"({"id":"a","name":"n","type":"pv","url":"https://a/"})",
      R"({"i":1,"id":2,"id ":3,"ids":4,"idz":5,"nam":6,"name2":7,"type":8,"zzz":9})",
      R"({"":0,"a":1,"url":null,"\u00e9t\u00e9":"summer","\u00e9":"e"})",
      R"({"name":{"nested":"x"},"type":[1,2],"other":true})",
      R"({"type":"only the last table key's neighbour","u":1,"v":2,"\u00ff":3})",
      R"({"type":1,"zzz":2,"\u00e9t\u00e9":"after every ASCII key"})",
  };
  for (const char* text : items) {
    SCOPED_TRACE(text);
    const auto item = plat::Value::ParseJson(text);
    ASSERT_TRUE(item && item->is_object());
    const TVKItemFields<7> fields(*item, kKeys);
    for (size_t i = 0; i < kKeys.size(); ++i) {
      SCOPED_TRACE(std::string(kKeys[i]));
      EXPECT_EQ(fields[i], item->Find(kKeys[i]));
    }
  }
}

TEST(ItemFieldsTest, ValuesThatAreNotObjectsHaveNoFields) {
  for (const plat::Value& value :
       {plat::Value(), plat::Value("id"), plat::Value(3), *plat::Value::ParseJson(R"([{"id":1},"id"])")}) {
    SCOPED_TRACE(value.ToJson());
    const TVKItemFields<7> fields(value, kKeys);
    for (size_t i = 0; i < kKeys.size(); ++i) EXPECT_EQ(fields[i], nullptr);
  }
}

}  // namespace
