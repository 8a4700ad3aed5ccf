// Loading the memory statistics' record list ("RecordList.dat"), which the
// plugin's constructor does on the host's main thread: a list of two
// records (the floor: what a run normally finds) beside a damaged list of
// the same 4 MiB cap that is nothing but nested arrays, which the loader
// must refuse without spending the main thread on it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "Platform/system/file.h"
#include "monitor/memory/TVKZarnMemoryRecordManager.h"

namespace {

constexpr char kUuid[] = "0123456789abcdef0123456789abcdef";

std::string TwoRecords() {
  std::string list = "[";
  for (int i = 0; i < 2; ++i) {
    if (i > 0) list += ",";
    list += std::string("{\"_launchTime\":") + std::to_string(1765590000 + i) +
            ",\"_userScene\":\"feed\",\"_systemVersion\":\"6.1.0\",\"_appUUID\":\"" + kUuid +
            "\",\"_dataFolderTime\":0}";
  }
  return list + "]";
}

// Just under the loader's 4 MiB cap: half opening, half closing brackets.
std::string NestedArrays() {
  const size_t depth = (4u << 20) / 2 - 1;
  return std::string(depth, '[') + std::string(depth, ']');
}

void Load(benchmark::State& state, const std::string& list) {
  char folder[] = "/tmp/tarvo-record-list-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  if (!plat::file::WriteFileAtomically(std::string(folder) + "/RecordList.dat", list, 0600).ok()) {
    state.SkipWithError("cannot write the list");
    return;
  }
  size_t records = 0;
  for (auto _ : state) {
    TVKZarnMemoryRecordManager manager(folder, kUuid);
    records = manager.recordList().size();
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["list_bytes"] = static_cast<double>(list.size());
  (void)plat::file::RemoveAll(folder);  // best effort: a temporary folder
}

void BM_RecordListTwoRecords(benchmark::State& state) { Load(state, TwoRecords()); }
void BM_RecordListNestedArrays(benchmark::State& state) { Load(state, NestedArrays()); }

BENCHMARK(BM_RecordListTwoRecords)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordListNestedArrays)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
