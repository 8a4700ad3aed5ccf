// The summary report over the allocation databases of a killed run, which
// the next run builds at its start: a record file of 64 MiB in which the
// run wrote only some pages (chunks taken and barely filled, the rest never
// written) beside the floor, the same records packed at the start of a
// file of just those pages.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>

#include <string>

#include "Platform/system/file.h"
#include "Platform/system/mapped_file.h"
#include "monitor/memory/splay_map.h"
#include "monitor/memory/summary_report.h"
#include "tests/support/temp_folder.h"

namespace {

namespace raw = plat::file::raw;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kRecordsPerChunk = 1000;
constexpr int kChunks = 64;

// Writes into `folder` "allocation_events_val220.dat": 1,000 live records
// at the start of each of 64 chunks of 1 MiB (`sparse`), or all 64,000 of
// them back to back (the floor). Whether it was written.
bool MakeRun(const std::string& folder, bool sparse) {
  if (folder.empty()) return false;
  const std::string path = folder + "/allocation_events_val220.dat";
  const int fd = raw::Open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string chunk(kRecordsPerChunk * sizeof(tvk_zarn_allocation_event), '\0');
  for (int i = 0; i < kRecordsPerChunk; ++i) {
    const tvk_zarn_allocation_event record{0, 48, 0, 1};  // a live heap block
    memcpy(&chunk[i * sizeof(record)], &record, sizeof(record));
  }
  bool ok = true;
  for (int c = 0; c < kChunks && ok; ++c) {
    const uint64_t at = sparse ? c * kMiB : c * chunk.size();
    ok = raw::WriteAllAt(fd, chunk.data(), chunk.size(), at) == 0;
  }
  if (ok && sparse) ok = raw::Truncate(fd, kChunks * kMiB) == 0;
  raw::Close(fd);
  return ok;
}

void Report(benchmark::State& state, bool sparse) {
  const tarvo_test::TempFolder run("tarvo-summary-report-bench");
  const std::string& folder = run.path;
  if (!MakeRun(folder, sparse)) {
    state.SkipWithError("cannot write the run's files");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    tvk_zarn_summary_report report = generate_summary_report(folder.c_str(), {});
    bytes = report != nullptr ? report->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
}

void BM_SummaryReportSparseRecordFile(benchmark::State& state) { Report(state, true); }
void BM_SummaryReportPackedRecordFile(benchmark::State& state) { Report(state, false); }

BENCHMARK(BM_SummaryReportSparseRecordFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SummaryReportPackedRecordFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
