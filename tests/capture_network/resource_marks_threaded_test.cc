// The resource pipeline's record of each request in flight, under many
// threads at once: each request keeps its own record from its start to its
// end, and an object started on several threads at once is followed once.
// The requests are a connection's (started, sized and completed through
// the pipeline directly), so no network is involved.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/net/url_session.h"
#include "Platform/net/url_session_task_metrics.h"
#include "capture/network/TVKCaptureResourcePipeline.h"
#include "core/event/TVKActivityData.h"
#include "core/options/TVKOptions.h"
#include "network_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using tvk_network_test::RecordingTelemetry;

class ResourceMarksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_shared<RecordingTelemetry>();
    hub_->setActivityData(&activity_);
    hub_->initTelemetry(std::nullopt);
    pipeline_ = TVKCaptureResourcePipeline::pipeline(TVKOptions::options(), hub_);
    pipeline_->onInstalled();
  }
  static plat::URLRequest Request(const std::string& url) { return plat::URLRequest(*plat::URL::URLWithString(url)); }

  TVKActivityData activity_;
  std::shared_ptr<RecordingTelemetry> hub_;
  std::shared_ptr<TVKCaptureResourcePipeline> pipeline_;
};

// Every thread keeps two requests in flight at a time and gives each a
// size of its own between its start and its end: an event that shows
// another request's size, or a missing event, is a record two requests
// shared.
TEST_F(ResourceMarksTest, ConcurrentRequestsEachKeepTheirOwnRecord) {
  constexpr int kThreads = 8;
  constexpr int kPairs = 150;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPairs; ++i) {
        std::shared_ptr<plat::Object> pair[2] = {std::make_shared<plat::Object>(), std::make_shared<plat::Object>()};
        for (int k = 0; k < 2; ++k) {
          const int size = (t * kPairs + i) * 2 + k;
          pipeline_->onStartWithRequest(pair[k], Request("https://marks.example/" + std::to_string(size)));
        }
        for (int k = 0; k < 2; ++k) pipeline_->onReceivedResponseSize((t * kPairs + i) * 2 + k, *pair[k]);
        for (int k = 0; k < 2; ++k) pipeline_->onCompleteWithRequest(pair[k], std::nullopt, std::nullopt);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<tarvo_test::RecordedEvent> events = hub_->recorded();
  ASSERT_EQ(events.size(), size_t{kThreads * kPairs * 2});
  std::vector<int> seen(kThreads * kPairs * 2, 0);
  for (const tarvo_test::RecordedEvent& event : events) {
    const std::string& size = event.attributes.at("resource.size");
    EXPECT_EQ(event.attributes.at("resource.url"), "https://marks.example/" + size);
    ++seen.at(std::stoul(size));
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << "request " << i;
  EXPECT_FALSE(pipeline_->isProcessingData());
}

// Tasks made and started on one thread each get their metrics and their
// completion on a thread of their own (as a session's delegate queue gives
// them), many such pairs at once. Every other task gets metrics: its event
// has the seven phases with its own duration and size; the rest have the
// duration capture measured and no other phase (a record reused from a
// task that had metrics keeps none of them).
TEST_F(ResourceMarksTest, ConcurrentTasksEachGetTheirOwnPhases) {
  constexpr int kPairs = 4;
  constexpr int kTasks = 300;
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<int, std::shared_ptr<plat::URLSessionTask>>> tasks;
  };
  std::vector<Queue> queues(kPairs);
  auto session = plat::URLSession::sessionWithConfiguration(
      plat::URLSessionConfiguration::ephemeralSessionConfiguration());
  std::vector<std::thread> threads;
  for (int q = 0; q < kPairs; ++q) {
    threads.emplace_back([&, q] {  // the host's thread: makes and starts
      for (int i = 0; i < kTasks; ++i) {
        const int id = q * kTasks + i + 1;
        std::shared_ptr<plat::URLSessionTask> task =
            session->dataTaskWithRequest(Request("https://marks.example/" + std::to_string(id)));
        pipeline_->onStartWithTask(task);
        std::lock_guard<std::mutex> lock(queues[q].mu);
        queues[q].tasks.emplace_back(id, std::move(task));
        queues[q].cv.notify_one();
      }
    });
    threads.emplace_back([&, q] {  // the delegate queue: metrics, then the end
      for (int done = 0; done < kTasks; ++done) {
        std::unique_lock<std::mutex> lock(queues[q].mu);
        queues[q].cv.wait(lock, [&] { return !queues[q].tasks.empty(); });
        auto [id, task] = std::move(queues[q].tasks.front());
        queues[q].tasks.pop_front();
        lock.unlock();
        if (id % 2 == 0) {
          plat::URLSessionTaskMetrics metrics;
          metrics.taskInterval.duration = id / 1000.0;
          metrics.transactionMetrics.emplace_back().countOfResponseBodyBytesReceived = id;
          pipeline_->onReceivedMetrics(&metrics, task);
        }
        EXPECT_TRUE(pipeline_->completeTrackedTask(task, std::nullopt));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<tarvo_test::RecordedEvent> events = hub_->recorded();
  ASSERT_EQ(events.size(), size_t{kPairs * kTasks});
  const std::vector<std::string> phases = {"resource.duration",          "resource.dns_duration",
                                           "resource.connect_duration",  "resource.ssl_duration",
                                           "resource.download_duration", "resource.first_byte_duration",
                                           "resource.size"};
  std::vector<int> seen(kPairs * kTasks + 1, 0);
  for (const tarvo_test::RecordedEvent& event : events) {
    const std::string& url = event.attributes.at("resource.url");
    const int id = std::stoi(url.substr(url.rfind('/') + 1));
    ++seen.at(id);
    std::vector<std::string> own;
    for (const std::string& key : event.keys) {
      if (key.rfind("resource.", 0) == 0 && key.find("duration") != std::string::npos) own.push_back(key);
      if (key == "resource.size") own.push_back(key);
    }
    if (id % 2 == 0) {
      EXPECT_EQ(own, phases) << url;
      EXPECT_EQ(event.attributes.at("resource.duration"), std::to_string(id)) << url;
      EXPECT_EQ(event.attributes.at("resource.size"), std::to_string(id)) << url;
    } else {
      EXPECT_EQ(own, std::vector<std::string>{"resource.duration"}) << url;
    }
  }
  for (size_t id = 1; id < seen.size(); ++id) EXPECT_EQ(seen[id], 1) << "task " << id;
  EXPECT_FALSE(pipeline_->isProcessingData());
}

// Several threads start one object at the same moment while another
// looks its record up: one start follows it, every other one is told it is
// followed already, and the look-up sees no record or the whole of it (a
// record reused from an earlier round, still naming that round's address,
// is one seen too early). Its one completion ends one event; nothing stays
// in flight.
TEST_F(ResourceMarksTest, AnObjectStartedOnManyThreadsAtOnceIsFollowedOnce) {
  constexpr int kStarters = 6;
  constexpr int kRounds = 300;
  tarvo_test::LogCapture log(plat::LogLevel::kWarn);
  std::barrier round(kStarters + 2);
  std::shared_ptr<plat::Object> object;
  std::string url;
  std::atomic<int> started{0};
  std::atomic<int> partial{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kStarters; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        round.arrive_and_wait();  // the object is made
        pipeline_->onStartWithRequest(object, Request(url));
        ++started;
        round.arrive_and_wait();  // every start is done
      }
    });
  }
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      round.arrive_and_wait();
      do {
        std::shared_ptr<TVKResourceModel> model = TVKCaptureResourcePipeline::getAssociatedModelForTest(*object);
        if (model && model->urlFull() != url) ++partial;
      } while (started.load() < kStarters * (r + 1));
      round.arrive_and_wait();
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    object = std::make_shared<plat::Object>();
    url = "https://marks.example/once/" + std::to_string(r);
    round.arrive_and_wait();
    round.arrive_and_wait();
    pipeline_->onCompleteWithRequest(object, std::nullopt, std::nullopt);
    ASSERT_EQ(hub_->count(), size_t(r + 1)) << "round " << r;
    ASSERT_FALSE(pipeline_->isProcessingData()) << "round " << r;
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(partial.load(), 0);
  EXPECT_EQ(log.Count("is already in handling"), size_t{(kStarters - 1) * kRounds});
}

}  // namespace
