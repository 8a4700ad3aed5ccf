#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/event/VynExportedEvent.h"

namespace {

std::map<std::string, std::string> Enumerate(const VynExportedEvent& e) {
  std::map<std::string, std::string> seen;
  e.forEach([&](std::string_view key, const VynExportedEvent::Field& f) {
    EXPECT_TRUE(seen.emplace(std::string(key), std::string(f.text)).second) << "twice: " << key;
  });
  return seen;
}

TEST(VynExportedEventTest, EventEntriesReplaceResourceEntries) {
  auto resource = std::make_shared<VynResource::Attributes>(
      VynResource::Attributes{{"app.env", "prod"}, {"app.version", "1.0"}, {"device.id", "d"}});
  std::vector<VynExportedEvent::Entry> entries = {
      {"timestamp", "1700000000123", int64_t{1700000000123}},
      {"app.env", "staging", std::nullopt},
      {"event_id", "00f067aa0ba902b7", std::nullopt},
  };
  VynExportedEvent e(resource, std::move(entries));
  EXPECT_EQ(e.size(), 5u);  // app.env counted once
  std::map<std::string, std::string> expected = {{"app.env", "staging"},
                                                 {"app.version", "1.0"},
                                                 {"device.id", "d"},
                                                 {"event_id", "00f067aa0ba902b7"},
                                                 {"timestamp", "1700000000123"}};
  EXPECT_EQ(Enumerate(e), expected);
  EXPECT_EQ(e.text("app.env"), "staging");
  EXPECT_EQ(e.text("device.id"), "d");
  EXPECT_FALSE(e.contains("missing"));
  ASSERT_TRUE(e.find("timestamp")->number.has_value());
  EXPECT_EQ(*e.find("timestamp")->number, 1700000000123);
  EXPECT_FALSE(e.find("event_id")->number.has_value());

  plat::Value v = e.ToValue();
  EXPECT_EQ(v.size(), 5u);
  EXPECT_TRUE(v["timestamp"].is_int());
  EXPECT_EQ(v["app.env"].AsString(), "staging");
}

TEST(VynExportedEventTest, ManyResourceEntriesBeyondTheFastMask) {
  // More than 64 resource entries: the replaced ones past the mask are
  // still hidden.
  auto resource = std::make_shared<VynResource::Attributes>();
  for (int i = 0; i < 100; ++i) {
    char key[16];
    snprintf(key, sizeof key, "k%03d", i);
    resource->emplace_back(key, "resource");
  }
  VynExportedEvent e(resource, {{"k090", "event", std::nullopt}, {"k010", "event", std::nullopt}});
  EXPECT_EQ(e.size(), 100u);
  std::map<std::string, std::string> seen = Enumerate(e);
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen["k090"], "event");
  EXPECT_EQ(seen["k010"], "event");
  EXPECT_EQ(seen["k050"], "resource");
}

TEST(VynExportedEventTest, EmptyAndFromTexts) {
  EXPECT_TRUE(VynExportedEvent().empty());
  VynExportedEvent e = VynExportedEvent::FromTexts({{"b", "1"}, {"a", "2"}, {"b", "3"}});
  EXPECT_EQ(e.size(), 2u);
  EXPECT_EQ(e.text("b"), "3");
}

}  // namespace
