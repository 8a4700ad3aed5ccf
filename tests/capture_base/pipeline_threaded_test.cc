// The in-flight list under many threads: each empty -> non-empty and
// non-empty -> empty transition is announced exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

#include "capture/base/TVKCapturePipelineBase.h"
#include "capture/base/TVKCaptureProtocols.h"
#include "capture_test_support.h"

namespace {

constexpr int kThreads = 8;

class CountingPipeline {
 public:
  CountingPipeline() : pipeline(TVKCapturePipelineBase::pipeline(nullptr, nullptr)) {
    pipeline->registerPipelineStateChanged([this](unsigned s) {
      (s == TVK_PROCESS_BUSY ? busy : idle).fetch_add(1);
    });
  }
  std::shared_ptr<TVKCapturePipelineBase> pipeline;
  std::atomic<int> busy{0};
  std::atomic<int> idle{0};
};

// All threads add, meet, all remove, meet: one busy and one idle per round.
TEST(PipelineThreadedTest, EachRoundIsOneBusyAndOneIdle) {
  CountingPipeline p;
  constexpr int kRounds = 200;
  std::barrier meet(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto item = std::make_shared<int>(r);
        p.pipeline->addProcessingData(item);
        meet.arrive_and_wait();
        p.pipeline->removeProcessingData(item);
        meet.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(p.busy.load(), kRounds);
  EXPECT_EQ(p.idle.load(), kRounds);
}

// Free-running adds and removes: every busy notice is matched by one idle
// notice and the list ends empty.
TEST(PipelineThreadedTest, FreeRunningAddsAndRemovesBalance) {
  CountingPipeline p;
  tvk_capture_test::LogCapture quiet;  // isProcessingData logs while empty
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 2000; ++n) {
        auto item = std::make_shared<int>(n);
        p.pipeline->addProcessingData(item);
        if ((n + t) % 3 == 0) (void)p.pipeline->isProcessingData();
        p.pipeline->removeProcessingData(item);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(p.busy.load(), 1);
  EXPECT_EQ(p.busy.load(), p.idle.load());
  EXPECT_FALSE(p.pipeline->isProcessingData());
}

// Listeners come and go while notices are delivered: the listener that
// stays throughout sees every notice; one that is gone is never called; a registration while
// notices run loses no other registration.
TEST(PipelineThreadedTest, ListenersComeAndGoWhileNoticesRun) {
  CountingPipeline p;
  std::atomic<int> after_unregister{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        p.pipeline->notifyPipelineStateChanged(n % 2 ? TVK_PROCESS_IDLE : TVK_PROCESS_BUSY);
      }
    });
  }
  std::vector<TVKCapturePipelineBase::StateListenerRef> kept;
  std::thread churn([&] {
    for (int n = 0; n < 300; ++n) {
      auto gone = std::make_shared<std::atomic<bool>>(false);
      auto ref = p.pipeline->registerPipelineStateChanged([gone, &after_unregister](unsigned) {
        if (gone->load()) after_unregister.fetch_add(1);
      });
      if (n % 10 == 0) kept.push_back(p.pipeline->registerPipelineStateChanged([](unsigned) {}));
      p.pipeline->unregisterPipelineStateChanged(ref);
      // A notice that took the list before the unregister may still call
      // it. Once only this test holds it, no list does: no call may follow.
      gone->store(ref.use_count() == 1);
    }
  });
  for (auto& t : threads) t.join();
  churn.join();
  EXPECT_EQ(p.busy.load() + p.idle.load(), 4 * 2000);
  EXPECT_EQ(p.busy.load(), p.idle.load());
  // The registrations kept are all still there: each is still listening.
  std::atomic<int> calls{0};
  p.pipeline->registerPipelineStateChanged([&calls](unsigned) { calls.fetch_add(1); });
  p.pipeline->notifyPipelineStateChanged(TVK_PROCESS_IDLE);
  EXPECT_EQ(calls.load(), 1);
  for (const auto& ref : kept) EXPECT_GE(ref.use_count(), 2) << "a kept registration was lost";
  EXPECT_EQ(after_unregister.load(), 0);
}

}  // namespace
