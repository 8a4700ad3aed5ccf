// Crash reporter costs, each iteration a forked child that crashes for real
// (SIGSEGV through a null pointer):
//  * BM_FaultToReport/<threads>/<reporter>: the child has <threads> threads
//    (the crashing one included), installs the reporter and faults; the
//    time from just before the fault to the report's rename into the store
//    (seen through inotify) is the iteration's time. Target: at most 10 ms
//    with 16 threads. Reporter 0 is the floor: a handler that writes,
//    syncs and renames a one-line file and nothing else.
//  * BM_CrashToExit/<threads>/<frames>/<reporter>: the time from just
//    before the fault until the parent's waitpid() returns, with every
//    other thread <frames> calls deep in a wait. Reporter 0 is the floor:
//    the same child without any handler, killed by the kernel at once.
//  * BM_ThreadCreateJoin/0 and /1: creating and joining a thread with the C
//    library's pthread_create (the floor) and through the thread-start
//    trampoline that gives new threads their alternate signal stack, in one
//    run.
// TARVO_CRASH_SAMPLES (default 30) sets the crashes per case of
// BM_FaultToReport, half of it those of BM_CrashToExit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_env.h"
#include "Platform/crash/crash_reporter.h"
#include "Platform/crash/thread_stacks.h"
#include "Platform/system/file.h"
#include "Platform/threads/thread_route.h"
#include "tests/support/temp_folder.h"

namespace {

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The floor's handler: the least any on-disk report costs (open, write,
// fsync, rename), then the default action.
char g_floor_temporary[512];
char g_floor_final[512];
void FloorHandler(int sig) {
  const int fd = open(g_floor_temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    static const char kLine[] = "{\"crash\":{}}\n";
    if (write(fd, kLine, sizeof(kLine) - 1) > 0) fsync(fd);
    close(fd);
    rename(g_floor_temporary, g_floor_final);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

volatile int g_depth_sink = 0;
volatile bool g_wait = true;  // never cleared: the process crashes first
// Calls itself `depth` times, then waits.
__attribute__((noinline)) void WaitDeep(int depth, std::atomic<int>* running) {
  if (depth > 0) {
    WaitDeep(depth - 1, running);
    g_depth_sink = g_depth_sink + 1;  // keeps the call from being a tail call
    return;
  }
  running->fetch_add(1);
  while (g_wait) pause();
}

enum class Handler { kNone, kFloor, kReporter };

// The child: `threads` threads in all, the others `frames` calls deep,
// then a fault. Writes the time just before the fault into `report_fd`.
[[noreturn]] void CrashingChild(const std::string& store, int report_fd, int threads, int frames, Handler handler) {
  if (handler == Handler::kReporter) {
    auto& reporter = plat::crash::CrashReporter::Shared();
    reporter.SetStoreFolder(store);
    reporter.SetBundleName("bench");
    if (!reporter.Install()) _exit(3);
  } else if (handler == Handler::kFloor) {
    std::snprintf(g_floor_temporary, sizeof(g_floor_temporary), "%s/floor.json.tmp", store.c_str());
    std::snprintf(g_floor_final, sizeof(g_floor_final), "%s/floor.json", store.c_str());
    signal(SIGSEGV, &FloorHandler);
  }
  std::atomic<int> running{0};
  for (int i = 0; i < threads - 1; ++i) std::thread([&] { WaitDeep(frames, &running); }).detach();
  while (running.load() < threads - 1) usleep(100);
  const int64_t start = MonotonicNanos();
  if (write(report_fd, &start, sizeof(start)) != sizeof(start)) _exit(4);
  *static_cast<volatile int*>(nullptr) = 1;
  _exit(5);
}

// Per-iteration times, for the median and the slowest beside the mean.
struct Times {
  std::vector<double> ms;
  void Add(int64_t nanos) { ms.push_back(static_cast<double>(nanos) / 1e6); }
  void Report(benchmark::State& state) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
  }
};

struct Store {
  std::string root;
  std::string store;
  bool Make() {
    root = tarvo_test::MakeTempFolder("tarvo-crash-bench");
    if (root.empty()) return false;
    store = root + "/store";
    return plat::file::CreateFolders(store, 0700).ok();
  }
  void Empty() {
    (void)plat::file::RemoveAll(store);  // a failure shows as a failed next iteration
    (void)plat::file::CreateFolders(store, 0700);
  }
  ~Store() {
    if (!root.empty()) (void)plat::file::RemoveAll(root);
  }
};

// Runs one crashing child. `report_seen` gets the nanoseconds from the
// fault to the first rename into the store (with `watch`), `exited` those
// until waitpid() returned. False when the child did not die of SIGSEGV
// or no report appeared.
bool RunCrash(const Store& store, int threads, int frames, Handler handler, bool watch, int64_t* report_seen,
              int64_t* exited) {
  int watch_fd = -1;
  if (watch) {
    watch_fd = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch_fd, store.store.c_str(), IN_MOVED_TO);
  }
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    CrashingChild(store.store, fds[1], threads, frames, handler);
  }
  close(fds[1]);
  int64_t start = 0;
  const bool got_start = read(fds[0], &start, sizeof(start)) == sizeof(start);
  close(fds[0]);
  bool renamed = !watch;
  if (watch) {
    alignas(inotify_event) char buffer[4096];
    renamed = got_start && read(watch_fd, buffer, sizeof(buffer)) > 0;
    *report_seen = MonotonicNanos() - start;
    close(watch_fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *exited = MonotonicNanos() - start;
  return got_start && renamed && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

// The iterations of one benchmark: a crashing child each, timed until the
// report appeared (`until_exit` false) or until the child was gone.
void RunCrashes(benchmark::State& state, int threads, int frames, Handler handler, bool until_exit) {
  Store store;
  if (!store.Make()) {
    state.SkipWithError("store folder");
    return;
  }
  const bool watch = handler != Handler::kNone;
  int failures = 0;
  Times times;
  for (auto _ : state) {
    int64_t seen = 0, exited = 0;
    if (!RunCrash(store, threads, frames, handler, watch, &seen, &exited)) {
      ++failures;
      state.SetIterationTime(0);
      continue;
    }
    const int64_t measured = until_exit ? exited : seen;
    state.SetIterationTime(static_cast<double>(measured) / 1e9);
    times.Add(measured);
    store.Empty();
  }
  times.Report(state);
  state.counters["threads"] = threads;
  state.counters["frames"] = frames;
  state.counters["failures"] = failures;
}

// Arguments: threads, reporter (0: the floor's handler, 1: the reporter).
void BM_FaultToReport(benchmark::State& state) {
  RunCrashes(state, static_cast<int>(state.range(0)), 0, state.range(1) != 0 ? Handler::kReporter : Handler::kFloor,
             false);
}
BENCHMARK(BM_FaultToReport)
    ->ArgNames({"threads", "reporter"})
    ->ArgsProduct({{1, 16, 200}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tarvo_bench::EnvInt("TARVO_CRASH_SAMPLES", 30));

// Arguments: threads, frames of the waiting threads, reporter (0: none).
void BM_CrashToExit(benchmark::State& state) {
  RunCrashes(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
             state.range(2) != 0 ? Handler::kReporter : Handler::kNone, true);
}
BENCHMARK(BM_CrashToExit)
    ->ArgNames({"threads", "frames", "reporter"})
    ->Args({200, 0, 0})
    ->Args({200, 0, 1})
    ->Args({300, 300, 0})
    ->Args({300, 300, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(std::max(1, tarvo_bench::EnvInt("TARVO_CRASH_SAMPLES", 30) / 2));

void* Touch(void*) {
  benchmark::ClobberMemory();
  return nullptr;
}

// Argument 0: the C library's pthread_create; 1: pthread_create as a host
// calls it once the reporter is installed (routed through the trampoline,
// which maps and unmaps the thread's alternate stack).
void BM_ThreadCreateJoin(benchmark::State& state) {
  plat::crash::GiveNewThreadsAlternateStacks(64 * 1024);
  const plat::threads::ThreadCreateFn create =
      state.range(0) != 0 ? &pthread_create : plat::threads::UnroutedThreadCreate();
  for (auto _ : state) {
    pthread_t thread;
    if (create(&thread, nullptr, &Touch, nullptr) != 0) {
      state.SkipWithError("pthread_create failed");
      break;
    }
    pthread_join(thread, nullptr);
  }
}
BENCHMARK(BM_ThreadCreateJoin)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
