// Host-thread cost that URL-session capture adds to one request: the task
// factory (the hook, the record, the open event, the in-flight entry) and
// the completion (metrics, the wrapped handler, the outcome, the event's
// end and export into a producer that only counts). The request is
// cancelled before it is resumed, so it completes at once on the calling
// thread and no network time is in the figure.
//
// Both cases run in one process: /1 with the service installed, /0 with it
// uninstalled (the replacements stay and let every call through, which is
// the state an uninstalled agent leaves). The difference of the two is what
// capture adds. "allocs" is the number of heap allocations per request
// (every operator new of the process is counted). After the run a table
// puts the allocations per request side by side: uninstalled, installed,
// what capture adds (installed - uninstalled) and the event alone; capture
// allocates nothing of its own when what it adds is no more than the event.
//
// BM_ManyTasksInFlight/N/capture: a host that makes N tasks before any of
// them ends (all N are in flight at once for capture), then cancels them
// one by one. Its time per iteration is the whole burst; with the service
// installed (1) it grows with N at the same rate as without it (0) when
// capture's cost per request does not depend on how many are in flight.
//   capture_network_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

// The replaced operator new/delete below are malloc/free on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "Platform/net/url_session.h"
#include "capture/network/TVKCaptureURLSessionService.h"
#include "core/config/TVKModuleConfig.h"
#include "core/event/TVKActivityData.h"
#include "core/event/TVKTelemetry.h"
#include "core/event/VynEvent.h"
#include "core/options/TVKOptions.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

// Allocations per request of each case's last run, for the table at the end
// (negative: the case did not run).
struct AllocationTable {
  double uninstalled = -1;
  double installed = -1;
  double event_alone = -1;
};
AllocationTable g_table;

class CountingProducer : public VynProducerProtocol {
 public:
  bool addEvent(const VynExportedEvent&) override {
    count.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<uint64_t> count{0};
};

struct Fixture {
  std::shared_ptr<CountingProducer> producer = std::make_shared<CountingProducer>();
  std::shared_ptr<TVKTelemetry> hub = TVKTelemetry::telemetry();
  std::shared_ptr<TVKOptions> options = TVKOptions::options();
  std::shared_ptr<TVKCaptureBase> service;
  std::shared_ptr<plat::URLSession> session;

  Fixture() {
    TVKActivityData::shared().startNewSession("0f8fad5b-d9cb-469f-a165-70867728950e-01");
    auto p = producer;
    hub->setProducerFactory([p](const std::string&) { return p; });
    hub->initTelemetry("https://collector.example.com/rum/mobile/upload");
    options->setEnable(true);
    options->setEndpoint("https://collector.example.com");
    service = TVKCaptureURLSessionService::captureService(options, hub);
    service->install(Module(true));
    session = plat::URLSession::sessionWithConfiguration(
        plat::URLSessionConfiguration::ephemeralSessionConfiguration());
  }
  static std::shared_ptr<const TVKModuleConfig> Module(bool enable) {
    return TVKModuleConfig::moduleWithVynConfig(plat::Value::MakeObject({{"name", "network"}, {"enable", enable}}));
  }
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void BM_TaskCreateAndComplete(benchmark::State& state) {
  Fixture& f = Shared();
  const bool capture = state.range(0) != 0;
  if (capture && !f.service->isInstalled()) f.service->install(Fixture::Module(true));
  if (!capture && f.service->isInstalled()) f.service->uninstall(Fixture::Module(false));
  const plat::URLRequest request(*plat::URL::URLWithString("https://api.example.com/v1/items?page=2"));
  uint64_t completions = 0;
  const plat::DataTaskCompletionHandler handler = [&completions](const std::optional<plat::Data>&,
                                                                  const std::optional<plat::HTTPURLResponse>&,
                                                                  const std::optional<plat::NetError>&) {
    ++completions;
  };
  const uint64_t exported_before = f.producer->count.load();
  const uint64_t allocs_before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto task = f.session->dataTaskWithRequest(request, handler);
    task->cancel();  // completes here: metrics, handler, capture
    benchmark::DoNotOptimize(task);
  }
  const uint64_t allocs = g_allocations.load(std::memory_order_relaxed) - allocs_before;
  const uint64_t exported = f.producer->count.load() - exported_before;
  const auto iterations = static_cast<uint64_t>(state.iterations());
  if (completions != iterations) state.SkipWithError("a completion handler did not run");
  if (capture && exported != iterations) state.SkipWithError("not every request was exported");
  if (!capture && exported != 0) state.SkipWithError("an uninstalled service exported events");
  const double per_request = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  (capture ? g_table.installed : g_table.uninstalled) = per_request;
  state.counters["allocs"] = benchmark::Counter(per_request);
  state.counters["exported"] = benchmark::Counter(static_cast<double>(exported));
}
BENCHMARK(BM_TaskCreateAndComplete)->Arg(0)->Arg(1);

void BM_ManyTasksInFlight(benchmark::State& state) {
  Fixture& f = Shared();
  const auto tasks = static_cast<size_t>(state.range(0));
  const bool capture = state.range(1) != 0;
  if (capture && !f.service->isInstalled()) f.service->install(Fixture::Module(true));
  if (!capture && f.service->isInstalled()) f.service->uninstall(Fixture::Module(false));
  const plat::URLRequest request(*plat::URL::URLWithString("https://api.example.com/v1/items?page=2"));
  std::vector<std::shared_ptr<plat::URLSessionDataTask>> burst;
  burst.reserve(tasks);
  const uint64_t exported_before = f.producer->count.load();
  for (auto _ : state) {
    for (size_t i = 0; i < tasks; ++i) burst.push_back(f.session->dataTaskWithRequest(request));
    for (auto& task : burst) task->cancel();  // completes here, in creation order
    burst.clear();
  }
  const uint64_t exported = f.producer->count.load() - exported_before;
  const uint64_t requests = static_cast<uint64_t>(state.iterations()) * tasks;
  if (capture && exported != requests) state.SkipWithError("not every request was exported");
  if (!capture && exported != 0) state.SkipWithError("an uninstalled service exported events");
  state.SetItemsProcessed(static_cast<int64_t>(requests));
}
BENCHMARK(BM_ManyTasksInFlight)
    ->ArgsProduct({{5000, 20000}, {0, 1}})
    ->ArgNames({"tasks", "capture"})
    ->Unit(benchmark::kMillisecond);

// The floor: the same "resource" event recorded and ended by itself, with
// the attributes capture sets (what the event alone costs).
void BM_ResourceEventAlone(benchmark::State& state) {
  Fixture& f = Shared();
  const TVKTelemetry::StringMap attributes = {
      {"event_type", "resource"},         {"resource.url", "https://api.example.com/v1/items?page=2"},
      {"resource.name", "/v1/items"},     {"resource.domain", "api.example.com"},
      {"resource.method", "GET"},         {"resource.type", "api"},
  };
  const uint64_t allocs_before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto event = f.hub->recordEvent("Resouce: GET /v1/items", attributes, false, false, nullptr, nullptr);
    for (const char* key : {"resource.duration", "resource.dns_duration", "resource.connect_duration",
                            "resource.ssl_duration", "resource.download_duration", "resource.first_byte_duration",
                            "resource.size", "resource.status_code"}) {
      event->setAttribute(key, int32_t{0});
    }
    event->setAttribute("resource.success", "0");
    event->setAttribute("resource.message", "cancelled");
    f.hub->endSpan(event);
  }
  const uint64_t allocs = g_allocations.load(std::memory_order_relaxed) - allocs_before;
  g_table.event_alone = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["allocs"] = benchmark::Counter(g_table.event_alone);
}
BENCHMARK(BM_ResourceEventAlone);

void PrintAllocationTable() {
  const AllocationTable& t = g_table;
  if (t.uninstalled < 0 || t.installed < 0 || t.event_alone < 0) return;  // filtered out
  std::printf("\nallocations per request (last run of each case)\n");
  std::printf("  %-12s %-12s %-17s %s\n", "uninstalled", "installed", "added by capture", "event alone");
  std::printf("  %-12.2f %-12.2f %-17.2f %.2f\n", t.uninstalled, t.installed, t.installed - t.uninstalled,
              t.event_alone);
}

}  // namespace

// Counts every allocation of the process (the bench's own loop adds none).
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintAllocationTable();
  return 0;
}
