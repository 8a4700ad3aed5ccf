// What a host pays to start the agent, and what the started agent keeps in
// memory while the host idles. Every sample is a fresh process (this program
// run again with --child), so nothing a previous start loaded, mapped or
// cached in memory carries over.
//
// Each child points the agent's folders at a private root, reaches the real
// local collector (run by the parent over HTTPS), and then:
//   start/cold     calls TarvoRUMSDK::start with empty data folders (the
//                  first run on a machine);
//   start/cached   the same with the folders a previous run left behind (a
//                  cached configuration, a device id, sessions);
//   idle/floor     never starts the agent, runs its main run loop idle;
//   idle/cold, idle/cached   starts as above, then idles the same time.
// Every idle host says it became active (after start), as hosts do: the
// agent then records the launch and its session, and the idle time is long
// enough for their upload (a group is sent at the latest 3 s after its
// first log).
// Reported per sample (median over the samples, manual time = start's wall):
//   start_wall_us  wall time of the start call on the host thread;
//   start_cpu_us   CPU of the host thread in the start call
//                  (CLOCK_THREAD_CPUTIME_ID);
//   start_waits    voluntary context switches of the host thread in the
//                  call (it blocked: a disk sync, a lock, a thread's start);
//   start_faults   page faults of the host thread in the call (minor and
//                  major: code and data touched the first time);
//   peak_rss_mb    the process's peak resident set (VmHWM) after the idle
//                  time: for idle/floor the host alone;
//   rss_mb         its resident set (VmRSS) then.
// Wall and CPU depend on the machine's load; waits and faults much less
// (instruction counts: run a child under callgrind, see the end of main).
// TARVO_START_SAMPLES (default 9) sets the samples per case and
// TARVO_START_IDLE_MS (default 5000) the idle time. With TARVO_START_SMAPS
// set to a folder, each child leaves its memory map with the resident size
// of each mapping there (smaps.<floor|agent>.<pid>) at the end of its idle
// time, for a comparison by mapping.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_env.h"
#include "tarvo/TarvoRUMSDK.h"
#include "tarvo/application.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

int64_t Nanos(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// A "Vm...:" line of /proc/self/status, in KiB (-1 when missing).
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return -1;
}

// ---- Child ----
// argv: --child <start 0|1> <root> <ca file> <port> <idle ms>
// Prints "wall_ns cpu_ns waits faults peak_rss_kb rss_kb" on stdout.
int RunChild(char** argv) {
  const bool start = std::strcmp(argv[2], "1") == 0;
  const std::string root = argv[3];
  tarvo_e2e::UsePrivateFolders(root);
  if (!tarvo_e2e::ReachCollector(argv[4], std::atoi(argv[5]))) return 2;
  const int idle_ms = std::atoi(argv[6]);
  int64_t wall = 0, cpu = 0;
  long waits = 0, faults = 0;
  if (start) {
    rusage u0{}, u1{};
    getrusage(RUSAGE_THREAD, &u0);
    const int64_t w0 = Nanos(CLOCK_MONOTONIC), c0 = Nanos(CLOCK_THREAD_CPUTIME_ID);
    const bool ok = TarvoRUMSDK::start(std::string(tarvo_e2e::kCollectorHost), std::string("bench-ws"),
                                       std::string("bench-svc"));
    cpu = Nanos(CLOCK_THREAD_CPUTIME_ID) - c0;
    wall = Nanos(CLOCK_MONOTONIC) - w0;
    getrusage(RUSAGE_THREAD, &u1);
    waits = u1.ru_nvcsw - u0.ru_nvcsw;
    faults = (u1.ru_minflt - u0.ru_minflt) + (u1.ru_majflt - u0.ru_majflt);
    if (!ok) return 3;
  }
  // As a host does once its window is up (the floor host too).
  tarvo::Application::DidBecomeActive();
  tarvo_e2e::PumpMainUntil([] { return false; }, idle_ms / 1000.0);
  const long peak_kb = StatusKb("VmHWM:"), rss_kb = StatusKb("VmRSS:");
  if (const char* folder = std::getenv("TARVO_START_SMAPS"); folder && *folder) {
    std::ifstream in("/proc/self/smaps");
    std::ofstream out(std::string(folder) + "/smaps." + (start ? "agent." : "floor.") + std::to_string(getpid()));
    out << in.rdbuf();
  }
  std::printf("%lld %lld %ld %ld %ld %ld\n", static_cast<long long>(wall), static_cast<long long>(cpu), waits, faults,
              peak_kb, rss_kb);
  std::fflush(stdout);
  _exit(0);
}

// ---- Parent ----
tarvo_e2e::AgentHarness* g_harness = nullptr;
std::string g_self;
std::string g_cached_template;  // a root left behind by a finished run

struct Sample {
  double wall_us = 0, cpu_us = 0, waits = 0, faults = 0, peak_rss_mb = 0, rss_mb = 0;
};

bool RunSample(bool start, const std::string& root, int idle_ms, Sample* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string ca = g_harness->collector().ca_file();
  const std::string port = std::to_string(g_harness->port());
  const std::string idle = std::to_string(idle_ms);
  std::vector<char*> args = {g_self.data(), const_cast<char*>("--child"), const_cast<char*>(start ? "1" : "0"),
                             const_cast<char*>(root.c_str()), const_cast<char*>(ca.c_str()),
                             const_cast<char*>(port.c_str()), const_cast<char*>(idle.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, g_self.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long long wall = 0, cpu = 0;
  long waits = 0, faults = 0, peak_rss = 0, rss = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%lld %lld %ld %ld %ld %ld", &wall, &cpu, &waits, &faults, &peak_rss, &rss) != 6)
    return false;
  out->wall_us = wall / 1e3;
  out->cpu_us = cpu / 1e3;
  out->waits = static_cast<double>(waits);
  out->faults = static_cast<double>(faults);
  out->peak_rss_mb = peak_rss / 1024.0;
  out->rss_mb = rss / 1024.0;
  return true;
}

// A fresh root: empty, or a copy of the cached template.
std::string FreshRoot(bool cached) {
  const std::string root = tarvo_test::MakeTempFolder("tarvo-start-bench");
  if (root.empty()) return root;
  if (cached) {
    std::error_code ec;
    fs::copy(g_cached_template, root, fs::copy_options::recursive, ec);
    if (ec) return std::string();
  }
  return root;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

enum Case { kFloor = 0, kCold = 1, kCached = 2 };

void RunCase(benchmark::State& state, Case c, int idle_ms) {
  std::vector<double> wall, cpu, waits, faults, peak_rss, rss;
  for (auto _ : state) {
    const std::string root = FreshRoot(c == kCached);
    Sample s;
    if (root.empty() || !RunSample(c != kFloor, root, idle_ms, &s)) {
      state.SkipWithError("a child did not start or report");
      break;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    state.SetIterationTime(s.wall_us / 1e6);
    wall.push_back(s.wall_us);
    cpu.push_back(s.cpu_us);
    waits.push_back(s.waits);
    faults.push_back(s.faults);
    peak_rss.push_back(s.peak_rss_mb);
    rss.push_back(s.rss_mb);
  }
  state.counters["start_wall_us"] = Median(wall);
  state.counters["start_cpu_us"] = Median(cpu);
  state.counters["start_waits"] = Median(waits);
  state.counters["start_faults"] = Median(faults);
  state.counters["peak_rss_mb"] = Median(peak_rss);
  state.counters["rss_mb"] = Median(rss);
}

void BM_Start(benchmark::State& state) { RunCase(state, static_cast<Case>(state.range(0)), 0); }
void BM_Idle(benchmark::State& state) {
  RunCase(state, static_cast<Case>(state.range(0)), tarvo_bench::EnvInt("TARVO_START_IDLE_MS", 5000));
}

void Register() {
  const int samples = tarvo_bench::EnvInt("TARVO_START_SAMPLES", 9);
  const int idle_samples = std::max(1, samples / 3);
  benchmark::RegisterBenchmark("start/cold", BM_Start)->Arg(kCold)->UseManualTime()->Iterations(samples)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("start/cached", BM_Start)->Arg(kCached)->UseManualTime()->Iterations(samples)
      ->Unit(benchmark::kMillisecond);
  for (Case c : {kFloor, kCold, kCached}) {
    const char* name = c == kFloor ? "idle/floor" : c == kCold ? "idle/cold" : "idle/cached";
    benchmark::RegisterBenchmark(name, BM_Idle)->Arg(c)->UseManualTime()->Iterations(idle_samples)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--child") == 0) return RunChild(argv);
  g_self = fs::read_symlink("/proc/self/exe").string();
  tarvo_e2e::AgentHarness harness;
  std::string error;
  if (!harness.SetUp({}, &error)) {
    std::fprintf(stderr, "agent_start_bench: %s\n", error.c_str());
    return 1;
  }
  g_harness = &harness;
  // The cached folders: one run that starts cold and idles until the agent
  // has pulled and cached its configuration.
  g_cached_template = FreshRoot(false);
  Sample first;
  if (g_cached_template.empty() || !RunSample(true, g_cached_template, 3000, &first)) {
    std::fprintf(stderr, "agent_start_bench: the priming run failed\n");
    return 1;
  }
  // Instructions of the host thread in start (the machine has no usable
  // hardware counters in every setting):
  //   valgrind --tool=callgrind --toggle-collect='TarvoRUMSDK::start*'
  //     agent_start_bench --child 1 <empty folder> <CA file> <port> 0
  // (one command line).
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_cached_template, ec);
  return 0;
}
