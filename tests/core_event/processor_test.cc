// The hub as processor and exporter: sampling, flattening, rewriting and
// the hand-off to the upload bridge.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/event/TVKEventKeys.h"
#include "core/event/TVKTelemetry.h"
#include "event_test_support.h"
#include "key_table.h"

namespace {

using tvk_test::HubTest;
using tvk_test::kSampledSession;
using tvk_test::kUnsampledSession;
using tvk_test::LogCapture;

constexpr const char* kAbsent = nullptr;

struct ProcessorCase {
  const char* label;
  std::optional<std::string> session;
  std::vector<std::pair<std::string, VynAttribute>> attributes;
  plat::Value user_extra;  // null: leave the store empty
  plat::Value extra;
  bool exported;
  // Expected exported texts (kAbsent: the key must be missing).
  std::vector<std::pair<std::string, const char*>> expect;
  // Keys whose value is JSON, compared as parsed objects.
  std::vector<std::pair<std::string, const char*>> expect_json;
};

TEST_F(HubTest, ProcessorTable) {
  const ProcessorCase kCases[] = {
      {"session not sampled", kUnsampledSession, {}, {}, {}, false, {}, {}},
      {"no session id", std::nullopt, {}, {}, {}, false, {}, {}},
      {"two parts ending in the sampled mark", "abc-01", {}, {}, {}, false, {}, {}},
      {"sampled mark not last",
       "0f8fad5b-d9cb-469f-a165-01-70867728950e",
       {},
       {},
       {},
       false,
       {},
       {}},
      {"seven parts", "0f8fad5b-d9cb-469f-a165-70867728950e-x-01", {}, {}, {}, false, {}, {}},
      {"defaults of a sampled event",
       kSampledSession,
       {{"event_type", VynAttribute::stringValue("custom")}},
       {},
       {},
       true,
       {{"event_type", "custom"},
        {"session.id", kSampledSession},
        {"app.env", "prod"},
        {"app.channel", ""},
        {"app.framework", ""},
        {"app.version", "1.2.3 (45)"},
        {"app.type", "ios"},
        {"app.package", "com.example.shop"},
        {"os.type", "Linux"},
        {"os.version", "6.1"},
        {"os.container", "Shop"},
        {"os.container_version", "1.2.3 (45)"},
        {"os.user_agent", "Shop/1.2.3 (45) Mozilla/5.0 (Workstation; Linux 6.1)"},
        {"device.id", "device-1"},
        {"device.brand", "Apple"},
        {"device.model", "x86_64"},
        {"device.name", "Workstation"},
        {"device.sr", "1920*1080"},
        {"device.type", "mobile"},
        {"_v", "2.0.2"},
        {"workspace", "ws"},
        {"service_id", "svc"},
        {"user.id", "device-1"},
        {"user.tags", ""},
        {"properties", "{}"},
        {"net.ip", "10.0.0.7"},
        {"net.model", "wifi"},
        {"times", "1"},
        {"app.id", kAbsent},
        {"app.name", kAbsent},
        {"app.scene", kAbsent}},
       {}},
      {"user tags become key=value pairs",
       kSampledSession,
       {},
       plat::Value::MakeObject({{"vip", "1"}}),
       {},
       true,
       {{"user.tags", "vip=1"}},
       {}},
      {"several user tags joined by #",
       kSampledSession,
       {},
       plat::Value::MakeObject({{"a", 1}, {"b", 2.5}, {"c", true}}),
       {},
       true,
       {{"user.tags", "a=1#b=2.5#c=1"}},
       {}},
      {"custom extra info merged into properties",
       kSampledSession,
       {{"custom.extra_info", VynAttribute::stringValue(R"({"k":"v","a":"over"})")}},
       {},
       plat::Value::MakeObject({{"a", 1}, {"z", 2}}),
       true,
       {{"custom.extra_info", kAbsent}},
       {{"properties", R"({"a":"over","k":"v","z":2})"}}},
      {"custom extra info that is not JSON adds nothing",
       kSampledSession,
       {{"custom.extra_info", VynAttribute::stringValue("[1,")}},
       {},
       plat::Value::MakeObject({{"a", 1}}),
       true,
       {{"custom.extra_info", kAbsent}},
       {{"properties", R"({"a":1})"}}},
      {"event attribute replaces resource attribute",
       kSampledSession,
       {{"app.env", VynAttribute::stringValue("staging")},
        {"device.type", VynAttribute::stringValue("desktop")}},
       {},
       {},
       true,
       {{"app.env", "staging"}, {"device.type", "desktop"}},
       {}},
      {"typed values as text",
       kSampledSession,
       {{"flag.yes", VynAttribute::boolValue(true)},
        {"flag.no", VynAttribute::boolValue(false)},
        {"count", VynAttribute::intValue(7)},
        {"ratio", VynAttribute::doubleValue(3.5)},
        {"whole", VynAttribute::doubleValue(7.0)},
        {"small", VynAttribute::doubleValue(0.1)},
        {"missing", VynAttribute()}},
       {},
       {},
       true,
       {{"flag.yes", "1"},
        {"flag.no", "0"},
        {"count", "7"},
        {"ratio", "3.5"},
        {"whole", "7"},
        {"small", "0.1"},
        {"missing", kAbsent}},
       {}},
  };

  size_t exported_before = 0;
  for (const ProcessorCase& c : kCases) {
    SCOPED_TRACE(c.label);
    hub_->setUserExtraInfo(c.user_extra.is_null() ? plat::Value::MakeObject() : c.user_extra);
    hub_->setExtraInfo(c.extra.is_null() ? plat::Value::MakeObject() : c.extra);
    TVKActivityData::shared().setSessionId(c.session);

    auto builder = hub_->spanBuilder("event");
    for (const auto& [k, v] : c.attributes) builder->setAttribute(k, v);
    clock_->Advance(1.0);
    auto event = hub_->recordEvent(builder, false, true, nullptr, nullptr);
    ASSERT_TRUE(event->isEnd());

    std::vector<plat::Value> events = producer_->events();
    ASSERT_EQ(events.size(), exported_before + (c.exported ? 1 : 0));
    if (!c.exported) continue;
    exported_before = events.size();
    const plat::Value& out = events.back();

    // Envelope: event_id is the span id, timestamp the start in ms (a number).
    EXPECT_EQ(out[kTVKEventId].AsString(), event->spanId());
    ASSERT_TRUE(out[kTVKEventTimestamp].is_int());
    EXPECT_EQ(out[kTVKEventTimestamp].AsInt(), event->start().nanosSince1970() / 1000000);
    // Every other value is a string.
    for (const auto& [k, v] : out.object()) {
      if (k != kTVKEventTimestamp) {
        EXPECT_TRUE(v.is_string()) << k;
      }
    }
    for (const auto& [key, text] : c.expect) {
      SCOPED_TRACE(key);
      if (text == kAbsent) {
        EXPECT_FALSE(out.Contains(key));
      } else {
        ASSERT_TRUE(out.Contains(key));
        EXPECT_EQ(out[key].AsString(), text);
      }
    }
    for (const auto& [key, json] : c.expect_json) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(out.Contains(key));
      std::optional<plat::Value> got = plat::Value::ParseJson(out[key].AsString());
      ASSERT_TRUE(got.has_value()) << out[key].AsString();
      EXPECT_EQ(got->ToJson(), plat::Value::ParseJson(json)->ToJson());
    }
  }
}

TEST_F(HubTest, EventValuesSetAfterTheStartReplaceTheCommonOnes) {
  // Common attributes are defaults of the event: whatever the event holds
  // itself when it ends is exported instead, including "properties" merged
  // with "custom.extra_info", and no key is exported twice.
  TVKActivityData::shared().setSessionId(kSampledSession);
  TVKActivityData::shared().setScreenName("CartViewController");
  hub_->setExtraInfo(plat::Value::MakeObject({{"store", 1}}));
  auto event = hub_->recordEvent("e", {}, false, false);
  ASSERT_EQ(event->attributeString(kTVKScreenName), "CartViewController");
  event->setAttribute(kTVKNetModel, "5g");
  event->setAttribute(kTVKScreenName, VynAttribute());  // null: exported as nothing
  event->setAttribute(kTVKCustomExtraInfo, R"({"own":2})");
  hub_->endSpan(event);
  ASSERT_EQ(producer_->count(), 1u);
  plat::Value out = producer_->events()[0];
  EXPECT_EQ(out[kTVKNetModel].AsString(), "5g");
  EXPECT_EQ(out[kTVKNetIp].AsString(), "10.0.0.7");
  EXPECT_FALSE(out.Contains(kTVKScreenName));
  EXPECT_EQ(plat::Value::ParseJson(out[kTVKExtraInfo].AsString())->ToJson(),
            R"({"own":2,"store":1})");
  size_t keys = 0;
  VynExportedEvent again = hub_->exportDictionary(*event);
  again.forEach([&](std::string_view, const VynExportedEvent::Field&) { ++keys; });
  EXPECT_EQ(keys, again.size());
  EXPECT_EQ(again.size(), out.size());
}

// The entries of a dictionary as enumerated, in order.
std::vector<std::pair<std::string, std::string>> Texts(const VynExportedEvent& e) {
  std::vector<std::pair<std::string, std::string>> texts;
  e.forEach([&](std::string_view key, const VynExportedEvent::Field& f) {
    texts.emplace_back(std::string(key), std::string(f.text));
  });
  return texts;
}

TEST_F(HubTest, ExportersSeeTheDictionaryTheEventExportsAs) {
  // What the producer is given while the event ends is the event's
  // dictionary as exportDictionary() makes it afterwards: the same entries
  // in the same order, every one found by key, counted once. The event
  // holds one of each kind of entry the processor treats specially.
  TVKActivityData::shared().setSessionId(kSampledSession);
  TVKActivityData::shared().setScreenName("CartViewController");
  hub_->setExtraInfo(plat::Value::MakeObject({{"store", 1}}));
  hub_->setUserExtraInfo(plat::Value::MakeObject({{"vip", 1}}));
  auto event = hub_->recordEvent("e", {{"custom.name", "buy"}, {"custom.group", std::string(60, 'g')}}, false, false);
  event->setAttribute(kTVKCustomExtraInfo, VynAttribute::objectJson(R"({"own":2})"));
  event->setAttribute(kTVKUserTags, R"({"gold":1})");
  event->setAttribute(kTVKEventId, "caller-id");
  event->setAttribute(kTVKEventTimestamp, "12");
  event->setAttribute(kTVKScreenName, "OwnScreen");        // a default's key
  event->setAttribute(kTVKScreenId, VynAttribute());        // null: left out
  event->setAttribute("app.env", "staging");                // a resource key
  event->setAttribute("count", int32_t{7});                 // not a string
  hub_->endSpan(event);
  ASSERT_EQ(producer_->count(), 1u);
  const std::vector<std::pair<std::string, std::string>> given = producer_->texts()[0];
  const VynExportedEvent again = hub_->exportDictionary(*event);
  EXPECT_EQ(given, Texts(again));
  EXPECT_EQ(given.size(), again.size());

  const std::map<std::string, std::string> by_key(given.begin(), given.end());
  EXPECT_EQ(by_key.size(), given.size());  // no key twice
  EXPECT_EQ(by_key.at(kTVKEventId), event->spanId());
  EXPECT_EQ(by_key.at(kTVKEventTimestamp), "1700000000000");
  EXPECT_EQ(by_key.at(kTVKUserTags), "gold=1");
  EXPECT_EQ(by_key.at(kTVKExtraInfo), R"({"own":2,"store":1})");
  EXPECT_EQ(by_key.at(kTVKScreenName), "OwnScreen");
  EXPECT_EQ(by_key.at("app.env"), "staging");
  EXPECT_EQ(by_key.at("count"), "7");
  EXPECT_EQ(by_key.at("custom.group"), std::string(60, 'g'));
  EXPECT_FALSE(by_key.count(kTVKScreenId));
  EXPECT_FALSE(by_key.count(kTVKCustomExtraInfo));
  for (const auto& [key, text] : given) {
    SCOPED_TRACE(key);
    EXPECT_EQ(again.text(key), text);
  }
}

TEST_F(HubTest, EventsOfTheSameConstantKeysExportLikeAnyOther) {
  // Events whose keys are constants, one after the other on one thread,
  // with the same keys and not, their values of other kinds or not, the
  // host's information changing between them: each dictionary the producer
  // is given is the one exportDictionary() makes.
  TVKActivityData::shared().setSessionId(kSampledSession);
  hub_->setExtraInfo(plat::Value::MakeObject({{"store", 1}}));
  using Pair = TVKTelemetry::AttributePair;
  const Pair with_info[] = {{kTVKCustomExtraInfo, R"({"k":1})"}, {kTVKCustomName, "a"}, {kTVKEventType, "custom"}};
  const Pair with_info_b[] = {{kTVKCustomExtraInfo, R"({"k":2,"z":"y"})"}, {kTVKCustomName, "b"}, {kTVKEventType, "custom"}};
  const Pair array_info[] = {{kTVKCustomExtraInfo, "[1]"}, {kTVKCustomName, "c"}, {kTVKEventType, "custom"}};
  const Pair no_info[] = {{kTVKCustomGroup, "g"}, {kTVKCustomName, "d"}, {kTVKEventType, "custom"}};
  const Pair envelope[] = {{kTVKEventId, "mine"}, {kTVKExtraInfo, R"({"p":1})"}, {kTVKEventTimestamp, "1"}};
  struct Step {
    const char* label;
    std::span<const Pair> pairs;
    uint64_t object_json;
    std::function<void()> before;  // may be null
    // What the step's own values must show in the dictionary.
    std::vector<std::pair<const char*, const char*>> expect;
  };
  const Step steps[] = {
      {"first of its keys", with_info, 1, nullptr, {{kTVKExtraInfo, R"({"k":1,"store":1})"}, {kTVKCustomName, "a"}}},
      {"same keys, other values", with_info_b, 1, nullptr,
       {{kTVKExtraInfo, R"({"k":2,"store":1,"z":"y"})"}, {kTVKCustomName, "b"}}},
      {"same keys after an event of keys not constant", with_info, 1,
       [&] { hub_->recordEvent("other", {{"other.key", "v"}}); },
       {{kTVKExtraInfo, R"({"k":1,"store":1})"}, {kTVKCustomName, "a"}}},
      {"same keys, info not an object's text", array_info, 0, nullptr,
       {{kTVKExtraInfo, R"({"store":1})"}, {kTVKCustomName, "c"}}},
      {"host information changed", with_info, 1,
       [&] { hub_->setExtraInfo(plat::Value::MakeObject({{"store", 2}})); },
       {{kTVKExtraInfo, R"({"k":1,"store":2})"}}},
      {"other keys", no_info, 0, nullptr, {{kTVKExtraInfo, R"({"store":2})"}, {kTVKCustomGroup, "g"}}},
      {"the envelope's own keys (the host's properties win)", envelope, 0, nullptr,
       {{kTVKExtraInfo, R"({"store":2})"}, {kTVKEventTimestamp, "1700000000000"}}},
      {"the first keys again", with_info_b, 1, nullptr, {{kTVKExtraInfo, R"({"k":2,"store":2,"z":"y"})"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    if (step.before) step.before();
    const size_t before = producer_->count();
    auto event = hub_->recordEventPairs("e", step.pairs, step.object_json, /*static_keys=*/true);
    ASSERT_EQ(producer_->count(), before + 1);
    const auto given = producer_->texts().back();
    EXPECT_EQ(given, Texts(hub_->exportDictionary(*event)));
    const std::map<std::string, std::string> by_key(given.begin(), given.end());
    EXPECT_EQ(by_key.size(), given.size());
    EXPECT_EQ(by_key.at(kTVKEventId), event->spanId());
    EXPECT_FALSE(by_key.count(kTVKCustomExtraInfo));
    for (const auto& [key, text] : step.expect) EXPECT_EQ(by_key.at(key), text) << key;
  }
  // A value of another kind where the keys' last event had a string.
  for (const bool number : {false, true, false}) {
    SCOPED_TRACE(number ? "a number value" : "a string value");
    std::optional<VynEventBuilder> builder = hub_->stackBuilder("e");
    ASSERT_TRUE(builder.has_value());
    builder->mutableAttributes().appendAbsentStatic(kTVKCustomName, "n");
    builder->mutableAttributes().appendAbsentStatic("count", "six");
    if (number) builder->setAttribute("count", int32_t{7});
    auto event = hub_->recordBuilt(*builder);
    const auto given = producer_->texts().back();
    EXPECT_EQ(given, Texts(hub_->exportDictionary(*event)));
    const std::map<std::string, std::string> by_key(given.begin(), given.end());
    EXPECT_EQ(by_key.at("count"), number ? "7" : "six");
  }
}

TEST_F(HubTest, EventsOfTheSameConstantKeysAreSampledByTheirOwnSessionId) {
  // Events of constant keys one after the other on one thread: each is
  // exported exactly when its session id is sampled, its own when it holds
  // one, else the one the hub's common attributes give it, whatever the
  // events before it had.
  using Pair = TVKTelemetry::AttributePair;
  const Pair no_session[] = {{kTVKCustomName, "a"}, {kTVKEventType, "custom"}};
  const Pair sampled_own[] = {{kTVKCustomName, "b"}, {kTVKEventType, "custom"}, {kTVKSessionId, kSampledSession}};
  const Pair unsampled_own[] = {{kTVKCustomName, "c"}, {kTVKEventType, "custom"}, {kTVKSessionId, kUnsampledSession}};
  const struct {
    const char* label;
    std::span<const Pair> pairs;
    std::optional<std::string> common_session;
    bool exported;
  } kSteps[] = {
      {"common session sampled", no_session, kSampledSession, true},
      {"same keys, common session not sampled", no_session, kUnsampledSession, false},
      {"same keys, common session sampled again", no_session, kSampledSession, true},
      {"same keys, no common session", no_session, std::nullopt, false},
      {"own session sampled over a common one that is not", sampled_own, kUnsampledSession, true},
      {"same keys, own session not sampled over a common one that is", unsampled_own, kSampledSession, false},
      {"same keys, own session sampled again", sampled_own, kSampledSession, true},
      {"same keys, own session not sampled, no common session", unsampled_own, std::nullopt, false},
      {"without an own session again", no_session, kSampledSession, true},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.label);
    TVKActivityData::shared().setSessionId(step.common_session);
    const size_t before = producer_->count();
    auto event = hub_->recordEventPairs("e", step.pairs, 0, /*static_keys=*/true);
    ASSERT_TRUE(event->isEnd());
    ASSERT_EQ(producer_->count(), before + (step.exported ? 1 : 0));
    if (step.exported) {
      EXPECT_EQ(producer_->texts().back(), Texts(hub_->exportDictionary(*event)));
    }
  }
}

TEST_F(HubTest, EventsOfConstantKeysTakingTurnsExportLikeAnyOther) {
  // Events of constant keys of more kinds than one thread keeps the shapes
  // of, taking turns on one thread in no fixed order; kinds of as many keys
  // as others; now and then a value of another kind, and the host's
  // information changing: each dictionary the producer is given is the one
  // exportDictionary() makes, with the event's own values.
  TVKActivityData::shared().setSessionId(kSampledSession);
  hub_->setExtraInfo(plat::Value::MakeObject({{"store", 1}}));
  // Some kinds hold a key whose value the export replaces (the event's id,
  // its time), at other places than kinds of as many keys: a shape taken
  // for another's would put the replaced values in the wrong places.
  static constexpr const char* kKinds[][3] = {
      {"a.one", "a.two", nullptr}, {kTVKEventId, "b.two", nullptr}, {"c.one", kTVKEventTimestamp, nullptr},
      {"d.one", "d.two", nullptr}, {"e.one", kTVKEventId, nullptr}, {"f.one", "f.two", "f.three"},
      {kTVKEventTimestamp, "g.two", "g.three"}, {"h.one", "h.two", "h.three"}, {"i.one", kTVKEventId, "i.three"},
      {"j.one", "j.two", "j.three"}, {"k.one", "k.two", kTVKEventTimestamp}};
  const auto replaced = [](const std::string& key) { return key == kTVKEventId || key == kTVKEventTimestamp; };
  constexpr size_t kKindCount = std::size(kKinds);
  std::mt19937 random(4513);
  for (int n = 0; n < 400; ++n) {
    // Mostly a few kinds (their shapes are kept), else any.
    const size_t kind = std::uniform_int_distribution<size_t>(0, n % 3 == 0 ? kKindCount - 1 : 3)(random);
    const bool number = std::uniform_int_distribution<int>(0, 6)(random) == 0;
    if (n == 200) hub_->setExtraInfo(plat::Value::MakeObject({{"store", 2}}));
    SCOPED_TRACE("event " + std::to_string(n) + " of kind " + kKinds[kind][0] + (number ? ", a number" : ""));
    std::optional<VynEventBuilder> builder = hub_->stackBuilder("e");
    ASSERT_TRUE(builder.has_value());
    std::map<std::string, std::string> own;
    for (const char* key : kKinds[kind]) {
      if (key == nullptr) break;
      const std::string value = std::string(key) + "=" + std::to_string(n);
      builder->mutableAttributes().appendAbsentStatic(key, value);
      own[key] = value;
    }
    if (number) {
      builder->setAttribute(kKinds[kind][1], int32_t{n});
      own[kKinds[kind][1]] = std::to_string(n);
    }
    const size_t before = producer_->count();
    auto event = hub_->recordBuilt(*builder);
    ASSERT_EQ(producer_->count(), before + 1);
    const auto given = producer_->texts().back();
    ASSERT_EQ(given, Texts(hub_->exportDictionary(*event)));
    const std::map<std::string, std::string> by_key(given.begin(), given.end());
    for (const auto& [key, text] : own) {
      if (replaced(key)) continue;
      ASSERT_EQ(by_key.at(key), text) << key;
    }
    ASSERT_EQ(by_key.at(kTVKExtraInfo), n < 200 ? R"({"store":1})" : R"({"store":2})");
  }
}

TEST_F(HubTest, ValuesChangedAfterTheStartLeaveTheShapeOfTheirKeys) {
  // Events of the same constant keys, the later ones changed by their
  // operation: a value made null is left out and a string made a number is
  // exported as its text, though the keys are those of the shape the first
  // event left ("s.one" a number there, "s.two" a string read in place).
  TVKActivityData::shared().setSessionId(kSampledSession);
  struct Case {
    const char* name;
    std::function<void(VynEvent&)> change;
    std::map<std::string, std::string> expected;  // own keys only
  };
  const Case cases[] = {
      {"unchanged", [](VynEvent&) {}, {{"s.one", "1"}, {"s.two", "2"}}},
      {"the number made null", [](VynEvent& e) { e.setAttribute("s.one", VynAttribute()); }, {{"s.two", "2"}}},
      {"unchanged again", [](VynEvent&) {}, {{"s.one", "1"}, {"s.two", "2"}}},
      {"the string made a number", [](VynEvent& e) { e.setAttribute("s.two", int32_t{7}); },
       {{"s.one", "1"}, {"s.two", "7"}}},
      {"the string made null", [](VynEvent& e) { e.setAttribute("s.two", VynAttribute()); }, {{"s.one", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<VynEventBuilder> builder = hub_->spanBuilder("e");
    builder->mutableAttributes().appendAbsentStaticInt("s.one", 1);
    builder->mutableAttributes().appendAbsentStatic("s.two", "2");
    auto event = hub_->recordEvent(builder, false, true, nullptr,
                                   [&](const std::shared_ptr<VynEvent>& e) { c.change(*e); });
    const auto given = producer_->texts().back();
    ASSERT_EQ(given, Texts(hub_->exportDictionary(*event)));
    std::map<std::string, std::string> own;
    for (const auto& [key, text] : given) {
      if (key.rfind("s.", 0) == 0) own[key] = text;
    }
    EXPECT_EQ(own, c.expected);
  }
}

TEST_F(HubTest, KeptCopiesOfTheExportedDictionaryOutliveTheirEvent) {
  // An exporter may keep a copy of the dictionary it is given: the copy
  // holds its entries itself, whatever becomes of the event (here: gone,
  // its storage taken by the next event of the thread).
  TVKActivityData::shared().setSessionId(kSampledSession);
  const std::string long_group(60, 'a');
  hub_->recordEvent("first", {{"custom.name", "first"}, {"custom.group", long_group}});
  hub_->recordEvent("second", {{"custom.name", "second"}, {"custom.group", std::string(60, 'b')}});
  const std::vector<VynExportedEvent> copies = producer_->copies();
  const auto texts = producer_->texts();
  ASSERT_EQ(copies.size(), 2u);
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Texts(copies[i]), texts[i]);
    EXPECT_EQ(copies[i].size(), texts[i].size());
  }
  EXPECT_EQ(copies[0].text("custom.name"), "first");
  EXPECT_EQ(copies[0].text("custom.group"), long_group);
  // A copy of a copy, and an assigned one, hold the same.
  VynExportedEvent assigned;
  assigned = VynExportedEvent(copies[0]);
  EXPECT_EQ(Texts(assigned), texts[0]);
  VynExportedEvent copy_assigned;
  copy_assigned = copies[1];
  EXPECT_EQ(Texts(copy_assigned), texts[1]);
}

TEST_F(HubTest, TimestampIsTheStartInMillisecondsTruncated) {
  TVKActivityData::shared().setSessionId(kSampledSession);
  clock_->Advance(0.1239);  // start at 1700000000.1239 s
  auto event = hub_->recordEvent("e", {}, false, false);
  clock_->Advance(5);
  hub_->endSpan(event);
  ASSERT_EQ(producer_->count(), 1u);
  EXPECT_EQ(producer_->events()[0][kTVKEventTimestamp].AsInt(), int64_t{1700000000123});
  EXPECT_EQ(event->duration(), 5000);
}

// A clock whose every boot-time reading is one millisecond after the last,
// so each reading the hub takes shows in the event's times.
class SteppingClock : public plat::FakeClock {
 public:
  int64_t BootNanos() override {
    Advance(0.001);
    return FakeClock::BootNanos();
  }
  double BootSeconds() override { return static_cast<double>(BootNanos()) / 1e9; }
};

// An event only the recording call sees, not active and ended at once with
// no customization or operation, takes one clock reading: it ends at its
// start. Any other event still reads the clock again at its end.
TEST_F(HubTest, EventsEndedAtOnceUnseenEndAtTheirStart) {
  TVKActivityData::shared().setSessionId(kSampledSession);
  SteppingClock stepping;
  plat::SetClockForTesting(&stepping);
  const TVKTelemetry::AttributePair pairs[] = {{"k", "v"}};
  struct Case {
    const char* name;
    std::function<std::shared_ptr<VynEvent>()> record;
    bool same_instant;
  };
  const Case kCases[] = {
      {"fixed pairs", [&] { return hub_->recordEventPairs("e", pairs); }, true},
      {"map, ended at once", [&] { return hub_->recordEvent("e", {{"k", "v"}}); }, true},
      {"active", [&] { return hub_->recordEvent("e", {{"k", "v"}}, true, true, nullptr, nullptr); }, false},
      {"with an operation",
       [&] { return hub_->recordEvent("e", {{"k", "v"}}, false, true, nullptr, [](const std::shared_ptr<VynEvent>&) {}); },
       false},
      {"with a customization",
       [&] { return hub_->recordEvent("e", {{"k", "v"}}, false, true, [](VynEventBuilder&) {}, nullptr); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<VynEvent> event = c.record();
    ASSERT_NE(event, nullptr);
    const std::optional<TVKDate> end = event->getEndTime();
    ASSERT_TRUE(end.has_value());
    if (c.same_instant) {
      EXPECT_EQ(end->nanosSince1970(), event->start().nanosSince1970());
    } else {
      EXPECT_GT(end->nanosSince1970(), event->start().nanosSince1970());
    }
  }
  plat::SetClockForTesting(clock_.operator->());
  EXPECT_EQ(producer_->count(), std::size(kCases));
}

TEST_F(HubTest, TimestampTextFollowsEveryStart) {
  // Events that start in one millisecond and in later ones: the exported
  // text is always the number's own decimal text.
  TVKActivityData::shared().setSessionId(kSampledSession);
  const double kSteps[] = {0.0, 0.0002, 0.0002, 0.001, 0.0000004, 86400.0, 0.0};
  std::vector<int64_t> starts;
  for (double step : kSteps) {
    clock_->Advance(step);
    auto event = hub_->recordEvent("e", {});
    starts.push_back(event->start().nanosSince1970() / 1000000);
  }
  const auto texts = producer_->texts();
  const auto events = producer_->events();
  ASSERT_EQ(events.size(), std::size(kSteps));
  std::set<int64_t> distinct;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i][kTVKEventTimestamp].AsInt(), starts[i]);
    size_t seen = 0;
    for (const auto& [key, text] : texts[i]) {
      if (key != kTVKEventTimestamp) continue;
      ++seen;
      EXPECT_EQ(text, std::to_string(starts[i]));
    }
    EXPECT_EQ(seen, 1u);
    distinct.insert(starts[i]);
  }
  EXPECT_EQ(distinct.size(), 3u);  // one millisecond, the next, a day later
}

TEST_F(HubTest, UserTagsTextIsRewrittenFromTheAttributeItself) {
  // A service that writes its own tags after the hub did: the processor
  // rewrites whatever JSON the attribute holds, and text that is not JSON
  // gives the empty text.
  TVKActivityData::shared().setSessionId(kSampledSession);
  hub_->recordEvent("a", {}, false, true, nullptr, [](const std::shared_ptr<VynEvent>& e) {
    e->setAttribute(kTVKUserTags, R"({"k":"v"})");
  });
  hub_->recordEvent("b", {}, false, true, nullptr, [](const std::shared_ptr<VynEvent>& e) {
    e->setAttribute(kTVKUserTags, "no json");
  });
  std::vector<plat::Value> events = producer_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0][kTVKUserTags].AsString(), "k=v");
  EXPECT_EQ(events[1][kTVKUserTags].AsString(), "");
}

TEST_F(HubTest, EveryKeyTextIsExportedUnchanged) {
  TVKActivityData::shared().setSessionId(kSampledSession);
  // Keys the processor owns or rewrites are checked elsewhere.
  const std::string kRewritten[] = {kTVKEventId,  kTVKEventTimestamp, kTVKCustomExtraInfo,
                                    kTVKUserTags, kTVKExtraInfo,      kTVKSessionId,
                                    kTVKUserId};
  auto is_rewritten = [&](const std::string& k) {
    for (const std::string& r : kRewritten) {
      if (r == k) return true;
    }
    return false;
  };
  auto builder = hub_->spanBuilder("all keys");
  for (const auto& k : tvk_test::kKeys) {
    if (!is_rewritten(k.text)) builder->setAttribute(k.text, std::string("value of ") + k.text);
  }
  hub_->recordEvent(builder, false, true, nullptr, nullptr);
  ASSERT_EQ(producer_->count(), 1u);
  plat::Value out = producer_->events()[0];
  for (const auto& k : tvk_test::kKeys) {
    if (is_rewritten(k.text)) continue;
    SCOPED_TRACE(k.text);
    ASSERT_TRUE(out.Contains(k.text));
    EXPECT_EQ(out[k.text].AsString(), std::string("value of ") + k.text);
  }
}

TEST_F(HubTest, ExporterErrorsAndStoppedAgent) {
  LogCapture log;
  EXPECT_FALSE(hub_->exportEvent(VynExportedEvent()));
  EXPECT_FALSE(hub_->exportEvent(VynExportedEvent::FromTexts({})));
  EXPECT_TRUE(log.Count("[Exporter] <exportEvent> event is nil or empty") > 0);

  VynExportedEvent one = VynExportedEvent::FromTexts({{"k", "v"}});
  EXPECT_TRUE(hub_->exportEvent(one));
  producer_->setAnswer(false);
  EXPECT_FALSE(hub_->exportEvent(one));  // the bridge's answer is passed on
  producer_->setAnswer(true);

  hub_->setAgentStopped(true);
  EXPECT_FALSE(hub_->exportEvent(one));
  TVKActivityData::shared().setSessionId(kSampledSession);
  auto event = hub_->recordEvent("after stop", {});
  EXPECT_TRUE(event->isEnd());
  EXPECT_EQ(producer_->count(), 2u);  // the two accepted hand-offs only
  hub_->setAgentStopped(false);

  auto bare = TVKTelemetry::telemetry();
  bare->initTelemetry("https://h/rum/mobile/upload");
  EXPECT_FALSE(bare->exportEvent(one));
  EXPECT_TRUE(log.Count("[Exporter] <exportEvent> producer is nil") > 0);
}

TEST_F(HubTest, VerboseLoggingShowsSkipAndSortedDebugDump) {
  TVKLogger::setLevel(8);
  LogCapture log;
  TVKActivityData::shared().setSessionId(kUnsampledSession);
  hub_->recordEvent("skipped", {});
  EXPECT_TRUE(log.Count(std::string("[Processor] <onEnd> sessionId(") + kUnsampledSession +
                           ") is not sampled(NO), skip event") > 0);

  EXPECT_TRUE(hub_->exportEventForDebugging(
      VynExportedEvent::FromTexts({{"b", "2"}, {"A", "1"}, {"c", "3"}})));
  const std::string kDump =
      "[Exporter] <debugging> event: \n__________________\nA: 1\nb: 2\nc: 3\n__________________\n";
  bool found = false;
  for (const std::string& line : log.lines()) {
    if (line.find(kDump) != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);

  TVKActivityData::shared().setSessionId(kSampledSession);
  hub_->recordEvent("exported", {});
  EXPECT_TRUE(log.Count("[Processor] <onEnd> end. export data: {") > 0);
  EXPECT_TRUE(log.Count("[Exporter] <exportEvent> ret: true, event keys: ") > 0);

  // Below verbose, no dump.
  LogCapture quiet(plat::LogLevel::kDebug);
  hub_->exportEventForDebugging(VynExportedEvent::FromTexts({{"k", "v"}}));
  EXPECT_TRUE(quiet.lines().empty());
}

}  // namespace

TEST_F(HubTest, FixedPairsRecordLikeTheMapOfThePairs) {
  // A capture service's fixed list gives the event the entries, in the
  // order, that a map of the same pairs gives: sorted by key, the first of
  // equal keys kept.
  TVKActivityData::shared().setSessionId(kSampledSession);
  using Pairs = std::vector<TVKTelemetry::AttributePair>;
  const Pairs kCases[] = {
      {},
      {{"event_type", "custom"}},
      {{"event_type", "custom"}, {"custom.value", "7"}, {"custom.name", "n"}, {"custom.extra_info", ""}},
      {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}, {"c", ""}},
      {{"custom.type", "x"}, {"custom.type", "y"}, {"custom.group", "g"}, {"net.model", "own"}},
      // In order but for a repeated key.
      {{"custom.name", "first"}, {"custom.name", "second"}, {"event_type", "custom"}},
      // Keys told apart in their first eight bytes, after them, or by
      // length alone; bytes above 0x7f order after ASCII.
      {{"custom.type", "1"}, {"custom.names", "2"}, {"custom.name", "3"}, {"custom.nam", "4"},
       {"\xc3\xa9tiquette.a", "5"}, {"zzzzzzzzz", "6"}, {"custom.name", "dup"}, {"custom.namf", "7"},
       {"\xc3\xa9tiquette", "8"}, {"custom.nb", "9"}},
      // Keys the common attributes replace (the user id always, the tags
      // and properties with the stores' texts), first, last or alone, and
      // keys of their lengths that they do not replace.
      {{"user.id", "host"}, {"custom.name", "n"}},
      {{"custom.name", "n"}, {"event_type", "custom"}, {"user.tags", "host tags"}},
      {{"properties", "{\"host\":1}"}},
      {{"user.ix", "1"}, {"user.tagz", "2"}, {"propertiez", "3"}, {"net.ip", "own"}},
  };
  for (const Pairs& pairs : kCases) {
    SCOPED_TRACE(pairs.size());
    TVKTelemetry::StringMap map;
    for (const auto& [k, v] : pairs) map.emplace(std::string(k), std::string(v));
    const size_t before = producer_->count();
    const auto from_map = hub_->recordEvent("e", map);
    const auto from_pairs = hub_->recordEventPairs("e", pairs);
    const auto texts = producer_->texts();
    ASSERT_EQ(texts.size(), before + 2);
    // The events themselves alike too (ids aside: new ones of each kind).
    EXPECT_EQ(from_pairs->name(), from_map->name());
    EXPECT_EQ(from_pairs->traceId().size(), 32u);
    EXPECT_EQ(from_pairs->spanId().size(), 16u);
    EXPECT_NE(from_pairs->traceId(), from_map->traceId());
    EXPECT_EQ(from_pairs->isEnd(), from_map->isEnd());
    EXPECT_EQ(from_pairs->processor(), from_map->processor());
    EXPECT_EQ(*from_pairs->resource()->attributes(), *from_map->resource()->attributes());
    EXPECT_EQ(from_pairs->attributes(), from_map->attributes());
    auto without_id = [](std::vector<std::pair<std::string, std::string>> t) {
      std::erase_if(t, [](const auto& e) { return e.first == kTVKEventId; });
      return t;
    };
    EXPECT_EQ(without_id(texts[before + 1]), without_id(texts[before]));
  }
}

TEST_F(HubTest, InfoObjectTextMergesIntoPropertiesAsItsValue) {
  // A capture service hands its info object over as the JSON text it wrote
  // from the value, marked as such: "properties" must then hold exactly
  // what merging the value itself gives (the store's entries, the info's
  // over them for equal keys, written as JSON), as it does for the same
  // text handed over unmarked and read back.
  TVKActivityData::shared().setSessionId(kSampledSession);
  using O = plat::Value::Object;
  using A = plat::Value::Array;
  const auto nested = [](size_t levels) {
    plat::Value v = 1;
    for (size_t i = 0; i < levels; ++i) v = plat::Value(A{v});
    return v;
  };
  const struct {
    const char* label;
    plat::Value store;
    plat::Value info;
  } kCases[] = {
      {"no store entries", O{}, O{{"items", 3}, {"coupon", "X"}}},
      {"store and info apart", O{{"plan", "pro"}}, O{{"items", 3}}},
      {"info over the store's key", O{{"cart", "host"}, {"plan", "pro"}}, O{{"cart", O{{"n", 1}}}}},
      {"every store key replaced", O{{"a", 1}, {"b", 2}}, O{{"a", 3}, {"b", 4}}},
      {"replaced by a value of the same length", O{{"a", 1}, {"b", 2}}, O{{"a", 3}}},
      {"keys that are prefixes of each other", O{{"a", 1}, {"abc", 2}}, O{{"ab", 3}, {"abcd", 4}, {"", 5}}},
      {"bytes above 0x7f order after ASCII", O{{"\xc3\xa9t\xc3\xa9", 1}, {"z", 2}}, O{{"\xc3\xa0", 3}, {"y", 4}}},
      {"texts holding brackets, quotes, commas and escapes", O{{"s", "},{\"x\":[1]"}},
       O{{"t", "a\"b\\c\n],{"}, {"u", A{"]", O{{"}", "{"}}, "\"", "\\"}}}},
      {"keys written with escapes", O{{"q\"uote", 1}, {"r", 0}}, O{{"tab\tkey", 2}, {"q\"uote", 3}}},
      {"numbers and nested containers", O{{"n", 0.1}},
       O{{"deep", O{{"a", A{1, 2.5, -0.0, 1e21, 0.30000000000000004, nullptr, true}}}}, {"w", 3.0}, {"i", -42}}},
      {"empty info", O{{"plan", "pro"}}, O{}},
      {"empty store and info", O{}, O{}},
      {"nested as deep as the JSON reader takes", O{{"plan", "pro"}}, O{{"d", nested(plat::Value::kMaxParseDepth - 1)}}},
      {"nested deeper than the JSON reader takes", O{{"plan", "pro"}}, O{{"d", nested(plat::Value::kMaxParseDepth)}}},
      {"nested too deep, no store entries", O{}, O{{"d", nested(plat::Value::kMaxParseDepth)}}},
      {"store nested too deep", O{{"d", nested(plat::Value::kMaxParseDepth)}}, O{{"a", 1}}},
      {"store nested too deep, empty info", O{{"d", nested(plat::Value::kMaxParseDepth)}}, O{}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    hub_->setExtraInfo(c.store);
    std::string text;
    plat::AppendJson(c.info, text);
    ASSERT_EQ(text, c.info.ToJson());
    // What merging the value gives; the texts are what the processor reads
    // back otherwise (a text deeper than the reader takes counts as empty).
    plat::Value merged = plat::Value::ParseJson(c.store.ToJson()) ? c.store : plat::Value::MakeObject();
    if (plat::Value::ParseJson(text)) {
      for (const auto& [k, v] : c.info.object()) merged.Set(k, v);
    }
    const TVKTelemetry::AttributePair pairs[] = {{kTVKCustomExtraInfo, text}};
    for (const uint64_t marked : {uint64_t{1}, uint64_t{0}}) {
      SCOPED_TRACE(marked ? "marked" : "plain text");
      const size_t before = producer_->count();
      hub_->recordEventPairs("e", pairs, marked);
      ASSERT_EQ(producer_->count(), before + 1);
      const plat::Value out = producer_->events()[before];
      EXPECT_EQ(out[kTVKExtraInfo].AsString(), merged.ToJson());
      EXPECT_FALSE(out.Contains(kTVKCustomExtraInfo));
    }
  }
}

TEST_F(HubTest, PropertiesMergeFollowsEveryChangeOfItsTexts) {
  // The merge of "properties" and "custom.extra_info" is remembered between
  // events; each change of either text, back and forth, must show.
  TVKActivityData::shared().setSessionId(kSampledSession);
  struct Step {
    plat::Value store;  // the hub's extra information
    const char* extra;  // the event's "custom.extra_info"
    const char* properties;
  };
  const Step kSteps[] = {
      {plat::Value::MakeObject({{"a", 1}}), "", R"({"a":1})"},
      {plat::Value::MakeObject({{"a", 1}}), "", R"({"a":1})"},
      {plat::Value::MakeObject({{"a", 1}}), R"({"b":2})", R"({"a":1,"b":2})"},
      {plat::Value::MakeObject({{"a", 3}}), R"({"b":2})", R"({"a":3,"b":2})"},
      {plat::Value::MakeObject({{"a", 3}}), R"({"a":4})", R"({"a":4})"},
      {plat::Value::MakeObject({{"a", 3}}), "", R"({"a":3})"},
      {plat::Value::MakeObject(), "", "{}"},
      {plat::Value::MakeObject(), "not json", "{}"},
      {plat::Value::MakeObject({{"a", 1}}), "", R"({"a":1})"},
  };
  size_t i = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(i);
    hub_->setExtraInfo(step.store);
    hub_->recordEvent("e", {{kTVKCustomExtraInfo, step.extra}});
    ASSERT_EQ(producer_->count(), i + 1);
    const plat::Value out = producer_->events()[i];
    EXPECT_FALSE(out.Contains(kTVKCustomExtraInfo));
    std::optional<plat::Value> got = plat::Value::ParseJson(out[kTVKExtraInfo].AsString());
    ASSERT_TRUE(got.has_value()) << out[kTVKExtraInfo].AsString();
    EXPECT_EQ(got->ToJson(), plat::Value::ParseJson(step.properties)->ToJson());
    ++i;
  }
}
