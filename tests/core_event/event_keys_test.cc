#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/event/TVKEventKeys.h"
#include "key_table.h"

namespace {

using tvk_test::KeyCase;
using tvk_test::kKeys;

TEST(EventKeysTest, EveryConstantHasItsExactText) {
  for (const KeyCase& k : kKeys) {
    SCOPED_TRACE(k.text);
    EXPECT_STREQ(k.constant, k.text);
  }
  EXPECT_EQ(tvk_test::kKeyCount, 179u);
}

TEST(EventKeysTest, ConstantsAreDistinctObjects) {
  // Marker keys are compared by identity by capture code: no two constants
  // may share storage even when their texts are equal ("crash", "custom").
  std::set<const void*> addresses;
  for (const KeyCase& k : kKeys) addresses.insert(k.constant);
  EXPECT_EQ(addresses.size(), tvk_test::kKeyCount);
}

TEST(EventKeysTest, NumericConstants) {
  EXPECT_EQ(kTVKSessionUpdateInterval, 60);
  EXPECT_EQ(TVK_MAX_VALUE_LEN_IN_EVENT.load(), 1024000);
}

TEST(EventKeysTest, SpellingsThatLookWrongStayAsTheyAre) {
  EXPECT_STREQ(kTVKEventTypeLongTask, "longTask");
  EXPECT_STREQ(kTVKLongTaskType, "longtask.type");
  EXPECT_STREQ(kTVKScreenDuration, "view.time_spent");
  EXPECT_STREQ(kTVKActionXPath, "action.target_name");
  EXPECT_STREQ(kTVKNetworkReponseSize, "resource.size");
  EXPECT_STREQ(kTVKNetworkErrorType, "resource.message");
  EXPECT_STREQ(kTKVAppScene, "app.scene");
  EXPECT_STREQ(TVK_RESOURCE_NETWORK_SPAN, "TVK_UX_NETWORK_SPAN");
}

}  // namespace
