// The identity map behind the in-flight lists: every entry stays findable
// through inserts, erases from the middle of probe runs (also runs that wrap
// around the end of the array) and growth, as a plain map would say.
#include "capture/base/TVKIdentityMap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Keys as the map sees them: addresses, here of one array's elements, so
// they are aligned and close together like the objects of one heap.
std::vector<int64_t>& IdentityMapObjects() {
  static std::vector<int64_t> objects(4096);
  return objects;
}
const void* IdentityKey(size_t i) { return &IdentityMapObjects()[i]; }

TEST(IdentityMapTest, AgreesWithAPlainMapThroughRandomInsertsAndErases) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Few distinct keys for seed 1 (dense, long probe runs), many for 4.
    const size_t keys = 16u << (seed * 2);
    TVKIdentityMap<std::string> map;
    std::map<const void*, std::string> want;
    for (int step = 0; step < 20000; ++step) {
      const void* key = IdentityKey(rng() % keys);
      const std::string value = std::to_string(step);
      if (rng() % 3 != 0) {
        EXPECT_EQ(map.insert(key, value), want.emplace(key, value).second);
      } else {
        std::string out;
        const bool had = want.count(key) != 0;
        ASSERT_EQ(map.erase(key, &out), had);
        if (had) {
          EXPECT_EQ(out, want[key]);
        }
        want.erase(key);
      }
      ASSERT_EQ(map.size(), want.size());
    }
    for (size_t i = 0; i < keys; ++i) {
      const auto it = want.find(IdentityKey(i));
      std::string* found = map.find(IdentityKey(i));
      ASSERT_EQ(found != nullptr, it != want.end()) << i;
      if (found) {
        EXPECT_EQ(*found, it->second);
      }
    }
  }
}

// A burst's table is given back as it drains, and what stays is found.
TEST(IdentityMapTest, TheTableShrinksAsABurstDrains) {
  TVKIdentityMap<int> map;
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(map.insert(IdentityKey(static_cast<size_t>(i)), i));
  EXPECT_GE(map.capacity(), 8000u);
  for (int i = 3; i < 4000; ++i) ASSERT_TRUE(map.erase(IdentityKey(static_cast<size_t>(i))));
  EXPECT_LE(map.capacity(), 64u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(map.find(IdentityKey(static_cast<size_t>(i))), nullptr) << i;
    EXPECT_EQ(*map.find(IdentityKey(static_cast<size_t>(i))), i);
  }
}

TEST(IdentityMapTest, NullKeysAndAbsentKeys) {
  TVKIdentityMap<int> map;
  EXPECT_EQ(map.find(IdentityKey(0)), nullptr) << "empty map";
  EXPECT_FALSE(map.erase(IdentityKey(0)));
  EXPECT_FALSE(map.insert(nullptr, 1));
  EXPECT_TRUE(map.insert(IdentityKey(0), 1));
  EXPECT_FALSE(map.insert(IdentityKey(0), 2)) << "a key already there keeps its value";
  EXPECT_EQ(*map.find(IdentityKey(0)), 1);
  EXPECT_EQ(map.find(nullptr), nullptr);
  EXPECT_FALSE(map.erase(nullptr));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_FALSE(map.erase(IdentityKey(1)));
  EXPECT_TRUE(map.erase(IdentityKey(0)));
  EXPECT_TRUE(map.empty());
}

}  // namespace
