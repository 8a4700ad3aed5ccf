// Crash reporter costs:
//  * BM_CrashReportWrite: a forked child with 16 threads installs the
//    reporter and crashes (SIGSEGV); the time from just before the fault to
//    the report's rename into the store (seen through inotify) is the
//    iteration's time. Target: at most 10 ms.
//  * BM_ThreadCreateJoin/0 and /1: creating and joining a thread without and
//    with the reporter's alternate-stack wrapper, in one run.
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Platform/crash/crash_reporter.h"
#include "Platform/crash/thread_stacks.h"
#include "Platform/system/file.h"

namespace {

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

constexpr int kThreads = 16;

[[noreturn]] void CrashingChild(const std::string& store, int report_fd) {
  auto& reporter = plat::crash::CrashReporter::Shared();
  reporter.SetStoreFolder(store);
  reporter.SetBundleName("bench");
  if (!reporter.Install()) _exit(3);
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads - 1; ++i) {
    threads.emplace_back([&] {
      running.fetch_add(1);
      while (!stop.load()) usleep(1000);
    });
  }
  while (running.load() < kThreads - 1) usleep(100);
  const int64_t start = MonotonicNanos();
  if (write(report_fd, &start, sizeof(start)) != sizeof(start)) _exit(4);
  *static_cast<volatile int*>(nullptr) = 1;
  _exit(5);
}

void BM_CrashReportWrite(benchmark::State& state) {
  char tmpl[] = "/tmp/tarvo-crash-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string store = std::string(tmpl) + "/store";
  if (!plat::file::CreateFolders(store, 0700).ok()) {
    state.SkipWithError("store folder");
    return;
  }
  int failures = 0;
  for (auto _ : state) {
    const int watch_fd = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch_fd, store.c_str(), IN_MOVED_TO);
    int fds[2];
    if (pipe(fds) != 0) break;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      CrashingChild(store, fds[1]);
    }
    close(fds[1]);
    int64_t start = 0;
    const bool got_start = read(fds[0], &start, sizeof(start)) == sizeof(start);
    close(fds[0]);
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = got_start ? read(watch_fd, buffer, sizeof(buffer)) : -1;
    const int64_t renamed = MonotonicNanos();
    close(watch_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n <= 0 || !WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) {
      ++failures;
      state.SetIterationTime(0);
      continue;
    }
    state.SetIterationTime(static_cast<double>(renamed - start) / 1e9);
    (void)plat::file::RemoveAll(store);
    (void)plat::file::CreateFolders(store, 0700);
  }
  state.counters["threads"] = kThreads;
  state.counters["failures"] = failures;
  (void)plat::file::RemoveAll(tmpl);
}
BENCHMARK(BM_CrashReportWrite)->UseManualTime()->Unit(benchmark::kMillisecond);

// Argument 0: no wrapper (as before install); 1: the wrapper on.
void BM_ThreadCreateJoin(benchmark::State& state) {
  plat::crash::EnableThreadHook(state.range(0) != 0 ? 64 * 1024 : 0);
  for (auto _ : state) {
    std::thread t([] { benchmark::ClobberMemory(); });
    t.join();
  }
  plat::crash::EnableThreadHook(0);
}
BENCHMARK(BM_ThreadCreateJoin)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
