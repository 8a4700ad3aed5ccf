#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/event/TVKEventKeys.h"
#include "key_table.h"
#include "tests/core_event/event_test_support.h"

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

// The hub writes the envelope, the resource attributes, the activity, the
// trace context and the extra information around what a capture service
// passes: with every one of them filled, each key of the exported event is
// a text of the table, so a key that the exporter spells otherwise than the
// vocabulary fails here.
class ExportedKeysTest : public tvk_test::HubTest {};

TEST_F(ExportedKeysTest, EveryKeyTheHubWritesIsInTheTable) {
  std::set<std::string> vocabulary;
  for (const KeyCase& k : kKeys) vocabulary.insert(k.text);
  store_->update([](TVKCommonAttributes& a) {
    a.appVersion = "1.2.3";
    a.channel = "store";
    a.framework = "native";
    a.env = "prod";
    a.userName = "ann";
  });
  TVKActivityData& activity = TVKActivityData::shared();
  activity.setSessionId(tvk_test::kSampledSession);
  activity.setPreviousSessionId(tvk_test::kUnsampledSession);
  activity.setScreenId("screen-1");
  activity.setScreenName("Feed");
  hub_->setExtraInfo(plat::Value::MakeObject({{"shop", "north"}}));
  hub_->setUserExtraInfo(plat::Value::MakeObject({{"vip", "1"}}));

  auto builder = hub_->spanBuilder(kTVKEventTypeCustom);
  hub_->setParent(*builder, "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7");
  builder->setAttribute(kTVKEventType, kTVKEventTypeCustom);
  builder->setAttribute(kTVKCustomName, "checkout");
  auto event = hub_->recordEvent(builder, false, false, nullptr, nullptr);
  ASSERT_TRUE(event);
  hub_->endSpan(event);

  const auto texts = producer_->texts();
  ASSERT_EQ(texts.size(), 1u);
  std::set<std::string> written;
  for (const auto& [key, text] : texts[0]) written.insert(key);
  for (const std::string& key : written) EXPECT_TRUE(vocabulary.count(key)) << key;
  // The filled parts are there, so the check above saw them.
  for (const char* key : {kTVKEventId, kTVKSessionId, kTVKAppVersion, kTVKDeviceId, kTVKExtraInfo}) {
    EXPECT_TRUE(written.count(key)) << key;
  }
}

}  // namespace
