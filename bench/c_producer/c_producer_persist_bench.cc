// What a host thread pays per add with disk persistence on against off, in
// one run, on the same events: with it on, each add also encodes the log on
// its own and hands the bytes to the manager in the raw form, and answers
// only once its record is written to the ring file (one pwrite for every
// record appended meanwhile: group write); with `forceFlushDisk` (mode 2)
// also only once it is synced (one fdatasync for every add waiting
// meanwhile: group commit). The floor beside them is the one system call
// per add that the rule costs at least: a pwrite of one record of the same
// size into a file (and its fdatasync for mode 2). Counters: logs dropped
// (the ring or the producer's buffer full), bytes written to the ring, and
// the page faults the adding thread took per add (fresh memory touched on
// the caller's side). The threaded case: 4 threads adding at once, the
// time per add as each of them sees it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "c_producer/src/log_api.h"
#include "c_producer/src/log_persistent_manager.h"
#include "c_producer/src/log_producer_client.h"
#include "c_producer/src/log_producer_manager.h"

namespace {

// One exported event of the agent's usual shape: 30 key/value pairs, about
// 1.2 KB encoded; a few values change per add.
class Event {
 public:
  Event() {
    for (int k = 0; k < 30; ++k) {
      keys_.push_back("attribute.key." + std::to_string(k));
      values_.push_back(std::string(k == 29 ? 200 : 24, static_cast<char>('a' + k % 26)));
    }
    for (int k = 0; k < 30; ++k) {
      key_ptrs_.push_back(keys_[k].data());
      value_ptrs_.push_back(values_[k].data());
      key_lens_.push_back(static_cast<int32_t>(keys_[k].size()));
      value_lens_.push_back(static_cast<int32_t>(values_[k].size()));
    }
  }
  void Refresh(uint64_t i) {
    for (int k : {1, 2, 26}) {
      std::string &v = values_[k];
      for (size_t c = 0; c < 16; ++c) v[c] = "0123456789abcdef"[(i >> (c % 8 * 4)) & 15];
    }
  }
  char **keys() { return key_ptrs_.data(); }
  char **values() { return value_ptrs_.data(); }
  int32_t *key_lens() { return key_lens_.data(); }
  int32_t *value_lens() { return value_lens_.data(); }

 private:
  std::vector<std::string> keys_, values_;
  std::vector<char *> key_ptrs_, value_ptrs_;
  std::vector<int32_t> key_lens_, value_lens_;
};

// Minor page faults of the calling thread so far.
int64_t ThreadPageFaults() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return usage.ru_minflt;
}

int32_t NoOpPost(const char *, char **, int32_t, const void *, size_t, log_http_response *r) {
  r->errorMessage = static_cast<char *>(std::calloc(1, 1));
  r->requestID = static_cast<char *>(std::calloc(1, 1));
  return 200;
}

// One benchmark run's producer: the agent's kind of producer posting to
// NoOpPost, with persistence off (mode 0), on (1) or on with forceFlushDisk
// (2), its files in a fresh folder; destroyed and removed at the end.
class ProducerRun {
 public:
  explicit ProducerRun(int mode) {
    char tmpl[] = "/tmp/tarvo-persist-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    log_set_http_post_func(&NoOpPost);
    log_producer_config *config = create_log_producer_config();
    log_producer_config_set_endpoint(config, "https://collector.test/rum/mobile/upload");
    log_producer_config_set_isRum(config, "1");
    log_producer_config_set_send_thread_count(config, 1);
    if (mode > 0) {
      log_producer_config_set_persistent(config, 1);
      log_producer_config_set_persistent_file_path(config, (dir_ + "/logs").c_str());
      log_producer_config_set_persistent_max_file_count(config, 8);
      log_producer_config_set_persistent_max_file_size(config, 32 * 1024 * 1024);
      log_producer_config_set_persistent_max_log_count(config, 1 << 20);
      log_producer_config_set_persistent_force_flush(config, mode == 2 ? 1 : 0);
    }
    producer_ = create_log_producer(config, nullptr, nullptr);
  }
  ~ProducerRun() {
    if (producer_ != nullptr) destroy_log_producer(producer_);
    log_set_http_post_func(nullptr);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  ProducerRun(const ProducerRun &) = delete;
  ProducerRun &operator=(const ProducerRun &) = delete;
  // Null when the folder or the producer could not be made.
  log_producer_client *client() const { return producer_ ? get_log_producer_client(producer_) : nullptr; }

 private:
  std::string dir_;
  log_producer *producer_ = nullptr;
};

// Argument: 0 persistence off, 1 on, 2 on with forceFlushDisk (a sync
// before each add answers). Second argument: 0 adds at full speed without
// pause (the flusher and the sender fall behind); N > 0 adds batches of N
// logs and, outside the timing, lets the store's keeper and the producer's
// threads finish each batch before the next.
void BM_ClientAddPersistence(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  const int64_t batch = state.range(1);
  ProducerRun run(mode);
  log_producer_client *client = run.client();
  if (client == nullptr) {
    state.SkipWithError("no producer");
    return;
  }
  Event event;
  int64_t dropped = 0;
  uint64_t i = 0;
  const uint32_t now = LOG_GET_TIME();
  const int64_t faults_before = ThreadPageFaults();
  log_persistent_manager *store = log_producer_client_persistent_for_testing(client);
  log_producer_manager *manager = log_producer_client_manager_for_testing(client);
  const int64_t per_iteration = batch > 0 ? batch : 1;
  for (auto _ : state) {
    for (int64_t n = 0; n < per_iteration; ++n) {
      event.Refresh(i++);
      if (log_producer_client_add_log_with_len_time_int32(client, now, 30, event.keys(),
                                                          event.key_lens(), event.values(),
                                                          event.value_lens(), 0) != LOG_PRODUCER_OK) {
        ++dropped;
      }
    }
    if (batch > 0) {
      state.PauseTiming();
      if (store != nullptr) log_persistent_manager_sync_for_testing(store);
      while (manager->totalBufferSize.load() != 0) {
        log_producer_manager_wake_flusher_for_testing(manager);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * per_iteration);
  state.counters["faults_per_add"] = benchmark::Counter(
      static_cast<double>(ThreadPageFaults() - faults_before), benchmark::Counter::kAvgIterations);
  state.counters["dropped"] = static_cast<double>(dropped);
  if (store != nullptr) {
    plat::MutexLock lock(store->lock);
    state.counters["ring_bytes"] = static_cast<double>(store->checkpoint.now_file_offset);
  }
}
BENCHMARK(BM_ClientAddPersistence)->ArgsProduct({{0, 1, 2}, {0, 512}});

// Argument: 1 pwrite of a record per add, 2 also fdatasync.
void BM_RecordWriteFloor(benchmark::State &state) {
  char tmpl[] = "/tmp/tarvo-persist-floor-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string dir = tmpl;
  const int fd = open((dir + "/ring").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const std::string record(1232, 'r');  // one event's record, as above
  constexpr int64_t kFile = 32 * 1024 * 1024;
  int64_t offset = 0;
  for (auto _ : state) {
    if (pwrite(fd, record.data(), record.size(), offset % kFile) < 0) state.SkipWithError("pwrite");
    if (state.range(0) == 2 && fdatasync(fd) != 0) state.SkipWithError("fdatasync");
    offset += static_cast<int64_t>(record.size());
  }
  close(fd);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RecordWriteFloor)->Arg(1)->Arg(2);

// 4 threads adding at once; argument: mode as above (0, 1, 2). The time is
// the mean wall time of one add on one thread.
void BM_ClientAddPersistenceThreads(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  constexpr int kThreads = 4;
  const int per_thread = mode == 2 ? 200 : 5000;
  ProducerRun run(mode);
  log_producer_client *client = run.client();
  if (client == nullptr) {
    state.SkipWithError("no producer");
    return;
  }
  const uint32_t now = LOG_GET_TIME();
  std::atomic<int64_t> dropped{0};
  for (auto _ : state) {
    std::atomic<int64_t> thread_ns{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Event event;
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < per_thread; ++n) {
          event.Refresh(static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(n));
          if (log_producer_client_add_log_with_len_time_int32(client, now, 30, event.keys(),
                                                              event.key_lens(), event.values(),
                                                              event.value_lens(), 0) != LOG_PRODUCER_OK) {
            dropped.fetch_add(1);
          }
        }
        thread_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
      });
    }
    for (std::thread &t : threads) t.join();
    state.SetIterationTime(static_cast<double>(thread_ns.load()) / kThreads / per_thread * 1e-9);
  }
  state.counters["dropped"] = static_cast<double>(dropped.load());
}
BENCHMARK(BM_ClientAddPersistenceThreads)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(3);

}  // namespace
