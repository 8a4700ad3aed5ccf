// The lag monitor's own cost: CPU used by the process while the main thread
// is idle and the monitor runs, against the same idle window without the
// monitor (the floor). The counter "cpu_pct_of_core" is process CPU time /
// wall time x 100.
//
// The window is 1 s by default (CI runs every *_bench once); pass
// --lag_idle_seconds=60 for the one-minute measurement.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "monitor/lag/TVKZarnBlockMonitorMgr.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"
#include "tests/support/temp_folder.h"

namespace {

double g_idle_seconds = 1.0;

double ProcessCpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Idles the calling (main) thread for the window; answers CPU percent of one core.
double IdleWindow() {
  const double cpu_before = ProcessCpuSeconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(g_idle_seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  return (ProcessCpuSeconds() - cpu_before) * 100.0 / wall;
}

void Run(benchmark::State& state, bool monitor, bool sampling) {
  TVKZarnBlockMonitorMgr& mgr = TVKZarnBlockMonitorMgr::shareInstance();
  if (monitor) {
    auto config = TVKZarnBlockMonitorConfiguration::defaultConfig();
    config->bMainThreadHandle = sampling;
    mgr.resetConfiguration(config);
    mgr.setFirstSleepSecondsForTesting(0);  // measure the steady state, not the first 5 s
    mgr.start();
    // Thread start and the first check (which loads the counter file) are
    // start-up costs, not the idle cost.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  double percent = 0;
  for (auto _ : state) percent = IdleWindow();
  if (monitor) mgr.stop();
  state.counters["cpu_pct_of_core"] = percent;
  state.counters["window_s"] = g_idle_seconds;
}

void BM_IdleFloor(benchmark::State& state) { Run(state, false, false); }
void BM_LagMonitorIdle(benchmark::State& state) { Run(state, true, false); }
void BM_LagMonitorIdleMainThreadSampling(benchmark::State& state) { Run(state, true, true); }

BENCHMARK(BM_IdleFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LagMonitorIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LagMonitorIdleMainThreadSampling)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--lag_idle_seconds=", 19) == 0) g_idle_seconds = std::atof(argv[i] + 19);
  }
  // Dumps and the counter file go to a scratch folder, not the user's caches.
  // Static, so that it is removed after the monitor's exit handler, which
  // may still write there.
  static const tarvo_test::TempFolder scratch("lag-monitor-bench");
  TVKZarnPathUtil::setVexilCacheRootPath(scratch.path);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
