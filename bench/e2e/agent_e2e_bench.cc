// Custom events per second through the whole agent (facade, capture
// service, event hub, upload bridge, upload client, URL layer over TLS) to
// the real local collector, and the agent's CPU time per event.
//
// The collector runs in a forked child process (forked before any thread
// exists), so every CPU cycle of this process is the agent's or the
// benchmark loop's: agent CPU = process CPU over the batch minus what the
// main thread spends waiting for the collector. The child publishes its
// received-log count in shared memory, so waiting costs no I/O.
//
// One iteration records a batch of custom events on the main thread, then
// adds one marker log with "flush" to close the open group at once (else the
// last group would wait out its 3 s), and ends when the collector has every
// log of the batch. Wall time is the iteration time (manual time).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "c_producer/src/log_producer_client.h"
#include "core/bridge/VynProducer.h"
#include "tarvo/TarvoRUMSDK.h"
#include "tests/e2e/e2e_support.h"
#include "tools/collector/collector.h"

namespace {

struct Shared {
  std::atomic<int32_t> port{0};   // set by the child once listening (-1: failed)
  std::atomic<uint64_t> logs{0};  // logs received so far
  std::atomic<bool> stop{false};
};
Shared* g_shared = nullptr;
std::atomic<VynProducer*> g_bridge{nullptr};
std::string g_root;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void RunCollectorChild(const std::string& ca_dir) {
  collector::Collector server;
  collector::CollectorOptions options;
  options.hosts = {tarvo_e2e::kCollectorHost};
  options.ca_out_dir = ca_dir;
  options.config_entries = {tarvo_e2e::AppConfigEntry(100)};
  options.keep_logs = false;  // counts only
  options.log_sink = [](std::string_view) {};
  int port = server.Start(options);
  g_shared->port.store(port > 0 ? port : -1);
  while (!g_shared->stop.load() && getppid() != 1) {
    g_shared->logs.store(server.Stats().logs);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  server.Stop();
  std::_Exit(0);
}

bool AddFlushMarker() {
  VynProducer* bridge = g_bridge.load();
  if (bridge == nullptr) return false;
  const char* keys[] = {"event_type", "bench.marker"};
  const char* values[] = {"bench", "1"};
  size_t key_lens[] = {10, 12};
  size_t value_lens[] = {5, 1};
  return log_producer_client_add_log_with_len(bridge->client(), 2, const_cast<char**>(keys), key_lens,
                                              const_cast<char**>(values), value_lens, /*flush=*/1) ==
         LOG_PRODUCER_OK;
}

void BM_CustomEventsThroughAgentToCollector(benchmark::State& state) {
  const int64_t batch = state.range(0);
  double agent_cpu = 0, wall = 0;
  int64_t events = 0;
  for (auto _ : state) {
    const uint64_t target = g_shared->logs.load() + static_cast<uint64_t>(batch) + 1;
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = ProcessCpuSeconds();
    for (int64_t i = 0; i < batch; ++i) {
      TarvoRUMSDK::setCustomEvent(std::string("bench event"), std::string("bench"), std::nullopt, std::nullopt,
                                  static_cast<double>(i), plat::Value());
    }
    if (!AddFlushMarker()) {
      state.SkipWithError("cannot add the flush marker");
      break;
    }
    const double wait_cpu0 = ThreadCpuSeconds();
    bool arrived = tarvo_e2e::PumpMainUntil([&] { return g_shared->logs.load() >= target; }, 120);
    const double wait_cpu = ThreadCpuSeconds() - wait_cpu0;
    const double cpu = ProcessCpuSeconds() - cpu0 - wait_cpu;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!arrived) {
      state.SkipWithError("the collector did not receive the batch");
      break;
    }
    state.SetIterationTime(elapsed);
    agent_cpu += cpu;
    wall += elapsed;
    events += batch;
  }
  if (events > 0) {
    state.SetItemsProcessed(events);
    state.counters["events_per_second"] = static_cast<double>(events) / wall;
    state.counters["agent_cpu_us_per_event"] = agent_cpu / static_cast<double>(events) * 1e6;
  }
}
BENCHMARK(BM_CustomEventsThroughAgentToCollector)
    ->Arg(4096)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(0);

}  // namespace

int main(int argc, char** argv) {
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 1;
  g_shared = new (mem) Shared();

  char tmpl[] = "/tmp/tarvo-e2e-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_root = tmpl;
  const std::string ca_dir = g_root + "/collector-ca";

  // Fork while this process has only one thread.
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) RunCollectorChild(ca_dir);

  int exit_code = 0;
  for (int i = 0; i < 3000 && g_shared->port.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int port = g_shared->port.load();
  if (port <= 0) {
    std::fprintf(stderr, "agent_e2e_bench: the collector did not start\n");
    exit_code = 1;
  } else {
    tarvo_e2e::UsePrivateFolders(g_root);
    VynProducer::SetCreatedObserverForTesting([](VynProducer& p) { g_bridge = &p; });
    if (!tarvo_e2e::ReachCollector(ca_dir + "/ca.pem", port) ||
        !TarvoRUMSDK::start(std::string(tarvo_e2e::kCollectorHost), std::string("bench-ws"),
                            std::string("bench-svc"))) {
      std::fprintf(stderr, "agent_e2e_bench: the agent did not start\n");
      exit_code = 1;
    } else {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
  }
  g_shared->stop.store(true);
  int status = 0;
  waitpid(child, &status, 0);
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  return exit_code;
}
