/*
 * Tests how VynExportedEvent builds one flat dictionary from a shared list of resource entries,
 * borrowed attributes and the event's own entries, and how VynResourceIndex finds resource keys by
 * their position. Own entries hide resource entries of the same key, so enumeration, size() and
 * lookups all count each key once. Bit masks over the borrowed attributes choose which are skipped
 * and which take their place from the entries, and a cursor walks the own entries in that order.
 * Releasing the entries hands back their storage and leaves only the resource part.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/event/VynExportedEvent.h"

namespace {

// Collects each enumerated key with its text and fails the test if forEach gives a key twice,
// because emplace reports false on a repeated key; every test using it therefore also checks that
// no key is enumerated twice.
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
  // Three resource keys plus three entries, less the one app.env they share: 3 + 3 - 1 = 5.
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
  // find() is dereferenced, so its presence is asserted first; only the timestamp entry was built
  // with a number, event_id with nullopt.
  ASSERT_TRUE(e.find("timestamp")->number.has_value());
  EXPECT_EQ(*e.find("timestamp")->number, 1700000000123);
  EXPECT_FALSE(e.find("event_id")->number.has_value());

  plat::Value v = e.ToValue();
  EXPECT_EQ(v.size(), 5u);
  // The numeric entry stays an integer in the value, while the others stay strings.
  EXPECT_TRUE(v["timestamp"].is_int());
  EXPECT_EQ(v["app.env"].AsString(), "staging");
}

TEST(VynExportedEventTest, ManyResourceEntriesBeyondTheFastMask) {
  // More than 64 resource entries: the replaced ones past the mask are
  // still hidden.
  auto resource = std::make_shared<VynResource::Attributes>();
  for (int i = 0; i < 100; ++i) {
    char key[16];
    // Zero-padded keys k000..k099, so k010 and k090 lie on either side of the 64th entry.
    snprintf(key, sizeof key, "k%03d", i);
    resource->emplace_back(key, "resource");
  }
  VynExportedEvent e(resource, {{"k090", "event", std::nullopt}, {"k010", "event", std::nullopt}});
  // 100 resource entries plus 2 own entries that replace two of them: 100 + 2 - 2 = 100.
  EXPECT_EQ(e.size(), 100u);
  std::map<std::string, std::string> seen = Enumerate(e);
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen["k090"], "event");
  EXPECT_EQ(seen["k010"], "event");
  EXPECT_EQ(seen["k050"], "resource");
}

TEST(VynExportedEventTest, EmptyAndFromTexts) {
  EXPECT_TRUE(VynExportedEvent().empty());
  // The repeated key "b" is counted once, and its later value "3" is the one kept.
  VynExportedEvent e = VynExportedEvent::FromTexts({{"b", "1"}, {"a", "2"}, {"b", "3"}});
  EXPECT_EQ(e.size(), 2u);
  EXPECT_EQ(e.text("b"), "3");
}

// The own entries as the cursor walks them, numbers as "#<n>".
std::vector<std::pair<std::string, std::string>> WalkCursor(const VynExportedEvent& e) {
  std::vector<std::pair<std::string, std::string>> out;
  // next() must be called before key(), text() or number(); the loop ends when it returns false.
  for (VynExportedEvent::OwnCursor c = e.ownCursor(); c.next();) {
    out.emplace_back(c.key().str(), c.number() ? "#" + std::to_string(*c.number()) : c.text().str());
  }
  return out;
}

TEST(VynExportedEventTest, OwnCursorWalksTheOwnEntriesInOrder) {
  // Borrowed attributes a..d (values "A".."D"); `entries` holds the
  // replacements of the replaced ones in their order, then the rest.
  VynAttributes attrs;
  // Subtracting 32 turns each lowercase ASCII key into its capital, so the values are "A".."D".
  for (const char* k : {"a", "b", "c", "d"}) attrs.appendAbsentString(k, std::string(1, static_cast<char>(k[0] - 32)));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    bool borrow;
    // Bit i of each mask stands for borrowed attribute i. In "replaced in place, the rest after",
    // skip 0b0001 drops a, replaced 0b1010 marks b and d, which take b2 and #7 from the entries in
    // order, and event_id comes last. In "skipped wins over replaced", c is in both masks, so it
    // is dropped without using an entry: b takes b2 and x follows.
    uint64_t skip, replaced;
    std::vector<VynExportedEvent::Entry> entries;
    Pairs expected;
  };
  const std::vector<Case> cases = {
      {"nothing borrowed", false, 0, 0,
       {{"x", "1", std::nullopt}, {"timestamp", "9", int64_t{9}}},
       {{"x", "1"}, {"timestamp", "#9"}}},
      {"empty", false, 0, 0, {}, {}},
      {"every attribute as it is", true, 0, 0, {}, {{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}}},
      {"all skipped, then the entries", true, 0b1111, 0, {{"x", "1", std::nullopt}}, {{"x", "1"}}},
      {"replaced in place, the rest after", true, 0b0001, 0b1010,
       {{"b", "b2", std::nullopt}, {"d", "7", int64_t{7}}, {"event_id", "e", std::nullopt}},
       {{"b", "b2"}, {"c", "C"}, {"d", "#7"}, {"event_id", "e"}}},
      {"skipped wins over replaced", true, 0b0100, 0b0110,
       {{"b", "b2", std::nullopt}, {"x", "1", std::nullopt}},
       {{"a", "A"}, {"b", "b2"}, {"d", "D"}, {"x", "1"}}},
      {"last replaced, no tail", true, 0, 0b1000, {{"d", "d2", std::nullopt}},
       {{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "d2"}}},
  };
  // A null resource gives no resource entries, so only the own entries count here.
  const VynResourceIndex index(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // When nothing is borrowed the attributes pointer is null and both masks are zero.
    const VynExportedEvent::Borrowed borrowed{c.borrow ? &attrs : nullptr, c.skip, c.replaced};
    VynExportedEvent e(index, borrowed, c.entries, nullptr, 0, nullptr);
    EXPECT_EQ(WalkCursor(e), c.expected);
    // The same entries forEachOwn gives.
    Pairs own;
    e.forEachOwn([&](std::string_view k, const VynExportedEvent::Field& f) {
      own.emplace_back(std::string(k), f.number ? "#" + std::to_string(*f.number) : std::string(f.text));
    });
    EXPECT_EQ(own, c.expected);
    // ownSize() must agree with the number of entries the cursor walks.
    EXPECT_EQ(e.ownSize(), c.expected.size());
  }
}

TEST(VynExportedEventTest, ReleasedEntriesComeBackEmptyAndTheResourceStays) {
  auto resource = std::make_shared<VynResource::Attributes>(
      VynResource::Attributes{{"app.env", "prod"}, {"device.id", "d"}});
  VynAttributes attrs;
  attrs.appendAbsentString("app.env", "staging");
  attrs.appendAbsentString("own", "o");
  auto shared = std::make_shared<const std::vector<VynExportedEvent::Entry>>(
      std::vector<VynExportedEvent::Entry>{{"common", "c", std::nullopt}});
  std::vector<VynExportedEvent::Entry> entries;
  // Reserving capacity and keeping data() lets the test check that releaseEntries returns this
  // same buffer.
  entries.reserve(8);
  entries.push_back({"timestamp", "5", int64_t{5}});
  const VynExportedEvent::Entry* const storage = entries.data();
  VynExportedEvent e(VynResourceIndex(resource), VynExportedEvent::Borrowed{&attrs, 0, 0}, std::move(entries),
                     shared, 0, nullptr);
  // Resource 2 + borrowed 2 + own entry 1 + shared 1, less the resource app.env replaced by the
  // borrowed one: 6 - 1 = 5.
  ASSERT_EQ(e.size(), 5u);  // app.env replaced by the event's

  // Storage given back holding entries of its own: they are dropped.
  std::vector<VynExportedEvent::Entry> out = {{"stale", "s", std::nullopt}};
  std::move(e).releaseEntries(out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.data(), storage);  // the same storage, for the next dictionary
  EXPECT_GE(out.capacity(), 8u);
  // After release only the two resource entries remain, with the resource's own app.env value
  // showing again.
  EXPECT_EQ(e.size(), 2u);
  EXPECT_EQ(e.ownSize(), 0u);
  EXPECT_EQ(Enumerate(e), (std::map<std::string, std::string>{{"app.env", "prod"}, {"device.id", "d"}}));
  EXPECT_FALSE(e.ownCursor().next());
}

}  // namespace

namespace {

TEST(VynResourceIndexTest, FindsEveryKeyAndRejectsOthers) {
  // Keys that share length, first and last character (the filter's
  // signature) and an empty key must still be told apart.
  auto resource = std::make_shared<VynResource::Attributes>(VynResource::Attributes{
      {"", "empty"},
      {"aXb", "1"},
      {"aYb", "2"},
      {"app.version", "3"},
      {"device.model", "4"},
      {"os.container_version", "5"},
  });
  VynResourceIndex index(resource);
  for (size_t i = 0; i < resource->size(); ++i) {
    SCOPED_TRACE((*resource)[i].first);
    // find() returns the key's position in the resource list, including for the empty key at
    // position 0.
    EXPECT_EQ(index.find((*resource)[i].first), static_cast<int>(i));
  }
  // aZb shares length, first and last character with aXb; the others are a prefix, an extension, a
  // single character and a case change of real keys.
  for (const char* absent : {"aZb", "app.versio", "app.version2", "x", "os.container_versioN"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(index.find(absent), -1);
  }
  // An index over no resource finds nothing, not even the empty key.
  EXPECT_EQ(VynResourceIndex(nullptr).find("anything"), -1);
  EXPECT_EQ(VynResourceIndex(nullptr).find(""), -1);
}

TEST(VynResourceIndexTest, IndexedAndSortedConstructionAgree) {
  auto resource = std::make_shared<VynResource::Attributes>();
  for (int i = 0; i < 100; ++i) {
    char key[16];
    snprintf(key, sizeof key, "k%03d", i);
    resource->emplace_back(key, "resource");
  }
  auto entries = [] {
    return std::vector<VynExportedEvent::Entry>{{"k099", "event", std::nullopt},
                                                {"k001", "event", std::nullopt},
                                                {"own", "x", std::nullopt},
                                                {"timestamp", "5", int64_t{5}}};
  };
  // The same entries built from the shared list and from a prebuilt index must give the same
  // dictionary.
  VynExportedEvent sorted(resource, entries());
  VynExportedEvent indexed(VynResourceIndex(resource), entries());
  // 100 resource entries plus 4 own entries, less the two replaced keys k099 and k001: 104 - 2 =
  // 102.
  EXPECT_EQ(sorted.size(), 102u);
  EXPECT_EQ(indexed.size(), sorted.size());
  // Same entries in the same enumeration order.
  std::vector<std::pair<std::string, std::string>> a, b;
  sorted.forEach([&](std::string_view k, const VynExportedEvent::Field& f) {
    a.emplace_back(std::string(k), std::string(f.text));
  });
  indexed.forEach([&](std::string_view k, const VynExportedEvent::Field& f) {
    b.emplace_back(std::string(k), std::string(f.text));
  });
  EXPECT_EQ(a, b);
  EXPECT_EQ(indexed.text("k099"), "event");
  EXPECT_EQ(indexed.text("k050"), "resource");
}

}  // namespace
