// Custom events through the whole agent (facade, capture service, event
// hub, upload bridge, upload client, URL layer over TLS) to the real local
// collector: events per second, and where the CPU goes per event.
//
// The headline case is the call hosts make most: a custom event with a type,
// a group and a two-key info object (case "group_info"; the info objects
// are made before the clock starts, sixteen different ones in turn, as a
// host's infos differ from call to call). Beside it, in the same run: a
// custom event without group and info ("plain"), and the floor ("floor"):
// the same log's pairs (taken from one exported headline event) added
// straight to the upload client on the host thread, which encodes them
// into its open group; that much no agent can skip.
//
// The collector runs in a forked child process (forked before any thread
// exists), so every CPU cycle of this process is the agent's or the
// benchmark loop's. Per event, each iteration reports:
//   host_cpu_us_per_event   CPU of the recording threads while they record
//                           (CLOCK_THREAD_CPUTIME_ID of each host thread):
//                           what a host pays on its own threads;
//   agent_cpu_us_per_event  CPU of the agent's own threads (flusher, sender,
//                           URL session): process CPU over the iteration
//                           minus the host threads' recording CPU and minus
//                           what the main thread spends waiting;
//   total_cpu_us_per_event  the two together;
//   allocs_per_event        heap allocations made on the host threads while
//                           recording (a counting malloc below: every malloc,
//                           calloc, realloc and aligned allocation);
//   page_faults_per_event  page faults taken on the host threads while
//                           recording (fresh buffer pages);
//   dropped                 events the upload client refused (the bridge's
//                           drop count); a headline figure has none.
// The child publishes its received-log count in shared memory, so waiting
// costs no I/O.
//
// One iteration records a batch of custom events on one or more host
// threads, then adds one marker log with "flush" to close the open group at
// once (else the last group would wait out its 3 s), and ends when the
// collector has every log of the batch that was not dropped. Wall time is
// the iteration time (manual time).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "c_producer/src/log_producer_client.h"
#include "bench/support/bench_bridge.h"
#include "core/bridge/VynProducer.h"
#include "tarvo/TarvoRUMSDK.h"
#include "tests/e2e/e2e_support.h"
#include "tools/collector/collector.h"

// ---- Counting allocator ----
// Every allocation of the process goes through these; only the threads that
// switched counting on (the host threads, while they record) are counted.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);
}

namespace {
thread_local bool t_counting = false;
thread_local uint64_t t_allocs = 0;
inline void CountAlloc() {
  if (t_counting) ++t_allocs;
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
  CountAlloc();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  CountAlloc();
  return __libc_calloc(n, size);
}
void* realloc(void* ptr, size_t size) {
  CountAlloc();
  return __libc_realloc(ptr, size);
}
void free(void* ptr) { __libc_free(ptr); }
void* memalign(size_t alignment, size_t size) {
  CountAlloc();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  CountAlloc();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  CountAlloc();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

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

uint64_t DroppedSoFar() {
  VynProducer* bridge = g_bridge.load();
  return bridge != nullptr ? bridge->droppedEvents() : 0;
}

// What one host thread spent recording its share of a batch.
struct HostCost {
  double cpu = 0;
  uint64_t allocs = 0;
  uint64_t page_faults = 0;
};

uint64_t ThreadPageFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<uint64_t>(usage.ru_minflt + usage.ru_majflt);
}

enum Case : int64_t { kPlain = 0, kGroupInfo = 1, kFloor = 2 };

// The pairs of one exported headline event, for the floor (made in main).
std::optional<tarvo_bench::ClientLog> g_floor;

// Sixteen different two-key info objects, as hosts pass them.
std::vector<plat::Value> MakeInfos() {
  std::vector<plat::Value> infos;
  for (int i = 0; i < 16; ++i) {
    infos.push_back(plat::Value::MakeObject({{"items", i + 1}, {"coupon", i % 2 ? "SPRING" : "X"}}));
  }
  return infos;
}

void RecordOne(Case c, int64_t i, const std::vector<plat::Value>& infos) {
  static const plat::Value no_info;
  static const std::optional<std::string> plain_name("bench event"), plain_type("bench");
  static const std::optional<std::string> name("checkout"), type("purchase"), group("shop");
  switch (c) {
    case kPlain:
      TarvoRUMSDK::setCustomEvent(plain_name, plain_type, std::nullopt, std::nullopt, static_cast<double>(i), no_info);
      break;
    case kGroupInfo:
      TarvoRUMSDK::setCustomEvent(name, type, group, std::nullopt, 42.0, infos[static_cast<size_t>(i) % infos.size()]);
      break;
    case kFloor: {
      VynProducer* bridge = g_bridge.load();
      if (bridge != nullptr) (void)g_floor->AddTo(bridge->client());  // a refusal shows as a missing log
      break;
    }
  }
}

HostCost RecordEvents(Case c, int64_t count) {
  const std::vector<plat::Value> infos = MakeInfos();
  t_allocs = 0;
  t_counting = true;
  const uint64_t faults0 = ThreadPageFaults();
  const double cpu0 = ThreadCpuSeconds();
  for (int64_t i = 0; i < count; ++i) RecordOne(c, i, infos);
  const double cpu = ThreadCpuSeconds() - cpu0;
  const uint64_t faults = ThreadPageFaults() - faults0;
  t_counting = false;
  return HostCost{cpu, t_allocs, faults};
}

// Host threads that live across iterations, as a host's own threads do
// (what a thread pays once, on its first event, is not a cost per event):
// each round every thread records its share and reports its cost.
class HostThreads {
 public:
  HostThreads(Case c, int count, int64_t per_thread)
      : case_(c), per_thread_(per_thread), costs_(static_cast<size_t>(count)) {
    for (int t = 0; t < count; ++t) threads_.emplace_back([this, t] { Run(static_cast<size_t>(t)); });
  }
  ~HostThreads() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  // Runs one round on every thread and answers their costs.
  const std::vector<HostCost>& Round() {
    std::unique_lock<std::mutex> lock(mu_);
    ++round_;
    done_ = 0;
    cv_.notify_all();
    cv_.wait(lock, [this] { return done_ == threads_.size(); });
    return costs_;
  }

 private:
  void Run(size_t index) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
      }
      HostCost cost = RecordEvents(case_, per_thread_);
      std::lock_guard<std::mutex> lock(mu_);
      costs_[index] = cost;
      if (++done_ == threads_.size()) cv_.notify_all();
    }
  }
  const Case case_;
  const int64_t per_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t round_ = 0;
  size_t done_ = 0;
  bool stop_ = false;
  std::vector<HostCost> costs_;
  std::vector<std::thread> threads_;
};

// Arguments: events per host thread, host threads, case. With one thread
// the events are recorded on the main thread, as a host's main thread would.
void BM_CustomEventsThroughAgentToCollector(benchmark::State& state) {
  const int64_t per_thread = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  const auto c = static_cast<Case>(state.range(2));
  state.SetLabel(c == kPlain ? "plain" : c == kGroupInfo ? "group_info" : "floor");
  const int64_t batch = per_thread * threads;
  double host_cpu = 0, agent_cpu = 0, wall = 0;
  uint64_t allocs = 0, page_faults = 0, dropped = 0;
  int64_t events = 0;
  std::optional<HostThreads> hosts;
  if (threads > 1) hosts.emplace(c, threads, per_thread);
  for (auto _ : state) {
    const uint64_t logs0 = g_shared->logs.load();
    const uint64_t dropped0 = DroppedSoFar();
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = ProcessCpuSeconds();
    std::vector<HostCost> costs(static_cast<size_t>(threads));
    if (threads == 1) {
      costs[0] = RecordEvents(c, per_thread);
    } else {
      costs = hosts->Round();
    }
    if (!AddFlushMarker()) {
      state.SkipWithError("cannot add the flush marker");
      break;
    }
    const uint64_t lost = DroppedSoFar() - dropped0;
    const uint64_t target = logs0 + static_cast<uint64_t>(batch) - lost + 1;
    const double wait_cpu0 = ThreadCpuSeconds();
    bool arrived = tarvo_e2e::PumpMainUntil([&] { return g_shared->logs.load() >= target; }, 120);
    const double wait_cpu = ThreadCpuSeconds() - wait_cpu0;
    const double cpu = ProcessCpuSeconds() - cpu0 - wait_cpu;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!arrived) {
      state.SkipWithError("the collector did not receive the batch");
      break;
    }
    double batch_host_cpu = 0;
    for (const HostCost& c : costs) {
      batch_host_cpu += c.cpu;
      allocs += c.allocs;
      page_faults += c.page_faults;
    }
    state.SetIterationTime(elapsed);
    host_cpu += batch_host_cpu;
    agent_cpu += cpu - batch_host_cpu;
    wall += elapsed;
    events += batch;
    dropped += lost;
  }
  if (events > 0) {
    const double n = static_cast<double>(events);
    state.SetItemsProcessed(events);
    state.counters["events_per_second"] = n / wall;
    state.counters["host_cpu_us_per_event"] = host_cpu / n * 1e6;
    state.counters["agent_cpu_us_per_event"] = agent_cpu / n * 1e6;
    state.counters["total_cpu_us_per_event"] = (host_cpu + agent_cpu) / n * 1e6;
    state.counters["allocs_per_event"] = static_cast<double>(allocs) / n;
    state.counters["page_faults_per_event"] = static_cast<double>(page_faults) / n;
    state.counters["dropped"] = static_cast<double>(dropped);
  }
}
BENCHMARK(BM_CustomEventsThroughAgentToCollector)
    ->ArgNames({"events", "threads", "case"})
    ->Args({4096, 1, kGroupInfo})
    ->Args({1024, 8, kGroupInfo})
    ->Args({4096, 1, kPlain})
    ->Args({1024, 8, kPlain})
    ->Args({1024, 4, kPlain})
    ->Args({4096, 1, kFloor})
    ->Args({1024, 8, kFloor})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(0);

// Fills g_floor from the exported dictionary of one headline event, read
// from the hub's verbose line (numbers as the decimal text the log has).
bool CaptureFloorLog() {
  static const std::string kMark = "[Processor] <onEnd> end. export data: ";
  auto captured = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  TarvoRUMSDK::setLogSink([captured, mu](int, const std::string& line) {
    std::lock_guard<std::mutex> lock(*mu);
    const size_t at = line.find(kMark);
    if (captured->empty() && at != std::string::npos) *captured = line.substr(at + kMark.size());
  });
  TarvoRUMSDK::setDebuggable(true);
  // Until the pulled configuration has switched custom events on.
  const std::vector<plat::Value> infos = MakeInfos();
  tarvo_e2e::PumpMainUntil(
      [&] {
        RecordOne(kGroupInfo, 0, infos);
        std::lock_guard<std::mutex> lock(*mu);
        return !captured->empty();
      },
      30);
  TarvoRUMSDK::setDebuggable(false);
  TarvoRUMSDK::setLogSink(nullptr);  // standard error again
  std::lock_guard<std::mutex> lock(*mu);
  std::optional<plat::Value> dict = plat::Value::ParseJson(*captured);
  if (!dict || !dict->is_object()) return false;
  tarvo_bench::BenchBridge::Pairs pairs;
  for (const auto& [key, value] : dict->object()) {
    pairs.emplace_back(key, value.is_string() ? value.str() : value.ToJson());
  }
  g_floor.emplace(std::move(pairs));
  return true;
}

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
    } else if (!CaptureFloorLog()) {
      std::fprintf(stderr, "agent_e2e_bench: no exported event for the floor\n");
      exit_code = 1;
    } else {
      std::fprintf(stderr, "agent_e2e_bench: the floor's log has %zu pairs\n", g_floor->size());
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
