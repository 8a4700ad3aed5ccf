// Overhead of the allocation logger on a malloc/free workload, beside
// heaptrack's on the same workload, in one run, with 1 and 4 threads.
//
// Every measurement is a child process running one of two workloads; each
// thread makes `ops` allocations, keeps a ring of 64 live blocks and frees
// the one a new block replaces:
//   shallow - 16..256 bytes through three call levels;
//   deep    - mixed sizes (7 in 10 of 16..256 bytes, 1 in 4 of 256 B..4 KiB,
//             1 in 20 of 4..16 KiB; larger ones would make the plain run
//             mostly the C library growing and trimming its heap) from
//             stacks of 12 to 27 frames (the
//             allocation's caller counts as the first frame; each depth is
//             its own chain of functions, so stacks differ as a host's do).
// Each workload runs as
//   plain     - no hook library, nothing logging;
//   engine    - libtarvo_alloc_hook.so preloaded, the engine enabled with
//               call stacks (dump_call_stacks = 1);
//   heaptrack - the same program under heaptrack with its defaults:
//               `heaptrack -o <temporary folder>/trace <this program>` with
//               the plain run's environment (skipped, with a line, when
//               /usr/bin/heaptrack is not installed).
// The child times only the workload (threads started to threads joined),
// so start-up costs of either tool are left out. Counters: ns_per_op (per
// thread operation, wall time / ops per thread), cpu_ns_per_op (one
// workload thread's own CPU time per operation, averaged over the threads),
// slowdown (this mode's wall time over the plain one of the same workload
// and thread count, measured earlier in the same run) and, on heaptrack
// rows, engine_share_wall / engine_share_cpu: the time the engine adds to
// the plain run over the time heaptrack adds (wall; one thread's CPU).
//
// CI runs every bench once with --benchmark_min_time=0.05: the default is a
// short workload (20000 ops per thread) without the heaptrack half (its
// start-up alone takes seconds). For figures: --ops=400000, which adds the
// heaptrack half when heaptrack is installed.
//
// buffer_waits counts how often an allocating thread found no free event
// buffer and waited for the writer: the engine never drops an event.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/system/file.h"
#include "monitor/memory/tvk_zarn_memory_logging.h"

extern char** environ;

namespace {

long g_ops = 20000;
// Earlier rows of the same run, by workload, thread count and mode: wall
// and one thread's CPU nanoseconds per operation.
struct PerOp {
  double wall = 0;
  double cpu = 0;
};
std::map<std::string, PerOp> g_rows;
std::string RowKey(const std::string& workload, int threads, const std::string& mode) {
  return workload + "/" + std::to_string(threads) + "/" + mode;
}

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

__attribute__((noinline)) void* Level3(size_t size) {
  void* block = malloc(size);
  benchmark::DoNotOptimize(block);
  return block;
}
__attribute__((noinline)) void* Level2(size_t size) { return Level3(size); }
__attribute__((noinline)) void* Level1(size_t size) { return Level2(size); }

// Chain<N> allocates through N + 1 functions of its own (Chain<N> down to
// Chain<0>); keeping the block after each call stops a tail call from
// dropping a frame.
template <int N>
__attribute__((noinline)) void* Chain(size_t size) {
  void* block = Chain<N - 1>(size);
  benchmark::DoNotOptimize(block);
  return block;
}
template <>
__attribute__((noinline)) void* Chain<0>(size_t size) {
  void* block = malloc(size);
  benchmark::DoNotOptimize(block);
  return block;
}

using ChainFn = void* (*)(size_t);
constexpr int kChains = 28;
template <size_t... N>
constexpr std::array<ChainFn, sizeof...(N)> MakeChains(std::index_sequence<N...>) {
  return {&Chain<static_cast<int>(N)>...};
}
constexpr std::array<ChainFn, kChains> kChainTable = MakeChains(std::make_index_sequence<kChains>());

// The frames above a chain called by the caller: the caller and what
// started its thread.
__attribute__((noinline)) int FramesAboveChain() {
  void* frames[64];
  return backtrace(frames, 64) - 1;  // without this function
}

size_t MixedSize(unsigned hash) {
  const unsigned kind = hash % 20;
  if (kind < 14) return 16 + (hash >> 5) % 241;
  if (kind < 19) return 256 + (hash >> 5) % 3841;
  return 4096 + (hash >> 5) % 12289;
}

int64_t ThreadCpuNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void Worker(bool deep, long ops, unsigned seed, int64_t* cpu_nanos) {
  // Chain<N> under the worker makes a stack of N + 1 + above frames (the
  // chain's functions, then the worker and what started its thread):
  // depths 12..27.
  const int above = deep ? FramesAboveChain() : 0;
  const int first_chain = std::clamp(12 - 1 - above, 0, kChains - 1);
  const int last_chain = std::clamp(27 - 1 - above, first_chain, kChains - 1);
  const unsigned chains = static_cast<unsigned>(last_chain - first_chain + 1);
  const int64_t cpu_start = ThreadCpuNanos();
  void* ring[64] = {};
  for (long i = 0; i < ops; ++i) {
    const unsigned hash = static_cast<unsigned>(i) * 2654435761u + seed;
    const int slot = static_cast<int>(i & 63);
    free(ring[slot]);
    if (deep) {
      ring[slot] = kChainTable[first_chain + (hash >> 11) % chains](MixedSize(hash));
    } else {
      ring[slot] = Level1(16 + hash % 241);
    }
  }
  for (void* block : ring) free(block);
  *cpu_nanos = ThreadCpuNanos() - cpu_start;
}

// The child: runs the workload and writes "<nanoseconds>" to the file
// named by ALLOC_BENCH_RESULT.
int RunWorkloadChild() {
  const int threads = atoi(getenv("ALLOC_BENCH_THREADS"));
  const long ops = atol(getenv("ALLOC_BENCH_OPS"));
  const bool deep = strcmp(getenv("ALLOC_BENCH_WORKLOAD"), "deep") == 0;
  const char* engine = getenv("ALLOC_BENCH_ENGINE");
  std::string root;
  uint64_t waits = 0;
  if (engine != nullptr && strcmp(engine, "1") == 0) {
    char pattern[] = "/tmp/alloc_bench_XXXXXX";
    root = mkdtemp(pattern);
    const std::string data = root + "/data";
    mkdir(data.c_str(), 0700);
    dump_call_stacks = 1;
    const int code = enable_memory_logging(root.c_str(), data.c_str());
    if (code != 0) {
      fprintf(stderr, "enable_memory_logging answered %d\n", code);
      return 2;
    }
  }
  const int64_t start = MonotonicNanos();
  std::vector<std::thread> workers;
  std::vector<int64_t> cpu(threads, 0);
  for (int t = 0; t < threads; ++t) workers.emplace_back(Worker, deep, ops, 7919u * (t + 1), &cpu[t]);
  for (auto& w : workers) w.join();
  const int64_t elapsed = MonotonicNanos() - start;
  int64_t cpu_total = 0;
  for (int64_t c : cpu) cpu_total += c;
  if (!root.empty()) {
    waits = memory_logging_counters().pool_waits;
    disable_memory_logging();
    while (!memory_logging_is_finished()) usleep(1000);
    (void)plat::file::RemoveAll(root);
  }
  std::ofstream(getenv("ALLOC_BENCH_RESULT")) << elapsed << " " << waits << " " << cpu_total / threads;
  return 0;
}

std::string SelfPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  return self;
}

std::string FindHeaptrack() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/heaptrack";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Runs one child; answers the workload's nanoseconds, or -1, and how often
// an allocating thread waited for a free event buffer.
int64_t RunChild(const std::string& workload, const std::string& mode, int threads, uint64_t* waits,
                 int64_t* cpu_nanos) {
  char pattern[] = "/tmp/alloc_bench_run_XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string result = dir + "/result";
  std::vector<std::string> env = {"ALLOC_BENCH_ROLE=workload", "ALLOC_BENCH_THREADS=" + std::to_string(threads),
                                  "ALLOC_BENCH_OPS=" + std::to_string(g_ops), "ALLOC_BENCH_RESULT=" + result,
                                  "ALLOC_BENCH_WORKLOAD=" + workload};
  std::vector<std::string> args;
  const std::string self = SelfPath();
  if (mode == "engine") {
    env.push_back("ALLOC_BENCH_ENGINE=1");
    env.push_back(std::string("LD_PRELOAD=") + TARVO_ALLOC_HOOK_PATH);
    args = {self};
  } else if (mode == "heaptrack") {
    args = {FindHeaptrack(), "-o", dir + "/trace", self};
  } else {
    args = {self};
  }
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = 0;
  int64_t nanos = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(result);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0 && (in >> nanos >> *waits >> *cpu_nanos))) nanos = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  (void)plat::file::RemoveAll(dir);
  return nanos;
}

void BM_AllocWorkload(benchmark::State& state, const std::string& workload, const std::string& mode) {
  const int threads = static_cast<int>(state.range(0));
  double ns_per_op = 0;
  uint64_t waits = 0;
  int64_t cpu_nanos = 0;
  for (auto _ : state) {
    const int64_t nanos = RunChild(workload, mode, threads, &waits, &cpu_nanos);
    if (nanos < 0) {
      state.SkipWithError(("the " + mode + " child failed").c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(nanos) / 1e9);
    ns_per_op = static_cast<double>(nanos) / static_cast<double>(g_ops);
  }
  const double cpu_ns_per_op = static_cast<double>(cpu_nanos) / static_cast<double>(g_ops);
  state.counters["ns_per_op"] = ns_per_op;
  // CPU time of one workload thread per operation: what the thread itself
  // spent, apart from waiting for a core on a busy machine.
  state.counters["cpu_ns_per_op"] = cpu_ns_per_op;
  // The engine never drops an event: a thread that finds no free buffer
  // waits for the writer. This counts those waits.
  if (mode == "engine") state.counters["buffer_waits"] = static_cast<double>(waits);
  g_rows[RowKey(workload, threads, mode)] = {ns_per_op, cpu_ns_per_op};
  const auto plain = g_rows.find(RowKey(workload, threads, "plain"));
  if (mode == "plain" || plain == g_rows.end() || plain->second.wall <= 0) return;
  state.counters["slowdown"] = ns_per_op / plain->second.wall;
  // On the heaptrack row: the engine's added time over heaptrack's (wall
  // and CPU), from the rows of the same workload and thread count.
  const auto engine = g_rows.find(RowKey(workload, threads, "engine"));
  if (mode == "heaptrack" && engine != g_rows.end()) {
    const double heaptrack_wall = ns_per_op - plain->second.wall;
    const double heaptrack_cpu = cpu_ns_per_op - plain->second.cpu;
    if (heaptrack_wall > 0) state.counters["engine_share_wall"] = (engine->second.wall - plain->second.wall) / heaptrack_wall;
    if (heaptrack_cpu > 0) state.counters["engine_share_cpu"] = (engine->second.cpu - plain->second.cpu) / heaptrack_cpu;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* role = getenv("ALLOC_BENCH_ROLE");
  if (role != nullptr && strcmp(role, "workload") == 0) return RunWorkloadChild();
  benchmark::Initialize(&argc, argv);
  bool long_run = false;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--ops=", 6) == 0) {
      g_ops = atol(argv[i] + 6);
      long_run = true;
    }
  }
  bool have_heaptrack = !FindHeaptrack().empty();
  if (!have_heaptrack) {
    fprintf(stderr, "heaptrack is not installed: its half of the comparison is skipped\n");
  } else if (!long_run) {
    fprintf(stderr, "short run: the heaptrack half runs only with --ops=N\n");
    have_heaptrack = false;
  }
  for (const std::string workload : {"shallow", "deep"}) {
    for (int threads : {1, 4}) {
      std::vector<std::string> modes = {"plain", "engine"};
      if (have_heaptrack) modes.push_back("heaptrack");
      for (const std::string& mode : modes) {
        benchmark::RegisterBenchmark(("BM_AllocWorkload/" + workload + "/" + mode).c_str(), BM_AllocWorkload,
                                     workload, mode)
            ->Arg(threads)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
