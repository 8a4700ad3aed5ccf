// Shared test fixtures of the event core: a recording producer, a counting
// processor, a log capture and a hub fixture on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/system/bundle.h"
#include "core/event/TVKActivityData.h"
#include "core/event/TVKClock.h"
#include "core/event/TVKCommonAttributes.h"
#include "core/event/TVKTelemetry.h"
#include "core/event/VynEvent.h"
#include "core/utils/TVKLogger.h"
#include "tests/support/log_capture.h"

namespace tvk_test {

// Keeps every dictionary it is given (its values, its texts as enumerated,
// and a copy of the dictionary itself).
class RecordingProducer : public VynProducerProtocol {
 public:
  bool addEvent(const VynExportedEvent& event) override {
    plat::Value value = event.ToValue();
    // Every entry's text as enumerated (a key seen twice is kept twice).
    std::vector<std::pair<std::string, std::string>> texts;
    event.forEach([&](std::string_view key, const VynExportedEvent::Field& f) {
      texts.emplace_back(std::string(key), std::string(f.text));
    });
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(value));
    texts_.push_back(std::move(texts));
    copies_.push_back(event);
    return answer_;
  }
  std::vector<VynExportedEvent> copies() const {
    std::lock_guard<std::mutex> lock(mu_);
    return copies_;
  }
  // The entries' texts of every dictionary, in enumeration order.
  std::vector<std::vector<std::pair<std::string, std::string>>> texts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }
  std::vector<plat::Value> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.size();
  }
  void setAnswer(bool answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = answer;
  }

 private:
  mutable std::mutex mu_;
  std::vector<plat::Value> events_;
  std::vector<std::vector<std::pair<std::string, std::string>>> texts_;
  std::vector<VynExportedEvent> copies_;
  bool answer_ = true;
};

// Counts the events it is given and answers a fixed result.
class CountingProcessor : public VynEventProcessorProtocol {
 public:
  explicit CountingProcessor(bool answer = true) : answer_(answer) {}
  bool onEnd(VynEvent&) override {
    calls.fetch_add(1);
    return answer_;
  }
  std::atomic<int> calls{0};

 private:
  const bool answer_;
};

using tarvo_test::LogCapture;

inline const char* kSampledSession = "0f8fad5b-d9cb-469f-a165-70867728950e-01";
inline const char* kUnsampledSession = "0f8fad5b-d9cb-469f-a165-70867728950e-00";

// A wired hub on a fake clock, with its own attribute store and the shared
// activity data cleared, exporting into a RecordingProducer.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVKLogger::setLevel(2);
    TVKClock::ResetForTest();
    TVKActivityData::shared().ResetForTest();
    plat::BundleInfo bundle;
    bundle.identifier = "com.example.shop";
    bundle.short_version = "1.2.3";
    bundle.build = "45";
    bundle.name = "Shop";
    plat::SetMainBundleInfo(bundle);
    store_ = std::make_unique<TVKCommonAttributeStore>();
    store_->update([](TVKCommonAttributes& a) {
      a.deviceId = "device-1";
      a.osName = "Linux";
      a.osVersion = "6.1";
      a.modelName = "Workstation";
      a.modelIdentifier = "x86_64";
      a.screenResolution = "1920*1080";
      a.localIp = "10.0.0.7";
      a.networkType = "wifi";
      a.workspace = "ws";
      a.serviceId = "svc";
    });
    hub_ = TVKTelemetry::telemetry();
    hub_->setCommonAttributeStore(store_.get());
    producer_ = std::make_shared<RecordingProducer>();
    hub_->setProducerFactory([p = producer_](const std::string&) { return p; });
    hub_->initTelemetry("https://collector.example.com/rum/mobile/upload");
  }
  void TearDown() override {
    hub_.reset();
    TVKActivityData::shared().ResetForTest();
    plat::ResetMainBundleInfoForTesting();
    TVKClock::ResetForTest();
    TVKLogger::setLevel(2);
  }

  plat::ScopedFakeClock clock_{1700000000.0};
  std::unique_ptr<TVKCommonAttributeStore> store_;
  std::shared_ptr<TVKTelemetry> hub_;
  std::shared_ptr<RecordingProducer> producer_;
};

}  // namespace tvk_test
