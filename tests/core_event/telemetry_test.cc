/*
 * Tests for the telemetry hub returned by TVKTelemetry::telemetry(), mostly through the HubTest
 * fixture's hub_, store_, producer_ and clock_. initTelemetry creates a tracer, and it creates a
 * producer only when a producer factory and an address are both present. recordEvent stamps each
 * event with common attributes taken from TVKActivityData and the store. Events marked active stay
 * on the activity stack until endSpan, and ended events reach the producer. The tests also cover
 * the order of the customization and operation callbacks, start times, extra-info JSON, per-event
 * resources, and events that outlive a re-init or the hub itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/event/TVKEventKeys.h"
#include "core/event/TVKTelemetry.h"
#include "core/event/VynEventTracer.h"
#include "event_test_support.h"

namespace {

using tvk_test::HubTest;
using tvk_test::kSampledSession;
using tvk_test::LogCapture;
using tvk_test::RecordingProducer;

// Before initTelemetry there is no tracer, so every entry point that needs one returns null
// instead of building anything.
TEST(TelemetryLifeTest, NothingIsRecordedBeforeInit) {
  auto hub = TVKTelemetry::telemetry();
  EXPECT_EQ(hub->spanBuilder("x"), nullptr);
  EXPECT_EQ(hub->recordEvent("x", {}), nullptr);
  EXPECT_EQ(hub->tracer(), nullptr);
}

TEST(TelemetryLifeTest, InitWithoutFactoryOrAddressLeavesNoProducer) {
  auto hub = TVKTelemetry::telemetry();
  LogCapture log;
  // An address with no factory still yields a tracer, which is why later spans work, but there is
  // nothing to build a producer from.
  hub->initTelemetry("https://h/rum/mobile/upload");
  EXPECT_NE(hub->tracer(), nullptr);
  EXPECT_EQ(hub->producer(), nullptr);
  auto producer = std::make_shared<RecordingProducer>();
  std::string seen_address;
  hub->setProducerFactory([&](const std::string& address) {
    seen_address = address;
    return producer;
  });
  // With a factory set but no address, the factory is not called and the producer stays null.
  hub->initTelemetry(std::nullopt);
  EXPECT_EQ(hub->producer(), nullptr);
  // The factory gets the address unchanged, query string included, and its result becomes the
  // hub's producer.
  hub->initTelemetry("https://h/rum/mobile/upload?deviceId=d");
  EXPECT_EQ(hub->producer(), producer);
  EXPECT_EQ(seen_address, "https://h/rum/mobile/upload?deviceId=d");
}

TEST_F(HubTest, CommonAttributesAreAddedAtStart) {
  TVKActivityData::shared().startNewSession(kSampledSession);
  TVKActivityData::shared().setScreenId("screen-7");
  TVKActivityData::shared().setScreenName("CartViewController");
  store_->update([](TVKCommonAttributes& a) { a.userName = "alice"; });

  // Passing false, false leaves the event neither on the stack nor ended, so nothing is handed to
  // the producer and the count below stays 0.
  auto event = hub_->recordEvent("custom", {{"event_type", "custom"}}, false, false);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->attributeString(kTVKSessionId), kSampledSession);
  EXPECT_EQ(event->attributeString(kTVKScreenId), "screen-7");
  EXPECT_EQ(event->attributeString(kTVKScreenName), "CartViewController");
  EXPECT_EQ(event->attributeString(kTVKUserId), "device-1");
  EXPECT_EQ(event->attributeString(kTVKUserName), "alice");
  // The store holds no user tags or extra info here, so both attributes serialize to an empty JSON
  // object rather than being left out.
  EXPECT_EQ(event->attributeString(kTVKUserTags), "{}");
  EXPECT_EQ(event->attributeString(kTVKExtraInfo), "{}");
  EXPECT_EQ(event->attributeString(kTVKNetIp), "10.0.0.7");
  EXPECT_EQ(event->attributeString(kTVKNetModel), "wifi");
  // The event-times counter is stored as an integer attribute, not a string, even though
  // attributeString renders it as "1".
  ASSERT_TRUE(event->attribute(kTVKEventTimes).has_value());
  EXPECT_EQ(event->attribute(kTVKEventTimes)->valueType(), VynAttribute::kTypeInt);
  EXPECT_EQ(event->attributeString(kTVKEventTimes), "1");
  EXPECT_FALSE(event->isEnd());
  EXPECT_EQ(producer_->count(), 0u);
}

TEST_F(HubTest, CallerValuesAreKeptExceptTheUserId) {
  TVKActivityData::shared().setScreenId("current-screen");
  store_->update([](TVKCommonAttributes& a) { a.userName = "alice"; });
  auto event = hub_->recordEvent("view",
                                 {{kTVKScreenId, "my-screen"},
                                  {kTVKUserId, "host-user"},
                                  {kTVKUserName, "bob"},
                                  {kTVKNetIp, "1.2.3.4"},
                                  {kTVKNetModel, "4g"},
                                  {kTVKEventTimes, "3"},
                                  {kTVKUserTags, "caller tags"}},
                                 false, false);
  EXPECT_EQ(event->attributeString(kTVKScreenId), "my-screen");
  // Every caller value below is kept except the user id, which is overwritten from the store's
  // device id.
  EXPECT_EQ(event->attributeString(kTVKUserId), "device-1");  // always the device id
  EXPECT_EQ(event->attributeString(kTVKUserName), "bob");
  EXPECT_EQ(event->attributeString(kTVKNetIp), "1.2.3.4");
  EXPECT_EQ(event->attributeString(kTVKNetModel), "4g");
  EXPECT_EQ(event->attributeString(kTVKEventTimes), "3");
  // The caller's user tags are replaced by the store's JSON text, "{}" here because the store has
  // none.
  EXPECT_EQ(event->attributeString(kTVKUserTags), "{}");  // the store's text replaces it
  // Without a session or view, those attributes stay absent.
  EXPECT_FALSE(event->hasAttribute(kTVKSessionId));
  EXPECT_FALSE(event->hasAttribute(kTVKScreenName));
}

TEST_F(HubTest, RecordingFormsEndOrKeepTheEventActive) {
  TVKActivityData& activity = TVKActivityData::shared();
  // The two-argument form ends the event at once and never pushes it, so the stack stays empty.
  auto ended = hub_->recordEvent("a", {});
  EXPECT_TRUE(ended->isEnd());
  EXPECT_TRUE(activity.stack().isEmpty());

  // Active without ending: the event is pushed and becomes the top of the activity stack.
  auto active = hub_->recordEvent("b", {}, true, false);
  EXPECT_FALSE(active->isEnd());
  EXPECT_EQ(activity.peekEvent(), active);
  // Active and ended at once: pushed, then removed again by the end.
  auto brief = hub_->recordEvent("c", {}, true);
  EXPECT_TRUE(brief->isEnd());
  EXPECT_EQ(activity.peekEvent(), active);
  hub_->endSpan(active);
  EXPECT_TRUE(active->isEnd());
  EXPECT_TRUE(activity.stack().isEmpty());
  // A null event passed to endSpan is a no-op rather than an error.
  hub_->endSpan(nullptr);  // ignored
}

TEST_F(HubTest, EndingAnEventBelowTheTopRemovesItFromTheStack) {
  TVKActivityData& activity = TVKActivityData::shared();
  auto outer = hub_->recordEvent("outer", {}, true, false);
  auto inner = hub_->recordEvent("inner", {}, true, false);
  // endSpan removes the event wherever it sits in the stack, not only from the top, so inner stays
  // as the only entry.
  hub_->endSpan(outer);  // ends below the top
  EXPECT_TRUE(outer->isEnd());
  EXPECT_EQ(activity.stack().array(), (std::vector<std::shared_ptr<VynEvent>>{inner}));
  hub_->endSpan(inner);
  EXPECT_TRUE(activity.stack().isEmpty());
}

TEST_F(HubTest, CustomizationAndOperationRunInOrder) {
  std::vector<std::string> order;
  std::shared_ptr<VynEvent> seen;
  auto event = hub_->recordEvent(
      "ordered", {}, false, true,
      [&](VynEventBuilder& b) {
        order.push_back("customize");
        b.setAttribute("from.customization", "yes");
      },
      [&](const std::shared_ptr<VynEvent>& e) {
        // The operation sees the event before it is ended (the recorded label proves that), yet
        // the call returns it ended.
        order.push_back(e->isEnd() ? "operation after end" : "operation");
        seen = e;
      });
  EXPECT_EQ(order, (std::vector<std::string>{"customize", "operation"}));
  EXPECT_EQ(seen, event);
  EXPECT_EQ(event->attributeString("from.customization"), "yes");
  EXPECT_TRUE(event->isEnd());
}

TEST_F(HubTest, StartTimeIsTakenBeforeTheCustomizationAndKeptByTheBuilder) {
  // With a customization, the builder already holds the start time when it
  // runs, and the event starts then, not when the customization returns.
  // Without one, the event starts at the call. A builder the caller passes
  // in keeps the start time the hub gave it.
  const TVKDate before = TVKClock::date();
  std::optional<TVKDate> seen;
  auto customized = hub_->recordEvent(
      "customized", {}, false, false,
      [&](VynEventBuilder& b) {
        seen = b.startTime();
        // Time that passes inside the customization does not move the start, which was fixed
        // before the callback ran.
        clock_->Advance(2);
      },
      nullptr);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->nanosSince1970(), before.nanosSince1970());
  EXPECT_EQ(customized->start().nanosSince1970(), before.nanosSince1970());

  clock_->Advance(1);
  const TVKDate plain_at = TVKClock::date();
  auto plain = hub_->recordEvent("plain", {}, false, false);
  EXPECT_EQ(plain->start().nanosSince1970(), plain_at.nanosSince1970());
  EXPECT_EQ(plain->start().uptimeNanos(), plain_at.uptimeNanos());

  clock_->Advance(1);
  const TVKDate passed_at = TVKClock::date();
  // A builder from spanBuilder has no start time yet; recordEvent assigns it from the clock at the
  // call and writes it back into the builder.
  auto builder = hub_->spanBuilder("passed");
  auto passed = hub_->recordEvent(builder, false, false, nullptr, nullptr);
  ASSERT_TRUE(builder->startTime().has_value());
  EXPECT_EQ(builder->startTime()->nanosSince1970(), passed_at.nanosSince1970());
  EXPECT_EQ(passed->start().nanosSince1970(), passed_at.nanosSince1970());
  for (const auto& e : {customized, plain, passed}) hub_->endSpan(e);
}

TEST_F(HubTest, ShortFormsPickTheRightOverload) {
  int customized = 0, operated = 0;
  // The overload is chosen by the lambda's parameter: a builder reference makes it a
  // customization, and an event pointer makes it an operation.
  auto a = hub_->recordEvent("a", {}, [&](VynEventBuilder&) { ++customized; });
  auto b = hub_->recordEvent("b", {}, [&](const std::shared_ptr<VynEvent>&) { ++operated; });
  // The flags plus an operation select the active, not-ended form, so c stays on the stack until
  // the endSpan below.
  auto c = hub_->recordEvent("c", {}, true, false,
                             [&](const std::shared_ptr<VynEvent>&) { ++operated; });
  EXPECT_EQ(customized, 1);
  EXPECT_EQ(operated, 2);
  EXPECT_TRUE(a->isEnd());
  EXPECT_TRUE(b->isEnd());
  EXPECT_FALSE(c->isEnd());
  EXPECT_EQ(TVKActivityData::shared().peekEvent(), c);
  hub_->endSpan(c);
}

TEST_F(HubTest, ParentContextGivesTheTraceId) {
  auto builder = hub_->spanBuilder("child");
  // setParent takes a 32-hex-character trace id and a 16-hex-character parent span id.
  hub_->setParent(*builder, "4bf92f3577b34da6a3ce929d0e0e4736", "00abbad3b4a0df1b");
  auto event = hub_->recordEvent(builder, false, false, nullptr, nullptr);
  EXPECT_EQ(event->traceId(), "4bf92f3577b34da6a3ce929d0e0e4736");
  // The child inherits the parent's trace id but gets a span id of its own.
  EXPECT_NE(event->spanId(), "00abbad3b4a0df1b");
}

TEST_F(HubTest, RecordOperationSetsElapsedWholeMilliseconds) {
  auto builder = hub_->spanBuilder("timed");
  // The elapsed time is stored in whole milliseconds, truncated: an advance of 0.0129 s is 12.9
  // ms, stored as 12.
  hub_->recordOperation(*builder, "build.ms", [&](VynEventBuilder&) { clock_->Advance(0.0129); });
  // A null operation records nothing, not even a zero.
  hub_->recordOperation(*builder, "nothing.ms", nullptr);
  EXPECT_EQ(builder->attributes().find("build.ms")->stringValue(), "12");
  EXPECT_EQ(builder->attributes().find("build.ms")->valueType(), VynAttribute::kTypeInt);
  EXPECT_FALSE(builder->attributes().contains("nothing.ms"));
  auto event = hub_->recordEvent(builder, false, false, nullptr, nullptr);
  // recordOperation2 times work done on an already-built event: 2.5 s becomes 2500.
  hub_->recordOperation2(*event, "work.ms", [&](VynEvent&) { clock_->Advance(2.5); });
  EXPECT_EQ(event->attributeString("work.ms"), "2500");
}

TEST_F(HubTest, ExtraInformationSetAddAndInvalidInput) {
  hub_->setExtraInfo(plat::Value::MakeObject({{"a", 1}, {"b", "x"}}));
  // addExtraInfo merges keys into the cached object, so "b" is overwritten and "a" is kept.
  hub_->addExtraInfo(plat::Value::MakeObject({{"b", "y"}, {"c", true}}));
  EXPECT_EQ(hub_->cachedExtraInfo(), plat::Value::MakeObject({{"a", 1}, {"b", "y"}, {"c", true}}));
  // setExtraInfo replaces the whole cached object.
  hub_->setExtraInfo(plat::Value::MakeObject({{"only", 1}}));
  EXPECT_EQ(hub_->cachedExtraInfo(), plat::Value::MakeObject({{"only", 1}}));
  // Null and non-dictionaries are ignored.
  hub_->setExtraInfo(plat::Value());
  hub_->addExtraInfo(plat::Value("text"));
  EXPECT_EQ(hub_->cachedExtraInfo(), plat::Value::MakeObject({{"only", 1}}));

  hub_->setUserExtraInfo(plat::Value::MakeObject({{"vip", "1"}}));
  hub_->addUserExtraInfo(plat::Value::MakeObject({{"tier", 2}}));
  auto event = hub_->recordEvent("e", {}, false, false);
  EXPECT_EQ(event->attributeString(kTVKExtraInfo), R"({"only":1})");
  // Both user calls merge into the user tags, and the serialized keys come out in sorted order.
  EXPECT_EQ(event->attributeString(kTVKUserTags), R"({"tier":2,"vip":"1"})");
}

TEST_F(HubTest, ExtraInformationWithoutJsonFormLeavesTheAttributeUnset) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN has no JSON form, so serializing this object fails and the event gets no extra-info
  // attribute at all.
  hub_->setExtraInfo(plat::Value::MakeObject({{"bad", nan}}));
  auto event = hub_->recordEvent("e", {}, false, false);
  EXPECT_FALSE(event->hasAttribute(kTVKExtraInfo));
  EXPECT_EQ(event->attributeString(kTVKUserTags), "{}");

  // The per-event setters behave the same way.
  hub_->setExtraInfo(*event, plat::Value::MakeObject({{"ok", 1}}));
  EXPECT_EQ(event->attributeString(kTVKExtraInfo), R"({"ok":1})");
  // A failed serialization on an event keeps the value it already had, and an array is rejected as
  // user extra info.
  hub_->setExtraInfo(*event, plat::Value::MakeObject({{"bad", std::nan("")}}));
  hub_->setUserExtraInfo(*event, plat::Value::MakeArray());
  EXPECT_EQ(event->attributeString(kTVKExtraInfo), R"({"ok":1})");
  EXPECT_EQ(event->attributeString(kTVKUserTags), "{}");
}

TEST_F(HubTest, StoreChangesReachLaterEvents) {
  auto first = hub_->recordEvent("e", {}, false, false);
  store_->update([](TVKCommonAttributes& a) {
    a.networkType = "5g";
    a.deviceId = "device-2";
    a.env = "staging";
  });
  auto second = hub_->recordEvent("e", {}, false, false);
  EXPECT_EQ(first->attributeString(kTVKNetModel), "wifi");
  EXPECT_EQ(second->attributeString(kTVKNetModel), "5g");
  EXPECT_EQ(second->attributeString(kTVKUserId), "device-2");
  // The resource is taken when the event is made, so the first event keeps the environment it was
  // built with after the store changes.
  EXPECT_EQ(first->resource()->get(kTVKEnv), "prod");
  EXPECT_EQ(second->resource()->get(kTVKEnv), "staging");
  EXPECT_EQ(second->resource()->get(kTVKDeviceId), "device-2");
}

TEST_F(HubTest, BuildersOfOtherTracersKeepTheirProviderAndProcessor) {
  // The hub asks itself directly only for builders and events of its own
  // tracer; anything else goes through the builder's provider and the
  // event's processor as given.
  class Provider : public VynEventProviderProtocol {
   public:
    // The resource from this provider is used for the foreign tracer's events instead of the
    // hub's.
    std::shared_ptr<VynResource> provideResoruce() override {
      return VynResource::of("app.env", "from provider");
    }
    VynAttributes provideAttributes() override {
      VynAttributes a;
      a.set("provided", VynAttribute::stringValue("yes"));
      return a;
    }
  };
  TVKActivityData::shared().setSessionId(kSampledSession);
  auto processor = std::make_shared<tvk_test::CountingProcessor>();
  // This tracer is built with its own processor and provider, so events from its builders bypass
  // the hub's producer.
  auto foreign = VynEventTracer::tracer(processor, std::make_shared<Provider>());
  auto event = hub_->recordEvent(foreign->eventBuilder("foreign"), false, true, nullptr, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(event->isEnd());
  // Ending the foreign event went to its own processor exactly once.
  EXPECT_EQ(processor->calls.load(), 1);
  EXPECT_EQ(producer_->count(), 0u);  // the hub did not process it
  EXPECT_EQ(event->attributeString("provided"), "yes");
  EXPECT_EQ(event->resource()->get(kTVKEnv), "from provider");
  // Common attributes are still stamped by recordEvent even though processing goes elsewhere.
  EXPECT_EQ(event->attributeString(kTVKUserId), "device-1");  // common attributes still added

  // The hub's own builders still reach the hub.
  hub_->recordEvent("own", {});
  EXPECT_EQ(producer_->count(), 1u);
  // An event from the hub's own builder reaches the hub's producer and leaves the foreign
  // processor untouched.
  EXPECT_EQ(processor->calls.load(), 1);
}

TEST_F(HubTest, ResourceChangedThroughTheEventIsExported) {
  TVKActivityData::shared().setSessionId(kSampledSession);
  auto event = hub_->recordEvent("e", {}, false, false);
  // The add call takes the value first and the key second; it changes only this event's resource.
  event->resource()->add("changed", kTVKEnv);
  event->resource()->add("new value", "resource.extra");
  hub_->endSpan(event);
  ASSERT_EQ(producer_->count(), 1u);
  plat::Value out = producer_->events()[0];
  EXPECT_EQ(out[kTVKEnv].AsString(), "changed");
  EXPECT_EQ(out["resource.extra"].AsString(), "new value");
  EXPECT_EQ(out[kTVKAppPackage].AsString(), "com.example.shop");
  // Later events are not affected.
  hub_->recordEvent("next", {});
  // The next event is built from the hub's resource again, so the change above does not carry
  // over.
  EXPECT_EQ(producer_->events()[1][kTVKEnv].AsString(), "prod");
  EXPECT_FALSE(producer_->events()[1].Contains("resource.extra"));
}

TEST_F(HubTest, CommonEntriesReplaceResourceEntriesOfEachEventsOwnResource) {
  // The events below share the hub's common entries. One of them has a
  // resource of its own whose keys sit at other positions and which also
  // holds "net.ip", a common entry: that event exports "net.ip" once, with
  // the common value, and every resource entry it does not replace.
  TVKActivityData::shared().setSessionId(kSampledSession);
  hub_->recordEvent("before", {});
  auto shifted = hub_->recordEvent("shifted", {}, false, false);
  shifted->resource()->add("first", "aaa.first");  // sorts before every other key
  shifted->resource()->add("from the resource", kTVKNetIp);
  hub_->endSpan(shifted);
  hub_->recordEvent("after", {});
  const auto texts = producer_->texts();
  ASSERT_EQ(texts.size(), 3u);
  // Each export is checked for keys that appear twice, and for common values that win over
  // resource values.
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    std::map<std::string, std::string> by_key;
    for (const auto& [key, text] : texts[i]) {
      EXPECT_TRUE(by_key.emplace(key, text).second) << "exported twice: " << key;
    }
    EXPECT_EQ(by_key[kTVKNetIp], "10.0.0.7");
    EXPECT_EQ(by_key[kTVKEnv], "prod");
    EXPECT_EQ(by_key[kTVKDeviceId], "device-1");
    // Only the middle event, whose resource gained the extra key, exports it.
    EXPECT_EQ(by_key.count("aaa.first"), i == 1 ? 1u : 0u);
  }
}

TEST_F(HubTest, ReinitialisingKeepsEventsFlowingToTheNewProducer) {
  TVKActivityData::shared().setSessionId(kSampledSession);
  auto open = hub_->recordEvent("open across re-init", {}, false, false);
  hub_->recordEvent("before", {});
  auto second = std::make_shared<RecordingProducer>();
  hub_->setProducerFactory([second](const std::string&) { return second; });
  // Re-initialising with a new factory swaps the producer; later ends go to the new one.
  hub_->initTelemetry("https://collector.example.com/rum/mobile/upload");
  hub_->recordEvent("after", {});
  hub_->endSpan(open);  // made with the earlier tracer: still reaches the hub
  // The old producer saw only "before"; "after" and the open event ended after the re-init both
  // went to the new producer.
  EXPECT_EQ(producer_->count(), 1u);
  ASSERT_EQ(second->count(), 2u);
  EXPECT_TRUE(open->isEnd());
  // Builders of the current tracer and of the hub's own spanBuilder agree.
  auto via_tracer = hub_->tracer()->eventBuilder("via tracer");
  hub_->recordEvent(via_tracer, false, true, nullptr, nullptr);
  EXPECT_EQ(second->count(), 3u);
}

TEST_F(HubTest, AnEventOutlivingItsHubEndsSafely) {
  auto event = hub_->recordEvent("e", {}, false, false);
  // Resetting the fixture's pointer leaves the event holding no hub it can reach.
  hub_.reset();
  // With no hub left, end reports false and nothing is exported.
  EXPECT_FALSE(event->end(TVKClock::date()));  // no hub to process it
  EXPECT_EQ(producer_->count(), 0u);
}

}  // namespace
