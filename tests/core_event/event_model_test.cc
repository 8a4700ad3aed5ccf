#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/event/TVKClock.h"
#include "core/event/VynEvent.h"
#include "core/event/VynEventBuilder.h"
#include "core/event/VynEventProcessor.h"
#include "core/event/VynEventTracer.h"
#include "core/event/VynIdGenerator.h"
#include "event_test_support.h"

namespace {

using tvk_test::CountingProcessor;

bool IsLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(IdGeneratorTest, TraceAndSpanIdsAreLowerHexNonZeroAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string trace = VynIdGenerator::traceId();
    std::string span = VynIdGenerator::spanId();
    ASSERT_EQ(trace.size(), 32u);
    ASSERT_EQ(span.size(), 16u);
    ASSERT_TRUE(IsLowerHex(trace)) << trace;
    ASSERT_TRUE(IsLowerHex(span)) << span;
    ASSERT_NE(trace, std::string(32, '0'));
    ASSERT_NE(span, std::string(16, '0'));
    // Each 64-bit half of a trace id is itself non-zero.
    ASSERT_NE(trace.substr(0, 16), std::string(16, '0'));
    ASSERT_NE(trace.substr(16), std::string(16, '0'));
    ASSERT_TRUE(seen.insert(trace).second);
    ASSERT_TRUE(seen.insert(span).second);
  }
  // Every hexadecimal digit shows up in every position over many ids (a
  // generator stuck on some bits, or a counter, would not do this).
  std::set<char> first_digits, last_digits;
  for (const std::string& id : seen) {
    first_digits.insert(id.front());
    last_digits.insert(id.back());
  }
  EXPECT_EQ(first_digits.size(), 16u);
  EXPECT_EQ(last_digits.size(), 16u);
}

TEST(IdGeneratorTest, TextIdsAndPairedIdsAreLowerHexNonZeroAndDistinct) {
  // The VynText forms, and a trace id drawn together with its span id (one
  // step of the buffer), interleaved so the steps of different sizes share
  // the buffer and its refills.
  struct Case {
    const char* name;
    std::pair<VynText, VynText> (*make)();
  };
  const Case cases[] = {
      {"separate", [] { return std::make_pair(VynIdGenerator::traceIdText(),
                                              VynIdGenerator::spanIdText()); }},
      {"paired",
       [] {
         std::pair<VynText, VynText> ids;
         VynIdGenerator::newIdTexts(ids.first, ids.second);
         return ids;
       }},
  };
  std::set<std::string> seen;
  std::set<char> first_digits, last_digits;
  for (int i = 0; i < 3000; ++i) {
    const Case& c = cases[i % 2];
    SCOPED_TRACE(c.name);
    auto [trace_text, span_text] = c.make();
    const std::string trace = trace_text.str(), span = span_text.str();
    ASSERT_EQ(trace.size(), 32u);
    ASSERT_EQ(span.size(), 16u);
    ASSERT_TRUE(IsLowerHex(trace)) << trace;
    ASSERT_TRUE(IsLowerHex(span)) << span;
    ASSERT_NE(trace.substr(0, 16), std::string(16, '0'));
    ASSERT_NE(trace.substr(16), std::string(16, '0'));
    ASSERT_NE(span, std::string(16, '0'));
    // No id repeats, nor any 64-bit part of one (parts drawn twice from the
    // buffer would show up here).
    for (const std::string& part : {trace.substr(0, 16), trace.substr(16), span}) {
      ASSERT_TRUE(seen.insert(part).second) << part;
      first_digits.insert(part.front());
      last_digits.insert(part.back());
    }
  }
  EXPECT_EQ(first_digits.size(), 16u);
  EXPECT_EQ(last_digits.size(), 16u);
}

TEST(IdGeneratorTest, HexDigitsOfAValueAreItsPrintfDigits) {
  // Every digit value in every place, both nibbles of a byte, bytes in
  // order: the text printf's "%016llx" gives.
  const uint64_t kValues[] = {0,
                              1,
                              9,
                              0xa,
                              0xf,
                              0x10,
                              0x9a,
                              0xa9,
                              0x0123456789abcdefull,
                              0xfedcba9876543210ull,
                              0x8000000000000000ull,
                              0x00000000ffffffffull,
                              0xffffffff00000000ull,
                              0xffffffffffffffffull,
                              0x1b9f09a0c7e2d354ull};
  for (const uint64_t value : kValues) {
    char expected[17];
    std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(value));
    for (auto* write : {&VynIdGenerator::writeHex16, &VynIdGenerator::writeHex16Words}) {
      char got[17] = {};
      write(got, value);
      EXPECT_EQ(std::string(got, 16), std::string(expected, 16)) << value;
    }
  }
}

TEST(IdGeneratorTest, ParentAndChildDoNotShareIdsAfterFork) {
  // Random bytes are buffered per thread; a forked child must not hand out
  // the parent's next ids.
  (void)VynIdGenerator::spanId();  // fill this thread's buffer
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string id = VynIdGenerator::spanId() + VynIdGenerator::traceId();
    ssize_t n = write(fds[1], id.data(), id.size());
    _exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string mine = VynIdGenerator::spanId() + VynIdGenerator::traceId();
  char buf[64] = {};
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(n, 48);
  EXPECT_NE(std::string(buf, 16), mine.substr(0, 16));
  EXPECT_NE(std::string(buf + 16, 32), mine.substr(16));
}

// A provider with a fixed attribute and resource entry.
class FixedProvider : public VynEventProviderProtocol {
 public:
  std::shared_ptr<VynResource> provideResoruce() override {
    return VynResource::of("app.version", "9.9");
  }
  VynAttributes provideAttributes() override {
    VynAttributes a;
    a.set("shared.key", VynAttribute::stringValue("from provider"));
    return a;
  }
};

class EventModelTest : public ::testing::Test {
 protected:
  void SetUp() override { TVKClock::ResetForTest(); }
  void TearDown() override { TVKClock::ResetForTest(); }
  plat::ScopedFakeClock clock_{1700000000.0};
  std::shared_ptr<CountingProcessor> processor_ = std::make_shared<CountingProcessor>();
};

TEST_F(EventModelTest, TraceIdIsFreshWithoutParentAndInheritedWithOne) {
  auto tracer = VynEventTracer::tracer(processor_, nullptr);
  auto builder = tracer->eventBuilder("view");
  auto a = builder->startEvent();
  auto b = builder->startEvent();
  EXPECT_NE(a->traceId(), b->traceId());
  EXPECT_NE(a->spanId(), b->spanId());

  const std::string parent_trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  builder->setParent(VynContext::create(parent_trace, "00f067aa0ba902b7"));
  auto c = builder->startEvent();
  auto d = builder->startEvent();
  EXPECT_EQ(c->traceId(), parent_trace);
  EXPECT_EQ(d->traceId(), parent_trace);
  EXPECT_NE(c->spanId(), d->spanId());
  EXPECT_NE(c->spanId(), "00f067aa0ba902b7");
  EXPECT_EQ(c->name(), "view");
  EXPECT_TRUE(c->isRecording());
  EXPECT_FALSE(c->parentSpanId().has_value());
}

TEST_F(EventModelTest, ProviderAttributesReplaceBuilderAttributesAndResourceIsMerged) {
  auto tracer = VynEventTracer::tracer(processor_, std::make_shared<FixedProvider>());
  auto builder = tracer->eventBuilder("custom");
  builder->setAttribute("shared.key", "from builder").setAttribute("own.key", "kept");
  auto event = builder->startEvent();
  EXPECT_EQ(event->attributeString("shared.key"), "from provider");
  EXPECT_EQ(event->attributeString("own.key"), "kept");
  EXPECT_EQ(event->resource()->get("app.version"), "9.9");
  EXPECT_EQ(tracer->getActiveResource()->get("app.version"), "9.9");
  EXPECT_EQ(VynEventTracer::tracer(processor_, nullptr)->getActiveResource(), nullptr);
}

TEST_F(EventModelTest, NullAttributesAreNotCopiedIntoTheEvent) {
  auto builder = VynEventTracer::tracer(processor_, nullptr)->eventBuilder("e");
  builder->setAttribute("nothing", VynAttribute()).setAttribute("something", 3);
  auto event = builder->startEvent();
  EXPECT_FALSE(event->hasAttribute("nothing"));
  EXPECT_EQ(event->attributeString("something"), "3");
}

TEST_F(EventModelTest, StartTimeIsTheBuilderTimeOrNow) {
  auto builder = VynEventTracer::tracer(processor_, nullptr)->eventBuilder("e");
  clock_->Advance(1.5);
  auto now_event = builder->startEvent();
  EXPECT_DOUBLE_EQ(now_event->start().timeIntervalSince1970(), 1700000001.5);
  EXPECT_TRUE(now_event->start().hasUptimeTag());
  builder->setStartTime(TVKDate(1600000000.0));
  EXPECT_DOUBLE_EQ(builder->startEvent()->start().timeIntervalSince1970(), 1600000000.0);
}

TEST_F(EventModelTest, EventEndsOnceAndReachesItsProcessorOnce) {
  auto event = VynEventTracer::tracer(processor_, nullptr)->eventBuilder("e")->startEvent();
  EXPECT_TRUE(event->end(TVKClock::date()));
  EXPECT_FALSE(event->isRecording());
  EXPECT_TRUE(event->isEnd());
  EXPECT_FALSE(event->end(TVKClock::date()));
  EXPECT_EQ(processor_->calls.load(), 1);

  // The end answers the processor's result.
  auto refusing = std::make_shared<CountingProcessor>(false);
  auto other = VynEventTracer::tracer(refusing, nullptr)->eventBuilder("e")->startEvent();
  EXPECT_FALSE(other->end(TVKClock::date()));
  EXPECT_EQ(refusing->calls.load(), 1);
  EXPECT_TRUE(other->isEnd());
}

TEST_F(EventModelTest, EventWithoutProcessorDoesNotEnd) {
  auto event = VynEventBuilder("e", nullptr, nullptr).startEvent();
  EXPECT_FALSE(event->end(TVKClock::date()));
  EXPECT_FALSE(event->isEnd());
  EXPECT_TRUE(event->isRecording());
}

TEST_F(EventModelTest, DurationIsWholeMillisecondsOfTheUncalibratedClock) {
  auto event = VynEventTracer::tracer(processor_, nullptr)->eventBuilder("e")->startEvent();
  clock_->Advance(0.0019999);
  clock_->SetWall(1800000000.0);             // wall clock jumps
  TVKClock::updateServerTime(1710000000.0);  // and the clock is calibrated
  ASSERT_TRUE(TVKClock::isTimeCalibratedForTest());
  ASSERT_TRUE(event->end(TVKClock::date()));
  EXPECT_EQ(event->duration(), 1);

  auto longer = VynEventTracer::tracer(processor_, nullptr)->eventBuilder("e")->startEvent();
  clock_->Advance(12.3456);
  ASSERT_TRUE(longer->end(TVKClock::date()));
  EXPECT_EQ(longer->duration(), 12345);
  ASSERT_TRUE(longer->getEndTime().has_value());
}

TEST_F(EventModelTest, ProcessorMayWriteTheEventWhileItEnds) {
  // The processor runs under the event's lock and rewrites attributes on
  // the same thread: this must not deadlock.
  class Rewriter : public VynEventProcessorProtocol {
   public:
    bool onEnd(VynEvent& e) override {
      e.setAttribute("processed", "yes");
      return e.attributeString("processed") == "yes";
    }
  };
  auto event = VynEventTracer::tracer(std::make_shared<Rewriter>(), nullptr)
                   ->eventBuilder("e")
                   ->startEvent();
  EXPECT_TRUE(event->end(TVKClock::date()));
}

TEST(VynAttributeTest, TypesAndTexts) {
  struct Case {
    const char* label;
    VynAttribute attribute;
    int64_t type;
    std::optional<std::string> text;
  } const kCases[] = {
      {"string", VynAttribute::stringValue("abc"), 0, "abc"},
      {"empty string", VynAttribute::stringValue(""), 0, ""},
      {"int", VynAttribute::intValue(7), 1, "7"},
      {"negative int", VynAttribute::intValue(-2147483647 - 1), 1, "-2147483648"},
      {"int made in place", VynAttribute(VynAttribute::IntInPlace{}, -2147483647 - 1), 1, "-2147483648"},
      {"double", VynAttribute::doubleValue(3.5), 2, "3.5"},
      {"whole double", VynAttribute::doubleValue(7.0), 2, "7"},
      {"tenth", VynAttribute::doubleValue(0.1), 2, "0.1"},
      {"bool yes", VynAttribute::boolValue(true), 3, "1"},
      {"bool no", VynAttribute::boolValue(false), 3, "0"},
      {"value as given", VynAttribute(plat::Value(int64_t{42})), 1, "42"},
      {"null", VynAttribute(), 0, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.attribute.valueType(), c.type);
    EXPECT_EQ(c.attribute.stringValue(), c.text);
    EXPECT_EQ(c.attribute.description(), c.text);
  }
}

// An integer's text is written digit by digit into its place: at every
// digit count, each side of each power of ten, at the limits of 64 bits,
// and over a text that held a long (shared) or a short text before, it is
// the decimal text std::to_chars writes.
TEST(VynAttributeTest, IntegerTextsAreTheirDecimalText) {
  std::vector<int64_t> values = {0, 1, 9, 10, 99, 100, std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 1};
  for (int64_t p = 10; p <= std::numeric_limits<int64_t>::max() / 10; p *= 10) {
    for (int64_t v : {p - 1, p, p + 1, p * 5 + 3}) values.push_back(v);
  }
  const size_t n = values.size();
  for (size_t i = 0; i < n; ++i) {
    if (values[i] != std::numeric_limits<int64_t>::min()) values.push_back(-values[i]);
  }
  for (int64_t v : values) {
    char digits[24];
    const std::string expected(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    SCOPED_TRACE(expected);
    const VynAttribute a{plat::Value(v)};
    EXPECT_EQ(a.stringValue(), expected);
    EXPECT_EQ(a.text(), VynText(expected));
    for (const VynText& before : {VynText(), VynText("short"), VynText(std::string(100, 'x'))}) {
      VynText out = before;
      ASSERT_TRUE(a.textInto(out));
      EXPECT_EQ(out.view(), expected);
    }
  }
}

TEST(VynAttributesTest, SetReplacesInPlaceAndKeysStayUnique) {
  VynAttributes a;
  a.set("b", VynAttribute::intValue(1));
  a.set("a", VynAttribute::intValue(2));
  a.set("b", VynAttribute::intValue(3));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.begin()->first, "b");  // replaced where it was
  // Keys that share a prefix or a length are still told apart.
  a.set("ab", VynAttribute::intValue(4));
  a.set("ba", VynAttribute::intValue(5));
  EXPECT_EQ(a.find("ab")->stringValue(), "4");
  EXPECT_EQ(a.find("ba")->stringValue(), "5");
  EXPECT_EQ(a.find("a")->stringValue(), "2");
  EXPECT_EQ(a.size(), 4u);
  VynAttributes same;
  same.set("ba", VynAttribute::intValue(5));
  same.set("ab", VynAttribute::intValue(4));
  same.set("a", VynAttribute::intValue(2));
  same.set("b", VynAttribute::intValue(3));
  EXPECT_EQ(a, same);  // order does not matter
  EXPECT_TRUE(a.erase("ab"));
  EXPECT_TRUE(a.erase("ba"));
  EXPECT_EQ(a.find("b")->stringValue(), "3");
  EXPECT_TRUE(a.erase("a"));
  EXPECT_FALSE(a.erase("a"));
  EXPECT_EQ(a.find("a"), nullptr);
}

// Integers appended in place under constant keys are the values intValue()
// makes, in the order appended, their keys kept by address.
TEST(VynAttributesTest, IntegersAppendedInPlaceAreTheirValues) {
  static constexpr char kFirst[] = "first";
  static constexpr char kLast[] = "last";
  VynAttributes a;
  a.appendAbsentStaticInt(kFirst, 2147483647);
  a.appendAbsentStatic("text", "7");
  a.appendAbsentStaticInt(kLast, 0);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a.keyAt(0).data(), kFirst);
  EXPECT_EQ(a.keyAt(2).data(), kLast);
  EXPECT_EQ(a.keyAt(1), "text");
  EXPECT_EQ(*a.find("first"), VynAttribute::intValue(2147483647));
  EXPECT_EQ(*a.find("last"), VynAttribute::intValue(0));
  EXPECT_EQ(a.find("last")->valueType(), VynAttribute::kTypeInt);
  EXPECT_EQ(a.find("last")->text()->view(), "0");
  // Not the string of the same text.
  EXPECT_FALSE(*a.find("last") == VynAttribute(VynAttribute::StringInPlace{}, "0"));
}

// A thread keeps the storage of the dictionary (and the event block) it
// dropped last for the next one it makes: what comes back is empty, also
// when the dropped one held shared texts, and a dictionary or event that
// ends on another thread than it was made on is freed or kept there.
TEST(VynAttributesTest, StorageOfADroppedDictionaryComesBackEmpty) {
  const VynText long_text(std::string(100, 'x'));  // shared, counted storage
  std::thread([&] {
    for (size_t round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      VynAttributes fresh;
      fresh.reserve(4);
      EXPECT_EQ(fresh.size(), 0u);
      EXPECT_TRUE(fresh.begin() == fresh.end());
      EXPECT_EQ(fresh.find("old.text"), nullptr);
      EXPECT_EQ(fresh.find("old.int"), nullptr);
      fresh.set("old.text", VynAttribute::textValue(long_text));
      fresh.set("old.int", VynAttribute::intValue(static_cast<int32_t>(round)));
      fresh.set("round." + std::to_string(round), VynAttribute::boolValue(true));
      EXPECT_EQ(fresh.size(), 3u);
    }
  }).join();
}

TEST_F(EventModelTest, EventsMadeOneAfterAnotherCarryOnlyTheirOwnAttributes) {
  auto tracer = VynEventTracer::tracer(processor_, nullptr);
  std::vector<std::shared_ptr<VynEvent>> handed_on;
  std::thread([&] {
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      auto builder = tracer->eventBuilder("e" + std::to_string(i));
      builder->setAttribute("event." + std::to_string(i), i);
      if (i % 2 == 0) builder->setAttribute("even", "yes");
      auto event = builder->startEvent();
      const VynAttributes attrs = event->attributes();
      EXPECT_EQ(attrs.size(), i % 2 == 0 ? 2u : 1u);
      EXPECT_EQ(event->attributeString("event." + std::to_string(i)), std::to_string(i));
      EXPECT_EQ(event->name(), "e" + std::to_string(i));
      if (i > 0) {
        EXPECT_FALSE(event->hasAttribute("event." + std::to_string(i - 1)));
      }
      if (i == 2) handed_on.push_back(event);  // outlives this thread
    }
  }).join();
  // Dropped on this thread after the thread that made it ended.
  ASSERT_EQ(handed_on.size(), 1u);
  EXPECT_EQ(handed_on[0]->attributeString("even"), "yes");
  handed_on.clear();
  auto next = tracer->eventBuilder("next")->startEvent();
  EXPECT_EQ(next->attributes().size(), 0u);
}

TEST_F(EventModelTest, DefaultAttributesApplyWhereTheEventHasNoneOfItsOwn) {
  auto defaults = std::make_shared<VynAttributes>();
  defaults->set("shared.a", VynAttribute::stringValue("default a"));
  defaults->set("shared.b", VynAttribute::intValue(2));
  auto event = VynEventTracer::tracer(processor_, nullptr)->eventBuilder("e")->startEvent();
  event->setAttribute("own", "mine");
  event->setAttribute("shared.b", "own b");
  event->setDefaultAttributes(defaults);
  // Lookups see both; the event's own value wins.
  EXPECT_EQ(event->attributeString("shared.a"), "default a");
  EXPECT_EQ(event->attributeString("shared.b"), "own b");
  EXPECT_TRUE(event->hasAttribute("shared.a"));
  EXPECT_FALSE(event->hasAttribute("absent"));
  // A later write replaces the default for this event only.
  event->setAttribute("shared.a", "changed");
  EXPECT_EQ(event->attributeString("shared.a"), "changed");
  EXPECT_EQ(defaults->find("shared.a")->stringValue(), "default a");

  // The whole dictionary, however read, holds every key once: own entries
  // first, then the defaults the event does not override.
  auto other = VynEventTracer::tracer(processor_, nullptr)->eventBuilder("e")->startEvent();
  other->setAttribute("own", "mine");
  other->setDefaultAttributes(defaults);
  VynAttributes expected;
  expected.set("own", VynAttribute::stringValue("mine"));
  expected.set("shared.a", VynAttribute::stringValue("default a"));
  expected.set("shared.b", VynAttribute::intValue(2));
  EXPECT_EQ(other->attributes(), expected);
  std::vector<std::string> order;
  other->withAttributes([&](const VynAttributes& a) {
    for (const auto& [k, v] : a) order.push_back(k.str());
  });
  EXPECT_EQ(order, (std::vector<std::string>{"own", "shared.a", "shared.b"}));
  // Folded in: erasing now really removes the key.
  other->updateAttributes([](VynAttributes& a) { a.erase("shared.a"); });
  EXPECT_FALSE(other->hasAttribute("shared.a"));
  // Replacing the dictionary drops the defaults as well.
  auto third = VynEventTracer::tracer(processor_, nullptr)->eventBuilder("e")->startEvent();
  third->setDefaultAttributes(defaults);
  third->setAttributes(VynAttributes());
  EXPECT_FALSE(third->hasAttribute("shared.a"));
  EXPECT_TRUE(third->attributes().empty());
}

TEST(VynResourceTest, AddMergeAndCopyOnWrite) {
  auto r = VynResource::resource();
  r->add("1", "a").add("2", "b");
  auto other = VynResource::of("b", "20");
  other->add("30", "c");
  r->merge(other);
  EXPECT_EQ(r->get("a"), "1");
  EXPECT_EQ(r->get("b"), "20");  // later entries replace equal keys
  EXPECT_EQ(r->get("c"), "30");
  r->merge(nullptr);
  EXPECT_EQ(r->size(), 3u);

  // An empty resource adopts the other's entries; changing it afterwards
  // does not change the other.
  auto empty = VynResource::resource();
  empty->merge(other);
  empty->add("changed", "b");
  EXPECT_EQ(other->get("b"), "20");
  EXPECT_EQ(empty->get("b"), "changed");
}

TEST(MultiProcessorTest, StopsAtTheFirstRefusal) {
  auto yes1 = std::make_shared<CountingProcessor>(true);
  auto no = std::make_shared<CountingProcessor>(false);
  auto yes2 = std::make_shared<CountingProcessor>(true);
  auto chain = VynMultiEventProcessor::processor({yes1, nullptr, no, yes2});
  EXPECT_EQ(chain->processors().size(), 3u);  // the null one is left out
  VynEvent event(nullptr);
  EXPECT_FALSE(chain->onEnd(event));
  EXPECT_EQ(yes1->calls.load(), 1);
  EXPECT_EQ(no->calls.load(), 1);
  EXPECT_EQ(yes2->calls.load(), 0);

  EXPECT_TRUE(VynMultiEventProcessor::processor({})->onEnd(event));
  EXPECT_TRUE(VynEventProcessor().onEnd(event));
}

}  // namespace
