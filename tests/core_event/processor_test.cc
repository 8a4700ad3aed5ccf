// The hub as processor and exporter: sampling, flattening, rewriting and
// the hand-off to the upload bridge.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
      // Keys told apart in their first eight bytes, after them, or by
      // length alone; bytes above 0x7f order after ASCII.
      {{"custom.type", "1"}, {"custom.names", "2"}, {"custom.name", "3"}, {"custom.nam", "4"},
       {"\xc3\xa9tiquette.a", "5"}, {"zzzzzzzzz", "6"}, {"custom.name", "dup"}, {"custom.namf", "7"},
       {"\xc3\xa9tiquette", "8"}, {"custom.nb", "9"}},
  };
  for (const Pairs& pairs : kCases) {
    SCOPED_TRACE(pairs.size());
    TVKTelemetry::StringMap map;
    for (const auto& [k, v] : pairs) map.emplace(std::string(k), std::string(v));
    const size_t before = producer_->count();
    hub_->recordEvent("e", map);
    hub_->recordEventPairs("e", pairs);
    const auto texts = producer_->texts();
    ASSERT_EQ(texts.size(), before + 2);
    auto without_id = [](std::vector<std::pair<std::string, std::string>> t) {
      std::erase_if(t, [](const auto& e) { return e.first == kTVKEventId; });
      return t;
    };
    EXPECT_EQ(without_id(texts[before + 1]), without_id(texts[before]));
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
