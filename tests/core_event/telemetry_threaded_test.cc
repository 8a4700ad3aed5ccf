// The event core under concurrency: run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/event/TVKEventKeys.h"
#include "core/event/TVKTelemetry.h"
#include "core/event/VynEventTracer.h"
#include "event_test_support.h"

namespace {

using tvk_test::CountingProcessor;
using tvk_test::HubTest;
using tvk_test::kSampledSession;

constexpr int kThreads = 8;

TEST_F(HubTest, EightThreadsRecordWhileContextChanges) {
  constexpr int kPerThread = 400;
  TVKActivityData& activity = TVKActivityData::shared();
  activity.startNewSession(kSampledSession);
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};

  // One thread keeps changing session, view, extra information and the
  // common attributes while the others record.
  std::thread mutator([&] {
    int i = 0;
    while (!stop.load()) {
      std::string n = std::to_string(i++);
      activity.startNewSession("0f8fad5b-d9cb-469f-a165-" +
                               std::string(12 - std::min<size_t>(12, n.size()), '0') + n + "-01");
      activity.setScreenId("screen-" + n);
      activity.setScreenName("View" + n);
      hub_->addExtraInfo(plat::Value::MakeObject({{"k" + std::to_string(i % 5), i}}));
      hub_->setUserExtraInfo(plat::Value::MakeObject({{"tier", i}}));
      store_->update([&](TVKCommonAttributes& a) { a.networkType = (i % 2) ? "wifi" : "4g"; });
      // The crash-report stamp reads the top active event while others end.
      if (auto top = activity.peekEvent()) (void)top->traceId();
    }
  });

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started.fetch_add(1);
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 3 == 0) {
          // Active, ended later, after more attributes were written.
          auto e = hub_->recordEvent("view", {{kTVKEventType, "view"}}, true, false);
          e->setAttribute("step", i);
          hub_->endSpan(e);
        } else {
          hub_->recordEvent("custom", {{kTVKEventType, "custom"}, {"thread", std::to_string(t)}});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  stop.store(true);
  mutator.join();

  std::vector<plat::Value> events = producer_->events();
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const plat::Value& e : events) {
    ASSERT_EQ(e[kTVKSessionId].AsString().size(), 39u);
    ASSERT_EQ(e[kTVKEventId].AsString().size(), 16u);
    ASSERT_TRUE(e[kTVKEventTimestamp].is_int());
  }
  // No event stays behind on the active stack.
  EXPECT_TRUE(activity.stack().isEmpty());
}

TEST_F(HubTest, ConcurrentEndsReachTheProcessorOnce) {
  auto processor = std::make_shared<CountingProcessor>();
  auto tracer = VynEventTracer::tracer(processor, nullptr);
  for (int round = 0; round < 50; ++round) {
    auto event = tracer->eventBuilder("race")->startEvent();
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        event->setAttribute("writer" + std::to_string(t), t);  // writes race the end
        if (event->end(TVKClock::date())) accepted.fetch_add(1);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(accepted.load(), 1);
  }
  EXPECT_EQ(processor->calls.load(), 50);
}

// An event recorded and ended at once skips its lock only while nothing
// else has seen it: once an operation hands it to another thread, that
// thread's writes race the end and the export unless the end locks.
TEST_F(HubTest, AnEventAnOperationHandsOutEndsUnderItsLock) {
  TVKActivityData::shared().setSessionId(kSampledSession);
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    std::thread writer;
    std::atomic<bool> writing{false};
    hub_->recordEvent("handed out", {{kTVKEventType, "custom"}}, false, true,
                      [&](const std::shared_ptr<VynEvent>& event) {
                        writer = std::thread([event, &writing] {
                          writing.store(true);
                          for (int i = 0; i < 40; ++i) event->setAttribute("w" + std::to_string(i), i);
                        });
                        while (!writing.load()) std::this_thread::yield();
                      });
    writer.join();
  }
  EXPECT_EQ(producer_->count(), static_cast<size_t>(kRounds));
}

TEST_F(HubTest, ActiveStackStaysConsistentUnderConcurrentPushAndEnd) {
  TVKActivityData& activity = TVKActivityData::shared();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto outer = hub_->recordEvent("outer", {}, true, false);
        auto inner = hub_->recordEvent("inner", {}, true, false);
        // End in the "wrong" order half of the time.
        if (i % 2) {
          hub_->endSpan(outer);
          hub_->endSpan(inner);
        } else {
          hub_->endSpan(inner);
          hub_->endSpan(outer);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(activity.stack().isEmpty());
}

TEST_F(HubTest, EventEndedOnAnotherThreadCarriesItsOwnResource) {
  TVKActivityData::shared().setSessionId(kSampledSession);
  auto event = hub_->recordEvent("cross", {}, false, false);
  std::thread([&] { hub_->endSpan(event); }).join();
  ASSERT_EQ(producer_->count(), 1u);
  plat::Value out = producer_->events()[0];
  EXPECT_EQ(out[kTVKAppPackage].AsString(), "com.example.shop");
  EXPECT_EQ(out[kTVKDeviceId].AsString(), "device-1");
}

}  // namespace
