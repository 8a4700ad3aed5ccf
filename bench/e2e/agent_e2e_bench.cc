// Custom events through the whole agent (facade, capture service, event
// hub, upload bridge, upload client, URL layer over TLS) to the real local
// collector: events per second, and where the CPU goes per event.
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

HostCost RecordEvents(int64_t count) {
  const plat::Value no_info;
  const std::string name("bench event");
  const std::string type("bench");
  t_allocs = 0;
  t_counting = true;
  const uint64_t faults0 = ThreadPageFaults();
  const double cpu0 = ThreadCpuSeconds();
  for (int64_t i = 0; i < count; ++i) {
    TarvoRUMSDK::setCustomEvent(name, type, std::nullopt, std::nullopt, static_cast<double>(i), no_info);
  }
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
  HostThreads(int count, int64_t per_thread) : per_thread_(per_thread), costs_(static_cast<size_t>(count)) {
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
      HostCost cost = RecordEvents(per_thread_);
      std::lock_guard<std::mutex> lock(mu_);
      costs_[index] = cost;
      if (++done_ == threads_.size()) cv_.notify_all();
    }
  }
  const int64_t per_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t round_ = 0;
  size_t done_ = 0;
  bool stop_ = false;
  std::vector<HostCost> costs_;
  std::vector<std::thread> threads_;
};

// Arguments: events per host thread, host threads. With one thread the
// events are recorded on the main thread, as a host's main thread would.
void BM_CustomEventsThroughAgentToCollector(benchmark::State& state) {
  const int64_t per_thread = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  const int64_t batch = per_thread * threads;
  double host_cpu = 0, agent_cpu = 0, wall = 0;
  uint64_t allocs = 0, page_faults = 0, dropped = 0;
  int64_t events = 0;
  std::optional<HostThreads> hosts;
  if (threads > 1) hosts.emplace(threads, per_thread);
  for (auto _ : state) {
    const uint64_t logs0 = g_shared->logs.load();
    const uint64_t dropped0 = DroppedSoFar();
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = ProcessCpuSeconds();
    std::vector<HostCost> costs(static_cast<size_t>(threads));
    if (threads == 1) {
      costs[0] = RecordEvents(per_thread);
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
    ->ArgNames({"events", "threads"})
    ->Args({4096, 1})
    ->Args({1024, 8})
    ->Args({1024, 4})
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
