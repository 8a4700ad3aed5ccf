// Lifetimes of the upload bridge's threads: a bridge that the hub replaced
// (a start with a new upload address) has its upload client drained and
// destroyed on the retirement thread, never on the thread that replaced it,
// so restarting the agent again and again keeps the thread count bounded;
// and the options' work queue starts its thread only when first used.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/system/threads.h"
#include "core/bridge/VynProducer.h"
#include "core/event/TVKTelemetry.h"
#include "core/event/VynExportedEvent.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKDispatchQueue.h"
#include "tests/support/threads_named.h"
#include "tests/support/wait_until.h"
#include "tools/collector/upload_decoder.h"

namespace {

using tarvo_test::WaitUntil;

size_t ThreadCount() { return plat::ThreadIds().value_or(std::vector<long>{}).size(); }

using tarvo_test::ThreadsNamed;

std::string Address(const std::string& tag) {
  return "https://collector.lifetime.test/rum/mobile/upload?deviceId=d1&round=" + tag;
}

// The bridge's transport: records how many logs each upload carried, and
// can hold uploads at a gate until the test opens it.
class RecordingTransport {
 public:
  RecordingTransport() {
    VynProducer::SetSendFunctionForTesting([this](const plat::URLRequest& request) { return Send(request); });
  }
  ~RecordingTransport() { VynProducer::SetSendFunctionForTesting(nullptr); }

  void CloseGate() {
    std::lock_guard<std::mutex> lock(mu_);
    gate_open_ = false;
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(mu_);
    gate_open_ = true;
    changed_.notify_all();
  }
  size_t entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }
  size_t logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }

 private:
  plat::URLSessionSyncResult Send(const plat::URLRequest& request) {
    collector::UploadHeaders headers;
    headers.api_version = request.valueForHTTPHeaderField("x-log-apiversion");
    headers.compress_type = request.valueForHTTPHeaderField("x-log-compresstype");
    headers.body_raw_size = request.valueForHTTPHeaderField("x-log-bodyrawsize");
    collector::DecodedLogGroup group;
    const bool decoded =
        collector::DecodeUpload(headers, request.HTTPBody(), collector::kDefaultMaxRawBodySize, &group).ok();
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    changed_.wait(lock, [this] { return gate_open_; });
    if (decoded) logs_ += group.logs.size();
    plat::URLSessionSyncResult result;
    result.response = plat::HTTPURLResponse(request.URL(), 200, "HTTP/1.1", {});
    result.data = std::string();
    return result;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool gate_open_ = true;  // guarded by mu_
  size_t entered_ = 0;     // guarded by mu_: uploads that reached the transport
  size_t logs_ = 0;        // guarded by mu_: logs of the uploads let through
};

// Exports one event from a thread of its own, as a capture service does; the
// thread's cached view of the hub goes with it.
void ExportOnAnotherThread(TVKTelemetry& hub, const std::string& id) {
  std::thread([&hub, id] {
    EXPECT_TRUE(hub.exportEvent(VynExportedEvent::FromTexts({{"event_type", "custom"}, {"id", id}})));
  }).join();
}

TEST(OptionsWorkQueueTest, QueueIsMadeOnFirstUseAndItsThreadWithItsFirstBlock) {
  const size_t before = ThreadCount();
  auto options = TVKOptions::options();
  EXPECT_EQ(ThreadCount(), before) << "a new options object started a thread";
  auto queue = options->dispatchQueue();
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(options->dispatchQueue(), queue);
  // The queue's thread comes with its first block.
  EXPECT_EQ(ThreadsNamed("com.tarvo.rum"), 0u) << "the queue started a thread before it had work";
  queue->dispatchAsyncWithBlock([] {});
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("com.tarvo.rum") == 1; })) << "the queue's thread did not start";
  // A queue set to nothing stays nothing.
  auto other = TVKOptions::options();
  other->setDispatchQueueForTest(nullptr);
  EXPECT_EQ(other->dispatchQueue(), nullptr);
}

class ProducerLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override { hub_->setProducerFactory(VynProducer::factory()); }
  void TearDown() override {
    transport_.OpenGate();
    hub_.reset();
    // The transport must outlive every client that may still call it.
    EXPECT_TRUE(VynProducer::WaitForRetiredClientsForTesting(30));
  }

  RecordingTransport transport_;
  std::shared_ptr<TVKTelemetry> hub_ = TVKTelemetry::telemetry();
};

TEST_F(ProducerLifetimeTest, RestartingWithNewAddressesKeepsTheThreadCountBounded) {
  constexpr int kRounds = 20;
  size_t after_first_round = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Start: a bridge for the first address, one event through it.
    hub_->initTelemetry(Address(std::to_string(round) + "a"));
    hub_->setAgentStopped(false);
    ExportOnAnotherThread(*hub_, std::to_string(round) + "a");
    // Start again with another address: the hub replaces the bridge.
    hub_->initTelemetry(Address(std::to_string(round) + "b"));
    ExportOnAnotherThread(*hub_, std::to_string(round) + "b");
    // Stop.
    hub_->setAgentStopped(true);
    ASSERT_TRUE(VynProducer::WaitForRetiredClientsForTesting(30));
    if (round == 0) after_first_round = ThreadCount();
  }
  // Every replaced bridge's client was destroyed: its threads are gone (a
  // joined thread may linger in /proc for a moment, hence the wait).
  const size_t bound = after_first_round + 2;
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= bound; }))
      << "threads: " << ThreadCount() << ", after the first round: " << after_first_round;
  // The queued log of each replaced bridge was sent before its client went;
  // the current bridge still holds its one.
  EXPECT_EQ(transport_.logs(), static_cast<size_t>(2 * kRounds - 1));
  // Dropping the hub retires the last bridge, which sends its log too.
  hub_.reset();
  ASSERT_TRUE(VynProducer::WaitForRetiredClientsForTesting(30));
  EXPECT_EQ(transport_.logs(), static_cast<size_t>(2 * kRounds));
}

TEST_F(ProducerLifetimeTest, ReplacingABridgeNeverWaitsForItsUploadInFlight) {
  transport_.CloseGate();
  hub_->initTelemetry(Address("first"));
  ExportOnAnotherThread(*hub_, "first");
  // The replaced client is drained on the retirement thread, whose sender
  // then sits in the held upload; this thread carries on regardless (it
  // would hang here if the client were destroyed on it).
  hub_->initTelemetry(Address("second"));
  ASSERT_TRUE(WaitUntil([&] { return transport_.entered() == 1; }));
  EXPECT_FALSE(VynProducer::WaitForRetiredClientsForTesting(0.05)) << "destroyed while its sender was uploading";
  transport_.OpenGate();
  EXPECT_TRUE(VynProducer::WaitForRetiredClientsForTesting(30));
  EXPECT_EQ(transport_.logs(), 1u);
}

// A bridge whose last reference goes inside a retired client's final upload
// (on that client's sender thread, while the retirement queue waits for the
// sender to end) is retired as well: retiring only queues, it never waits
// for the queue.
TEST(ProducerRetirementTest, ABridgeReleasedInsideARetiredClientsUploadIsRetiredToo) {
  std::mutex mu;
  std::shared_ptr<VynProducer> second = VynProducer::producer(Address("second"));
  int uploads = 0;  // guarded by mu
  VynProducer::SetSendFunctionForTesting([&](const plat::URLRequest& request) {
    std::shared_ptr<VynProducer> released;
    {
      std::lock_guard<std::mutex> lock(mu);
      ++uploads;
      released = std::move(second);
    }
    released.reset();  // the last reference: retired from this sender thread
    plat::URLSessionSyncResult result;
    result.response = plat::HTTPURLResponse(request.URL(), 200, "HTTP/1.1", {});
    result.data = std::string();
    return result;
  });
  std::shared_ptr<VynProducer> first = VynProducer::producer(Address("first"));
  EXPECT_TRUE(first->addEvent(VynExportedEvent::FromTexts({{"event_type", "custom"}, {"id", "first"}})));
  first.reset();  // its drain sends the log
  EXPECT_TRUE(VynProducer::WaitForRetiredClientsForTesting(30));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(second, nullptr);
  }
  VynProducer::SetSendFunctionForTesting(nullptr);
}

}  // namespace
