// Host-thread cost of one custom event: record with the common attributes,
// end, process (sampling, flattening) and export, into an exporter that
// only counts. Run single-threaded and with 8 threads recording at once:
//   core_event_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
//
// With several threads, the "Time" column is wall time divided by the events
// of all threads (a throughput figure). What one host thread spends on one
// event is the counter "thread_ns": each thread's own wall time per event,
// averaged over the threads; compare it with the single-thread median.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "Platform/system/bundle.h"
#include "core/event/TVKActivityData.h"
#include "core/event/TVKCommonAttributes.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/TVKTelemetry.h"

namespace {

// Counts per thread, so the exporter adds no shared write of its own.
class CountingProducer : public VynProducerProtocol {
 public:
  bool addEvent(const VynExportedEvent&) override {
    ++count_;
    return true;
  }
  static thread_local uint64_t count_;
};
thread_local uint64_t CountingProducer::count_ = 0;

std::shared_ptr<TVKTelemetry> MakeHub() {
  plat::BundleInfo bundle;
  bundle.identifier = "com.example.shop";
  bundle.short_version = "1.2.3";
  bundle.build = "45";
  bundle.name = "Shop";
  plat::SetMainBundleInfo(bundle);
  TVKCommonAttributeStore::shared().update([](TVKCommonAttributes& a) {
    a.appVersion = "1.2.3";
    a.channel = "store";
    a.env = "prod";
    a.workspace = "workspace-1";
    a.serviceId = "service-1";
    a.userName = "alice";
    a.deviceId = "6f1c0b8e-3b7d-4a57-9a4e-0e6b3f1d2c44";
    a.modelIdentifier = "x86_64";
    a.modelName = "Workstation";
    a.screenResolution = "1920*1080";
    a.localIp = "10.0.0.7";
    a.networkType = "wifi";
  });
  TVKActivityData::shared().startNewSession("0f8fad5b-d9cb-469f-a165-70867728950e-01");
  TVKActivityData::shared().setScreenId("3e4f5a6b-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  TVKActivityData::shared().setScreenName("CartViewController");
  auto hub = TVKTelemetry::telemetry();
  auto producer = std::make_shared<CountingProducer>();
  hub->setProducerFactory([producer](const std::string&) { return producer; });
  hub->initTelemetry("https://collector.example.com/rum/mobile/upload");
  hub->setExtraInfo(plat::Value::MakeObject({{"plan", "pro"}}));
  hub->setUserExtraInfo(plat::Value::MakeObject({{"vip", "1"}}));
  return hub;
}

TVKTelemetry& Hub() {
  static std::once_flag once;
  static std::shared_ptr<TVKTelemetry>* hub = nullptr;
  std::call_once(once, [] { hub = new std::shared_ptr<TVKTelemetry>(MakeHub()); });
  return **hub;
}

void BM_RecordCustomEvent(benchmark::State& state) {
  TVKTelemetry& hub = Hub();
  const TVKTelemetry::StringMap attributes = {
      {kTVKEventType, kTVKEventTypeCustom},
      {kTVKCustomType, "event"},
      {kTVKCustomName, "checkout"},
      {kTVKCustomGroup, "shop"},
  };
  uint64_t before = CountingProducer::count_;
  uint64_t events = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto event = hub.recordEvent("Custom Event", attributes);
    benchmark::DoNotOptimize(event);
    ++events;
  }
  const double elapsed_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (CountingProducer::count_ - before != events) {
    state.SkipWithError("not every event was exported");
  }
  state.counters["thread_ns"] = benchmark::Counter(
      events ? elapsed_ns / static_cast<double>(events) : 0, benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordCustomEvent)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
