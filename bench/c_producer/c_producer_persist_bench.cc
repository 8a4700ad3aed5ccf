// What a host thread pays per add with disk persistence on against off, in
// one run, on the same events: with it on, each add also encodes the log on
// its own, stores its record into the ring file (into pages of the file's
// mapping that the store's keeper made ready ahead of it, or in large
// pages that it made ready itself where it overtook the keeper, else with
// one pwrite) and hands the bytes to the manager as encoded, and answers only
// once the record is in the file; with `forceFlushDisk` (mode 2) also only
// once it is synced (one sync for every add waiting meanwhile: group
// commit). The floors beside them: what storing one record into ready
// pages costs (its check word and the copy), the check word alone (as
// records are written now and as earlier versions wrote them), what making
// one fresh page ready costs the keeper, and one pwrite of a record into a
// file (and its fdatasync for mode 2). Counters: logs dropped (the ring or the
// producer's buffer full), bytes written to the ring, the page faults the
// adding thread took per add, the write calls per add (records that went
// through pwrite), and the CPU time of all the process's threads per add
// (the keeper's work included). The threaded case: 4 threads adding at
// once, the time per add as each of them sees it. The steady stream into
// a producer with persistence off and one with it on at once
// (BM_ClientAddPersistenceSustainedPair): their ratio from one run, which
// other work on the machine moves far less than the ratio of two runs, by
// the adding thread's CPU time and by the wall clock (which counts the
// waits for the disk's syncs, forceFlushDisk's, off the CPU).
//
// Instructions per add, where other work on the machine makes the times
// noisy (callgrind counts the adding thread's instructions exactly):
//   valgrind --tool=callgrind
//       --toggle-collect=log_producer_client_add_log_with_len_time_int32
//       c_producer_persist_bench --benchmark_min_time=0.000001
//       --benchmark_filter='BM_ClientAddPersistence/1/512$'
// runs one batch of 512 adds (mode 0 for the same with persistence off):
// the instructions collected / 512. Under valgrind the keeper falls behind
// and most records go through pwrite, whose instructions in the adding
// thread differ from the mapped path's only by the copy.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "c_producer/src/log_api.h"
#include "c_producer/src/log_persistent_manager.h"
#include "c_producer/src/log_producer_client.h"
#include "c_producer/src/log_producer_manager.h"
#include "tests/support/temp_folder.h"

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

// CPU time of every thread of the process so far, in nanoseconds (the
// adding thread's and what the producer's threads do for it).
int64_t ProcessCpuNanos() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
}

// Thread CPU time of the calling thread so far, in nanoseconds.
int64_t ThreadCpuNanos() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Times the calling thread was preempted (switched out while it could run)
// so far.
int64_t ThreadPreemptions() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return usage.ru_nivcsw;
}

// The median of `values` (reordered), 0 for none.
double MedianOf(std::vector<int64_t> &values) {
  if (values.empty()) return 0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return static_cast<double>(*mid);
}

// Write calls (write, pwrite...) the process made so far ("syscw" of
// /proc/self/io): with persistence on, the records that were not stored
// through the ring's mapping.
int64_t ProcessWriteCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return 0;
}

int32_t NoOpPost(const char *, char **, int32_t, const void *, size_t, log_http_response *r) {
  r->errorMessage = static_cast<char *>(std::calloc(1, 1));
  r->requestID = static_cast<char *>(std::calloc(1, 1));
  return 200;
}

// A fresh folder under /tmp named after `kind`, or "" when it cannot be
// made.
std::string FreshFolder(const std::string &kind) { return tarvo_test::MakeTempFolder("tarvo-persist-" + kind); }

// One benchmark run's producer: the agent's kind of producer posting to
// NoOpPost, with persistence off (mode 0), on (1) or on with forceFlushDisk
// (2), its files in a fresh folder; destroyed and removed at the end.
class ProducerRun {
 public:
  explicit ProducerRun(int mode) {
    ++live_;
    log_set_http_post_func(&NoOpPost);
    dir_ = FreshFolder("bench");
    if (dir_.empty()) return;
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
    if (--live_ == 0) log_set_http_post_func(nullptr);  // none of them posts any more
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  ProducerRun(const ProducerRun &) = delete;
  ProducerRun &operator=(const ProducerRun &) = delete;
  // Null when the folder or the producer could not be made.
  log_producer_client *client() const { return producer_ ? get_log_producer_client(producer_) : nullptr; }

 private:
  static inline int live_ = 0;  // runs alive (made and destroyed on the bench's thread)
  std::string dir_;
  log_producer *producer_ = nullptr;
};

// The steady stream's pacing: whether the logs waiting to be sent passed a
// quarter of the producer's budget, and the wait until they are down to an
// eighth.
bool Backlogged(log_producer_manager *manager) {
  return manager->totalBufferSize.load(std::memory_order_relaxed) > manager->producer_config->maxBufferBytes / 4;
}
void WaitForSender(log_producer_manager *manager) {
  while (manager->totalBufferSize.load(std::memory_order_relaxed) > manager->producer_config->maxBufferBytes / 8) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Adds per block of the steady stream, whose CPU time is read as one.
constexpr int64_t kBlock = 2048;

int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The steady stream's blocks: Added() after each add; at the end of a
// block of kBlock adds it hands `end` the block's CPU and wall times of
// the adding thread and, when one of `managers` is backlogged, waits for
// them all outside the timing before the next block starts.
class Blocks {
 public:
  Blocks(benchmark::State &state, std::vector<log_producer_manager *> managers)
      : state_(state), managers_(std::move(managers)) {}
  template <typename End>
  void Added(End end) {
    if (++adds_ != kBlock) return;
    end(ThreadCpuNanos() - start_, WallNanos() - wall_start_);
    adds_ = 0;
    if (std::any_of(managers_.begin(), managers_.end(), Backlogged)) {
      state_.PauseTiming();
      ++waits_;
      for (log_producer_manager *manager : managers_) WaitForSender(manager);
      state_.ResumeTiming();
    }
    start_ = ThreadCpuNanos();
    wall_start_ = WallNanos();
  }
  // How often the stream waited for the sender.
  int64_t waits() const { return waits_; }

 private:
  benchmark::State &state_;
  const std::vector<log_producer_manager *> managers_;
  int64_t adds_ = 0;
  int64_t start_ = ThreadCpuNanos();
  int64_t wall_start_ = WallNanos();
  int64_t waits_ = 0;
};

// Argument: 0 persistence off, 1 on, 2 on with forceFlushDisk (a sync
// before each add answers). Second argument: 0, a steady stream: adds at
// full speed while the producer's threads flush and send beside them (their
// work on the same cores falls in the timing), as a host that logs a lot
// does; whenever the logs waiting to be sent pass a quarter of the
// producer's budget, the stream waits, outside the timing, until they are
// down to an eighth, so that no log is dropped (a dropped add costs far
// less than one kept, and how many are dropped depends on how fast the
// sender runs beside it) and every add is followed by the same flushing
// and sending. N > 0: adds batches of N logs and, outside the timing, lets
// the store's keeper and the producer's threads finish each batch before
// the next.
//
// Besides the mean, "median_cpu_ns_per_add": the adding thread's CPU time
// per add in the median block of kBlock adds, which a block where another
// process took the core and the cache moves less than the mean.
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
  int64_t writes = 0;
  int64_t cpu = 0;
  log_persistent_manager *store = log_producer_client_persistent_for_testing(client);
  log_producer_manager *manager = log_producer_client_manager_for_testing(client);
  const int64_t per_iteration = batch > 0 ? batch : 1;
  int64_t writes_at = ProcessWriteCalls();
  int64_t cpu_at = ProcessCpuNanos();
  // The steady stream's blocks' CPU times.
  std::vector<int64_t> block_ns;
  Blocks blocks(state, {manager});
  const int64_t switches_before = ThreadPreemptions();
  for (auto _ : state) {
    for (int64_t n = 0; n < per_iteration; ++n) {
      event.Refresh(i++);
      if (log_producer_client_add_log_with_len_time_int32(client, now, 30, event.keys(),
                                                          event.key_lens(), event.values(),
                                                          event.value_lens(), 0) != LOG_PRODUCER_OK) {
        ++dropped;
      }
    }
    if (batch == 0) blocks.Added([&block_ns](int64_t ns, int64_t) { block_ns.push_back(ns); });
    if (batch > 0) {
      state.PauseTiming();
      writes += ProcessWriteCalls() - writes_at;
      cpu += ProcessCpuNanos() - cpu_at;
      if (store != nullptr) log_persistent_manager_sync_for_testing(store);
      while (manager->totalBufferSize.load() != 0) {
        log_producer_manager_wake_flusher_for_testing(manager);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      writes_at = ProcessWriteCalls();
      cpu_at = ProcessCpuNanos();
      state.ResumeTiming();
    }
  }
  if (batch == 0) {
    writes = ProcessWriteCalls() - writes_at;
    cpu = ProcessCpuNanos() - cpu_at;
  }
  state.SetItemsProcessed(state.iterations() * per_iteration);
  state.counters["faults_per_add"] = benchmark::Counter(
      static_cast<double>(ThreadPageFaults() - faults_before), benchmark::Counter::kAvgIterations);
  state.counters["dropped"] = static_cast<double>(dropped);
  const double adds = static_cast<double>(state.iterations() * per_iteration);
  state.counters["writes_per_add"] = static_cast<double>(writes) / adds;
  state.counters["all_cpu_ns_per_add"] = static_cast<double>(cpu) / adds;
  if (!block_ns.empty()) {
    state.counters["median_cpu_ns_per_add"] = MedianOf(block_ns) / static_cast<double>(kBlock);
    state.counters["preempted_per_1k_adds"] =
        static_cast<double>(ThreadPreemptions() - switches_before) * 1000.0 / adds;
    state.counters["waits"] = static_cast<double>(blocks.waits());
  }
  if (store != nullptr) {
    plat::MutexLock lock(store->lock);
    state.counters["ring_bytes"] = static_cast<double>(store->checkpoint.now_file_offset);
  }
}
BENCHMARK(BM_ClientAddPersistence)->ArgsProduct({{0, 1, 2}, {0, 512}});

// The steady stream (as BM_ClientAddPersistence/N/0) into two producers at
// once, one with persistence off and one with it on (argument: its mode, 1
// or 2), blocks of kBlock adds going to each in turn, so that what else
// runs on the machine (other processes, their use of the shared cache and
// of memory) lands on both alike: the ratio of on to off that the two
// separate cases show swings with the load between their runs. Counters:
// the adding thread's CPU time per add in the median block of each
// (off_cpu_ns_per_add, on_cpu_ns_per_add) and their ratio (on_over_off);
// the same with the means (the blocks a page fault, a closing group or a
// preemption made slow included); the same by the wall clock (*_wall_*),
// which counts what the adding thread waits for off the CPU as well (the
// syncs of forceFlushDisk) and, on a loaded machine, its preemptions. The
// time is the mean over both.
void BM_ClientAddPersistenceSustainedPair(benchmark::State &state) {
  ProducerRun off_run(0);
  ProducerRun on_run(static_cast<int>(state.range(0)));
  log_producer_client *clients[2] = {off_run.client(), on_run.client()};
  if (clients[0] == nullptr || clients[1] == nullptr) {
    state.SkipWithError("no producer");
    return;
  }
  log_producer_manager *managers[2] = {log_producer_client_manager_for_testing(clients[0]),
                                       log_producer_client_manager_for_testing(clients[1])};
  Event event;
  int64_t dropped = 0;
  uint64_t i = 0;
  const uint32_t now = LOG_GET_TIME();
  std::vector<int64_t> block_ns[2];
  std::vector<int64_t> block_wall_ns[2];
  int side = 0;
  Blocks blocks(state, {managers[0], managers[1]});
  for (auto _ : state) {
    event.Refresh(i++);
    if (log_producer_client_add_log_with_len_time_int32(clients[side], now, 30, event.keys(), event.key_lens(),
                                                        event.values(), event.value_lens(),
                                                        0) != LOG_PRODUCER_OK) {
      ++dropped;
    }
    blocks.Added([&](int64_t ns, int64_t wall_ns) {
      block_ns[side].push_back(ns);
      block_wall_ns[side].push_back(wall_ns);
      side ^= 1;
    });
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = static_cast<double>(dropped);
  if (block_ns[0].empty() || block_ns[1].empty()) return;
  // The counters of one measure (the blocks' CPU or wall times): `infix`
  // names it.
  const auto report = [&](std::vector<int64_t> (&blocks)[2], const std::string &infix) {
    double mean[2];
    for (int k = 0; k < 2; ++k) {
      int64_t sum = 0;
      for (int64_t ns : blocks[k]) sum += ns;
      mean[k] = static_cast<double>(sum) / static_cast<double>(blocks[k].size()) / kBlock;
    }
    const double off = MedianOf(blocks[0]) / kBlock;
    const double on = MedianOf(blocks[1]) / kBlock;
    state.counters["off_" + infix + "ns_per_add"] = off;
    state.counters["on_" + infix + "ns_per_add"] = on;
    state.counters["off_mean_" + infix + "ns_per_add"] = mean[0];
    state.counters["on_mean_" + infix + "ns_per_add"] = mean[1];
    return std::make_pair(on / off, mean[1] / mean[0]);
  };
  const auto [cpu_ratio, cpu_ratio_means] = report(block_ns, "cpu_");
  state.counters["on_over_off"] = cpu_ratio;
  state.counters["on_over_off_means"] = cpu_ratio_means;
  const auto [wall_ratio, wall_ratio_means] = report(block_wall_ns, "wall_");
  state.counters["on_over_off_wall"] = wall_ratio;
  state.counters["on_over_off_wall_means"] = wall_ratio_means;
}
BENCHMARK(BM_ClientAddPersistenceSustainedPair)->Arg(1)->Arg(2);

// Batches of 512 adds as above, persistence off, each log encoded aside and
// handed to the manager as encoded, as an add with persistence on
// does besides storing the record: with BM_RecordStoreFloor, the floor of
// an add with persistence on.
void BM_EncodedAddFloor(benchmark::State &state) {
  ProducerRun run(0);
  log_producer_client *client = run.client();
  if (client == nullptr) {
    state.SkipWithError("no producer");
    return;
  }
  log_producer_manager *manager = log_producer_client_manager_for_testing(client);
  Event event;
  uint64_t i = 0;
  const uint32_t now = LOG_GET_TIME();
  for (auto _ : state) {
    for (int n = 0; n < 512; ++n) {
      event.Refresh(i++);
      log_group_builder *b = log_persistent_manager_thread_builder();
      if (add_log_full_int32(b, now, 30, event.keys(), reinterpret_cast<uint32_t *>(event.key_lens()),
                             event.values(), reinterpret_cast<uint32_t *>(event.value_lens())) == LOG_PRODUCER_OK) {
        (void)log_producer_manager_add_log_encoded(manager, b->grp->logs.buffer, b->grp->logs.now_buffer_len,
                                                   0, -1);  // none refused: the drain below empties the manager
      }
      log_persistent_manager_reset_builder(b);
    }
    state.PauseTiming();
    while (manager->totalBufferSize.load() != 0) {
      log_producer_manager_wake_flusher_for_testing(manager);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_EncodedAddFloor);

// Argument: 1 pwrite of a record per add, 2 also fdatasync.
void BM_RecordWriteFloor(benchmark::State &state) {
  const std::string dir = FreshFolder("floor");
  if (dir.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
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

// A ring of two files in a fresh folder for the floors below, and the one
// ring file they store into; removed at the end.
class FloorRing {
 public:
  explicit FloorRing(int32_t file_size) {
    dir_ = FreshFolder("floor");
    if (dir_.empty()) return;
    ring_ = log_ring_file_open((dir_ + "/ring").c_str(), 2, file_size, 0);
  }
  ~FloorRing() {
    if (ring_ != nullptr) {
      log_ring_file_release(ring_, file_);
      log_ring_file_close(ring_);
      delete ring_;
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  FloorRing(const FloorRing &) = delete;
  FloorRing &operator=(const FloorRing &) = delete;
  log_ring_file *ring() const { return ring_; }
  // Ring file `number`, new (the one before it closed and removed), mapped
  // with nothing ready: as the writer meets a file after the collector
  // confirmed the one it held. Null when it cannot be made.
  log_ring_write_file *Fresh(int64_t number) {
    if (ring_ == nullptr) return nullptr;
    log_ring_file_release(ring_, file_);
    log_ring_file_remove_file(ring_, static_cast<int32_t>(number % 2));
    file_ = log_ring_file_prepare(ring_, number);
    return file_;
  }
  // Ring file `number` as the file before it (confirmed, its pages still
  // in the cache) renamed to it as the ring's spare, mapped with nothing
  // ready: as the writer meets a file after the collector confirmed the
  // one it held when the ring reuses that one. Null when it cannot be
  // made.
  log_ring_write_file *Reused(int64_t number) {
    if (ring_ == nullptr) return nullptr;
    if (number == 0) return Fresh(0);
    log_ring_file_release(ring_, file_);
    file_ = nullptr;
    log_ring_file_remove_file(ring_, static_cast<int32_t>(number % 2));
    {
      plat::MutexLock lock(ring_->file_lock);
      ring_->spare = static_cast<int32_t>((number - 1) % 2);
      if (!log_ring_file_recycle_spare(ring_, number)) return nullptr;
    }
    file_ = log_ring_file_prepare(ring_, number);
    return file_;
  }

 private:
  std::string dir_;
  log_ring_file *ring_ = nullptr;
  log_ring_write_file *file_ = nullptr;
};

// The least a stored record costs an add beyond encoding the log (the
// record's check word over the log and the copy of the log into pages of
// the ring's mapping that the keeper made ready), the floor of the
// mapped path: one event's record, as above, into a ring file of 32 MiB
// whose pages are all ready. Argument 1: the check worked out in the pass
// that copies the log (as an add that finds the store's lock free does);
// 0: the check first, then the copy (as an add that waited for it does).
// Second argument, the log's copy into the producer's group (a buffer of
// a group's size, written in turn) as well: 0 none, 1 a copy after the
// record's, 2 made in the record's pass (with the first argument 1).
void BM_RecordStoreFloor(benchmark::State &state) {
  constexpr int32_t kFile = 32 * 1024 * 1024;
  FloorRing floor(kFile);
  log_ring_write_file *file = floor.Fresh(0);
  if (file == nullptr || log_ring_file_make_ready(floor.ring(), file, 0, kFile) != 0) {
    state.SkipWithError("no ring file");
    return;
  }
  const bool one_pass = state.range(0) == 1;
  const int64_t group_copy = state.range(1);
  const std::string log(1200, 'r');
  std::vector<char> group(3 * 1024 * 1024);
  size_t group_at = 0;
  int64_t offset = 0;
  int64_t uuid = 0;
  for (auto _ : state) {
    if (offset + LOG_PERSISTENT_HEADER_SIZE + static_cast<int64_t>(log.size()) > kFile) offset = 0;
    if (group_at + log.size() > group.size()) group_at = 0;
    char *to = file->map + offset;
    char *room = group.data() + group_at;
    uint64_t body_lanes;
    if (one_pass && group_copy == 2) {
      body_lanes =
          log_persistent_record_copy_body_lanes_twice(to + LOG_PERSISTENT_HEADER_SIZE, room, log.data(), log.size());
    } else if (one_pass) {
      body_lanes = log_persistent_record_copy_body_lanes(to + LOG_PERSISTENT_HEADER_SIZE, log.data(), log.size());
    } else {
      body_lanes = log_persistent_record_body_lanes(log.data(), log.size());
      std::memcpy(to + LOG_PERSISTENT_HEADER_SIZE, log.data(), log.size());
    }
    if (group_copy == 1) std::memcpy(room, log.data(), log.size());
    group_at += log.size();
    const log_persistent_record_header h{
        LOG_PERSISTENT_MAGIC_LANES, uuid, static_cast<int64_t>(log.size()),
        log_persistent_record_check_lanes_of(body_lanes, uuid, static_cast<int64_t>(log.size()))};
    log_persistent_record_header_encode(&h, to);
    offset += LOG_PERSISTENT_HEADER_SIZE + static_cast<int64_t>(log.size());
    ++uuid;
  }
}
BENCHMARK(BM_RecordStoreFloor)->ArgNames({"one_pass", "group"})->Args({0, 0})->Args({1, 0})->Args({1, 1})->Args({1, 2});

// The check word of one event's record (1200 bytes of log) alone, as
// records are written now (argument 1: four lanes) and as earlier versions
// wrote them (0: one chain, which the replay still reads).
void BM_RecordCheck(benchmark::State &state) {
  std::string log(1200, '\0');
  for (size_t i = 0; i < log.size(); ++i) log[i] = static_cast<char>(i * 131 + 7);
  const bool lanes = state.range(0) == 1;
  int64_t uuid = 0;
  for (auto _ : state) {
    const int64_t length = static_cast<int64_t>(log.size());
    benchmark::DoNotOptimize(lanes ? log_persistent_record_check_lanes(uuid, length, log.data(), log.size())
                                   : log_persistent_record_check(uuid, length, log.data(), log.size()));
    ++uuid;
  }
}
BENCHMARK(BM_RecordCheck)->ArgName("lanes")->Arg(0)->Arg(1);

// What the keeper pays to make fresh pages of a ring file ready for stores
// (prefaulted for writing, then each touched once), as it does: a large
// page at a time where the ring maps its files in large pages, else 16 KiB
// (four pages, about thirteen records of one event each). "per_page" is
// the cost of one 4 KiB page: the pace at which the keeper can stay ahead
// of an add that never pauses.
// Argument 0: each file fresh (the one before it removed); 1: each file
// the one before it, reused (renamed as the ring's spare, its pages in the
// cache: nothing for the kernel to zero).
void BM_PageReadyFloor(benchmark::State &state) {
  const bool reused = state.range(0) == 1;
  constexpr int32_t kFile = 16 * 1024 * 1024;
  FloorRing floor(kFile);
  if (floor.ring() == nullptr) {
    state.SkipWithError("no ring");
    return;
  }
  const int64_t step = floor.ring()->large_unit > 0 ? floor.ring()->large_unit : 16 * 1024;
  log_ring_write_file *file = nullptr;
  int64_t number = 0;
  int64_t at = kFile;
  int64_t pages = 0;
  for (auto _ : state) {
    if (at == kFile) {
      state.PauseTiming();
      file = reused ? floor.Reused(number++) : floor.Fresh(number++);
      at = 0;
      state.ResumeTiming();
      if (file == nullptr) {
        state.SkipWithError("no ring file");
        break;
      }
    }
    if (log_ring_file_make_ready(floor.ring(), file, at, at + step) != 0) {
      state.SkipWithError("pages cannot be made ready");
      break;
    }
    at += step;
    pages += step / 4096;
  }
  state.counters["per_page"] = benchmark::Counter(static_cast<double>(pages),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["large_pages"] = floor.ring()->large_unit > 0 ? 1 : 0;
}
BENCHMARK(BM_PageReadyFloor)->ArgName("reused")->Arg(0)->Arg(1);

// 4 threads adding at once; argument: mode as above (0, 1, 2). The time is
// the mean wall time of one add on one thread; "thread_cpu_ns_per_add" the
// CPU time the adding threads spent per add (where the machine has fewer
// free cores than adding threads, the wall time counts the waits for a
// core as well); "writes_per_add" as above.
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
  std::atomic<int64_t> cpu_ns{0};
  int64_t writes = 0;
  for (auto _ : state) {
    std::atomic<int64_t> thread_ns{0};
    const int64_t writes_at = ProcessWriteCalls();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Event event;
        const int64_t cpu_start = ThreadCpuNanos();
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
        cpu_ns.fetch_add(ThreadCpuNanos() - cpu_start);
      });
    }
    for (std::thread &t : threads) t.join();
    writes += ProcessWriteCalls() - writes_at;
    state.SetIterationTime(static_cast<double>(thread_ns.load()) / kThreads / per_thread * 1e-9);
  }
  state.counters["dropped"] = static_cast<double>(dropped.load());
  const double adds = static_cast<double>(state.iterations() * kThreads * per_thread);
  state.counters["thread_cpu_ns_per_add"] = static_cast<double>(cpu_ns.load()) / adds;
  state.counters["writes_per_add"] = static_cast<double>(writes) / adds;
}
BENCHMARK(BM_ClientAddPersistenceThreads)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(3);

}  // namespace
