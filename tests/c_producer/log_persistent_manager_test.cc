// Disk persistence: logs survive a destroy and a killed process and are
// replayed exactly once; room limits; the checkpoint index and its rotation;
// damaged files (truncated ring file, flipped bytes in a record and in the
// index) never crash recovery and keep every intact record; confirmations
// in any order, drops and left-over groups keep the store consistent.
#include "c_producer/src/log_persistent_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "Platform/system/file.h"
#include "Platform/system/mapped_file.h"
#include "c_producer/src/log_producer_client.h"
#include "c_producer/src/log_producer_manager.h"
#include "c_producer/src/log_producer_runs.h"
#include "producer_test_support.h"
#include "tests/support/child_entry.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;

// A test hook's gate: holds the first call that passes through it until
// the test releases it; the test waits (bounded) for that call to come.
class HookGate {
 public:
  // In the hook.
  void HoldFirst() {
    if (held_.exchange(true)) return;
    entered_.set_value();
    released_.wait();
  }
  bool WaitEntered(std::chrono::seconds limit) { return entered_future_.wait_for(limit) == std::future_status::ready; }
  void Release() { release_.set_value(); }

 private:
  std::atomic<bool> held_{false};
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};
using producer_test::DecodePost;
using producer_test::ScriptedAnswer;
using producer_test::Transport;

using producer_test::kT0;
constexpr char kChildBase[] = "TARVO_TEST_PERSIST_BASE";
constexpr char kChildForceFlush[] = "TARVO_TEST_PERSIST_FORCE_FLUSH";
// How many random kills the acknowledged-means-written test makes (a
// longer run: TARVO_PERSIST_KILL_TRIALS=100).
constexpr char kKillTrials[] = "TARVO_PERSIST_KILL_TRIALS";
constexpr int kLogs = 20;

log_producer_config *PersistentConfig(const std::string &base, int32_t file_count = 4,
                                      int32_t file_size = 64 * 1024, int32_t log_count = 1000) {
  log_producer_config *c = create_log_producer_config();
  log_producer_config_set_endpoint(c, "https://collector.test/rum/mobile/upload");
  log_producer_config_set_isRum(c, "1");
  log_producer_config_set_send_thread_count(c, 1);
  log_producer_config_set_persistent(c, 1);
  log_producer_config_set_persistent_file_path(c, base.c_str());
  log_producer_config_set_persistent_max_file_count(c, file_count);
  log_producer_config_set_persistent_max_file_size(c, file_size);
  log_producer_config_set_persistent_max_log_count(c, log_count);
  return c;
}

std::string Value(int i) {
  char text[16];
  std::snprintf(text, sizeof(text), "v%02d", i);
  return text;
}

log_producer_result AddValue(log_producer_client *client, const std::string &value, int flush = 0) {
  char key[] = "n";
  std::string v = value;
  char *keys[] = {key};
  char *values[] = {v.data()};
  size_t kl[] = {1}, vl[] = {v.size()};
  return log_producer_client_add_log_with_len(client, 1, keys, kl, values, vl, flush);
}

// AddValue() of a log with its own time (seconds).
log_producer_result AddValueAt(log_producer_client *client, uint32_t time, const std::string &value, int flush = 0) {
  char key[] = "n";
  std::string v = value;
  char *keys[] = {key};
  char *values[] = {v.data()};
  int32_t kl[] = {1}, vl[] = {static_cast<int32_t>(v.size())};
  return log_producer_client_add_log_with_len_time_int32(client, time, 1, keys, kl, values, vl, flush);
}

log_persistent_manager *Store(log_producer *producer) {
  return log_producer_client_persistent_for_testing(get_log_producer_client(producer));
}

// The store's ring, read under its lock.
log_ring_file *RingOf(log_persistent_manager *store) {
  plat::MutexLock lock(store->lock);
  return store->ring;
}

// The ring offset the store's next record goes to.
int64_t WriteOffset(log_persistent_manager *store) {
  plat::MutexLock lock(store->lock);
  return store->checkpoint.now_file_offset;
}

// Whether the record just stored at the ring bytes [from, to) went through
// the mapping of the file being written: the writer's span of ready pages
// holds it. A record written with pwrite is outside the span (the span
// moves only with the stores into ready pages, and the pages are made
// ready ahead of the writer).
bool StoredThroughTheMapping(log_persistent_manager *store, int64_t from, int64_t to) {
  plat::MutexLock lock(store->lock);
  log_ring_file *ring = store->ring;
  plat::MutexLock file(ring->file_lock);
  return ring->span_file != nullptr && ring->span_file == ring->writing && ring->span_from <= from &&
         to <= ring->span_to;
}

// Every "n" value the transport received, with its count.
std::map<std::string, int> Received() {
  std::map<std::string, int> seen;
  for (const auto &post : Transport::Get().Posts()) {
    for (const auto &log : DecodePost(post).logs) {
      for (const auto &kv : log.contents) {
        if (kv.first == "n") ++seen[kv.second];
      }
    }
  }
  return seen;
}

// 0 .. kLogs - 1 without `left_out`.
std::vector<int> AllBut(const std::set<int> &left_out) {
  std::vector<int> v;
  for (int i = 0; i < kLogs; ++i) {
    if (left_out.count(i) == 0) v.push_back(i);
  }
  return v;
}

std::map<std::string, int> Once(const std::vector<int> &indexes) {
  std::map<std::string, int> m;
  for (int i : indexes) m[Value(i)] = 1;
  return m;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Adds logs 0..n-1 while the collector refuses everything, syncs them to
// disk after the first one and at the end, and destroys the producer: every
// log is on disk, none confirmed.
void WriteUnsent(const std::string &base, int n = kLogs) {
  Transport::Get().Install();
  Transport::Get().Script({}, ScriptedAnswer{500});
  log_producer *p = create_log_producer(PersistentConfig(base), nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  log_producer_client *client = get_log_producer_client(p);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(AddValue(client, Value(i)), LOG_PRODUCER_OK);
    if (i == 0) log_persistent_manager_sync_for_testing(Store(p));
  }
  log_persistent_manager_sync_for_testing(Store(p));
  destroy_log_producer(p);
}

// Creates a producer on base with a collector that takes everything, lets
// it replay, destroys it and answers what arrived.
std::map<std::string, int> ReplayAndCollect(const std::string &base, int32_t file_count = 4,
                                            int32_t file_size = 64 * 1024,
                                            int32_t log_count = 1000) {
  Transport::Get().Install();
  log_producer *p = create_log_producer(PersistentConfig(base, file_count, file_size, log_count),
                                        nullptr, nullptr);
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return {};
  EXPECT_FALSE(Store(p)->is_invalid.load());
  destroy_log_producer(p);
  return Received();
}

class PersistTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvo-persist-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = dir_ + "/logs";
  }
  void TearDown() override {
    log_set_http_post_func(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string RingFile(int i) const {
    char suffix[8];
    std::snprintf(suffix, sizeof(suffix), "_%03d", i);
    return base_ + suffix;
  }
  std::string ReadBytes(const std::string &path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  void WriteBytes(const std::string &path, const std::string &bytes) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Offsets of the records in the first ring file (a file of the ring's
  // whole size: zeros after the last record).
  std::vector<size_t> RecordOffsets() const {
    std::string ring = ReadBytes(RingFile(0));
    std::vector<size_t> offsets;
    for (size_t at = 0; at + 32 <= ring.size() && ring.compare(at, 8, std::string(8, '\0')) != 0;) {
      offsets.push_back(at);
      uint64_t len = 0;
      std::memcpy(&len, ring.data() + at + 16, 8);
      at += 32 + len;
    }
    return offsets;
  }

  producer_test::ScopedFakeClocks clocks_{kT0};
  std::string dir_;
  std::string base_;
};

TEST_F(PersistTest, UnsentLogsSurviveDestroyAndAreReplayedExactlyOnce) {
  WriteUnsent(base_);
  // Ring file and checkpoint index, both private to the user.
  for (const std::string &path : {RingFile(0), base_ + ".idx"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  EXPECT_EQ(fs::file_size(base_ + ".idx") % 96, 0u);
  EXPECT_EQ(RecordOffsets().size(), static_cast<size_t>(kLogs));

  EXPECT_EQ(ReplayAndCollect(base_), Once(Range(0, kLogs)));
  // Confirmed: a third producer has nothing to replay.
  EXPECT_EQ(ReplayAndCollect(base_), (std::map<std::string, int>{}));
}

// Logs added in runs go through the disk store like every add: kept while
// unsent, replayed once by the next producer.
TEST_F(PersistTest, LogsAddedInRunsAreKeptAndReplayed) {
  Transport::Get().Install();
  Transport::Get().Script({}, ScriptedAnswer{500});
  log_producer *p = create_log_producer(PersistentConfig(base_), nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  char key[] = "n";
  for (int i = 0; i < 3; ++i) {
    const std::string v = Value(i);
    std::string ahead(log_encoded_pair_size(1, v.size()), '\0');
    log_encode_pair(ahead.data(), key, 1, v.data(), v.size());
    const log_pair_run run{ahead.data(), ahead.size(), 0, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(log_producer_client_add_log_runs(get_log_producer_client(p), kT0, &run, 1, 0), LOG_PRODUCER_OK);
  }
  log_persistent_manager_sync_for_testing(Store(p));
  EXPECT_EQ(RecordOffsets().size(), 3u);
  destroy_log_producer(p);
  EXPECT_EQ(ReplayAndCollect(base_), Once(Range(0, 3)));
}

// Threads that add at once meet the store's lock free or held: either way
// each record is stored whole with its check (bodies of many lengths, so
// that they end anywhere in a step of the check), and the next producer
// replays every log once.
TEST_F(PersistTest, AddsFromSeveralThreadsAtOnceAreEachStoredIntact) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  Transport::Get().Install();
  Transport::Get().Script({}, ScriptedAnswer{500});
  log_producer *p = create_log_producer(PersistentConfig(base_), nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  log_producer_client *client = get_log_producer_client(p);
  const auto value = [](int t, int i) {
    return std::string(static_cast<size_t>(1 + i % 37), static_cast<char>('a' + t)) + "-" + std::to_string(i);
  };
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (AddValue(client, value(t, i)) != LOG_PRODUCER_OK) refused.fetch_add(1);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  log_persistent_manager_sync_for_testing(Store(p));
  destroy_log_producer(p);
  std::map<std::string, int> all;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) all[value(t, i)] = 1;
  }
  EXPECT_EQ(ReplayAndCollect(base_), all);
}

TEST_F(PersistTest, MissingFolderIsMadePrivate) {
  const std::string base = dir_ + "/a/b/logs";
  WriteUnsent(base, 3);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReplayAndCollect(base), Once(Range(0, 3)));
}

TARVO_CHILD_ENTRY(PersistThenKill) {
  const char *base = std::getenv(kChildBase);
  if (base == nullptr) return 2;
  Transport::Get().Install();
  Transport::Get().Script({}, ScriptedAnswer{500});
  log_producer *p = create_log_producer(PersistentConfig(base), nullptr, nullptr);
  if (p == nullptr) return 3;
  for (int i = 0; i < kLogs; ++i) {
    if (AddValue(get_log_producer_client(p), Value(i)) != LOG_PRODUCER_OK) return 4;
  }
  log_persistent_manager_sync_for_testing(Store(p));
  std::raise(SIGKILL);  // no destroy, no flush: the process just ends
  return 5;
}

TEST_F(PersistTest, LogsSurviveAKilledProcess) {
  int status = tarvo_test::RunChildEntry("PersistThenKill", {std::string(kChildBase) + "=" + base_});
  ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(ReplayAndCollect(base_), Once(Range(0, kLogs)));
  EXPECT_EQ(ReplayAndCollect(base_), (std::map<std::string, int>{}));
}

// The stream of the kill test: adds "k<i>" for i = 0, 1, ... at full speed
// while the collector refuses everything, and reports each i whose add
// answered OK on standard output (4 bytes, after the answer) until killed.
constexpr int32_t kStreamFileSize = 4 * 1024 * 1024;
constexpr int32_t kStreamLogCount = 400000;

TARVO_CHILD_ENTRY(StreamAddsUntilKilled) {
  const char *base = std::getenv(kChildBase);
  const char *force = std::getenv(kChildForceFlush);
  if (base == nullptr) return 2;
  Transport::Get().Install();
  Transport::Get().Script({}, ScriptedAnswer{500});
  log_producer_config *config = PersistentConfig(base, 4, kStreamFileSize, kStreamLogCount);
  log_producer_config_set_persistent_force_flush(config, force != nullptr && force[0] == '1');
  log_producer *p = create_log_producer(config, nullptr, nullptr);
  if (p == nullptr) return 3;
  for (uint32_t i = 0;; ++i) {
    if (AddValue(get_log_producer_client(p), "k" + std::to_string(i)) != LOG_PRODUCER_OK) continue;
    if (write(STDOUT_FILENO, &i, sizeof(i)) != static_cast<ssize_t>(sizeof(i))) return 4;
  }
}

// Starts child entry `entry` (a stream that reports each acknowledged i on
// standard output, 4 bytes) and SIGKILLs it once `kill_after` of them came;
// *acknowledged gets every i it reported.
void KillAfterAcknowledged(const char *entry, const std::vector<std::string> &env, size_t kill_after,
                           std::set<uint32_t> *acknowledged) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t child = tarvo_test::StartChildEntry(entry, env, {}, fds[1]);
  close(fds[1]);
  ASSERT_GT(child, 0);
  bool killed = false;
  uint32_t value = 0;
  for (;;) {
    ssize_t n = read(fds[0], &value, sizeof(value));
    if (n == static_cast<ssize_t>(sizeof(value))) {
      acknowledged->insert(value);
    } else if (n <= 0) {
      break;  // the child ended and the pipe is drained
    }
    if (!killed && acknowledged->size() >= kill_after) {
      ASSERT_EQ(kill(child, SIGKILL), 0);
      killed = true;
    }
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// An add that answered OK has its record in the ring files: a process
// SIGKILLed at a random moment of a stream of adds loses none of them (the
// next producer replays every acknowledged log), with and without
// forceFlushDisk.
TEST_F(PersistTest, AcknowledgedLogsSurviveAKillAtAnyMoment) {
  int trials = 6;
  if (const char *text = std::getenv(kKillTrials)) trials = std::max(1, std::atoi(text));
  std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
  // Per mode (without, with forceFlushDisk): kills, acknowledged, lost.
  int64_t kills[2] = {0, 0};
  int64_t acknowledged_total[2] = {0, 0};
  int64_t lost_total[2] = {0, 0};
  for (int trial = 0; trial < trials; ++trial) {
    const bool force_flush = trial % 3 == 2;
    SCOPED_TRACE("trial " + std::to_string(trial) + (force_flush ? ", forceFlushDisk" : ""));
    const std::string base = dir_ + "/t" + std::to_string(trial) + "/logs";
    ASSERT_TRUE(fs::create_directories(dir_ + "/t" + std::to_string(trial)));
    // Killed after a random number of acknowledgements: a random point of
    // the stream, whatever the adds and the store's threads are doing then.
    const size_t kill_after =
        std::uniform_int_distribution<size_t>(1, force_flush ? 200 : 20000)(random);
    std::set<uint32_t> acknowledged;
    KillAfterAcknowledged("StreamAddsUntilKilled",
                          {std::string(kChildBase) + "=" + base,
                           std::string(kChildForceFlush) + "=" + (force_flush ? "1" : "0")},
                          kill_after, &acknowledged);
    if (HasFatalFailure()) return;
    std::map<std::string, int> replayed = ReplayAndCollect(base, 4, kStreamFileSize, kStreamLogCount);
    int64_t lost = 0;
    for (uint32_t i : acknowledged) {
      if (replayed.count("k" + std::to_string(i)) == 0) ++lost;
    }
    for (const auto &[v, count] : replayed) EXPECT_EQ(count, 1) << v;
    EXPECT_EQ(lost, 0) << "of " << acknowledged.size() << " acknowledged";
    ++kills[force_flush];
    acknowledged_total[force_flush] += static_cast<int64_t>(acknowledged.size());
    lost_total[force_flush] += lost;
  }
  for (int force_flush : {0, 1}) {
    std::printf("%lld kills%s: %lld acknowledged logs, %lld lost\n",
                static_cast<long long>(kills[force_flush]), force_flush ? " with forceFlushDisk" : "",
                static_cast<long long>(acknowledged_total[force_flush]),
                static_cast<long long>(lost_total[force_flush]));
  }
}

// The same while the collector takes everything, so that confirmed files
// are reused as the next ones with their earlier lap's records in them:
// every acknowledged log either reached the collector before the kill or
// is replayed, and the replay takes nothing of an earlier lap (the logs it
// replays are one unbroken run of the acknowledged ones: a record of an
// earlier lap taken as new would leave out the confirmed ones between).
// Files of 2 MiB (large pages where the system has them) without
// forceFlushDisk, of 64 KiB with it (a sync per add).
constexpr char kChildReceived[] = "TARVO_TEST_PERSIST_RECEIVED";
int32_t ConfirmedStreamFileSize(bool force_flush) { return force_flush ? 64 * 1024 : 2 * 1024 * 1024; }
int g_received_fd = -1;

// The collector of the confirmed stream: writes the i of every "k<i>" it
// receives to g_received_fd (4 bytes each) before it answers 200.
int32_t RecordingPost(const char * /*url*/, char **headers, int32_t count, const void *data, size_t len,
                      log_http_response *response) {
  producer_test::RecordedPost post;
  for (int32_t h = 0; h < count; ++h) post.headers.emplace_back(headers[h]);
  post.body.assign(static_cast<const char *>(data), len);
  std::string out;
  for (const auto &log : DecodePost(post).logs) {
    for (const auto &[key, value] : log.contents) {
      if (key != "n" || value.empty() || value[0] != 'k') continue;
      const uint32_t i = static_cast<uint32_t>(std::strtoul(value.c_str() + 1, nullptr, 10));
      out.append(reinterpret_cast<const char *>(&i), sizeof(i));
    }
  }
  if (plat::file::raw::WriteAll(g_received_fd, out.data(), out.size()) != 0) std::abort();
  response->statusCode = 200;
  response->errorMessage = strdup("");
  response->requestID = strdup("req");
  return 200;
}

TARVO_CHILD_ENTRY(StreamConfirmedAddsUntilKilled) {
  const char *base = std::getenv(kChildBase);
  const char *force = std::getenv(kChildForceFlush);
  const char *received = std::getenv(kChildReceived);
  if (base == nullptr || received == nullptr) return 2;
  const bool force_flush = force != nullptr && force[0] == '1';
  g_received_fd = open(received, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_received_fd < 0) return 3;
  log_set_http_post_func(&RecordingPost);
  log_producer_config *config = PersistentConfig(base, 4, ConfirmedStreamFileSize(force_flush), kStreamLogCount);
  log_producer_config_set_persistent_force_flush(config, force_flush);
  log_producer *p = create_log_producer(config, nullptr, nullptr);
  if (p == nullptr) return 4;
  log_persistent_manager *store = Store(p);
  const auto cursor = [store] {
    plat::MutexLock lock(store->lock);
    return store->checkpoint.now_file_offset;
  };
  // Records of 512 bytes after the first (fixed-width values), so that in
  // a reused file the new records start where those of its earlier lap
  // did: after the last one written comes an intact record of that lap.
  std::string pad(300, 'p');
  bool sized = false;
  for (uint32_t i = 0;; ++i) {
    char value[16];
    std::snprintf(value, sizeof(value), "k%09u", i);
    if (AddValue(get_log_producer_client(p), value + pad) != LOG_PRODUCER_OK) continue;
    if (write(STDOUT_FILENO, &i, sizeof(i)) != static_cast<ssize_t>(sizeof(i))) return 5;
    if (!sized) pad.resize(pad.size() + 512 - static_cast<size_t>(cursor()));
    sized = true;
  }
}

TEST_F(PersistTest, AcknowledgedLogsSurviveAKillWhileConfirmedFilesAreReused) {
  int trials = 6;
  if (const char *text = std::getenv(kKillTrials)) trials = std::max(1, std::atoi(text));
  std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
  // Per mode (without, with forceFlushDisk): kills, acknowledged, delivered
  // before the kill, replayed, lost.
  int64_t kills[2] = {0, 0};
  int64_t acknowledged_total[2] = {0, 0};
  int64_t delivered_total[2] = {0, 0};
  int64_t replayed_total[2] = {0, 0};
  int64_t lost_total[2] = {0, 0};
  for (int trial = 0; trial < trials; ++trial) {
    const bool force_flush = trial % 3 == 2;
    SCOPED_TRACE("trial " + std::to_string(trial) + (force_flush ? ", forceFlushDisk" : ""));
    const std::string folder = dir_ + "/c" + std::to_string(trial);
    const std::string base = folder + "/logs";
    ASSERT_TRUE(fs::create_directories(folder));
    const std::string received_path = dir_ + "/received" + std::to_string(trial);
    // Through about 1 to 6 files' worth of logs: the ring reuses files from
    // its third file on.
    const size_t kill_after =
        force_flush ? std::uniform_int_distribution<size_t>(200, 1200)(random)
                    : std::uniform_int_distribution<size_t>(4000, 40000)(random);
    std::set<uint32_t> acknowledged;
    KillAfterAcknowledged("StreamConfirmedAddsUntilKilled",
                          {std::string(kChildBase) + "=" + base,
                           std::string(kChildForceFlush) + "=" + (force_flush ? "1" : "0"),
                           std::string(kChildReceived) + "=" + received_path},
                          kill_after, &acknowledged);
    if (HasFatalFailure()) return;
    std::set<uint32_t> delivered;
    {
      const std::string bytes = ReadBytes(received_path);
      for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        uint32_t i;
        std::memcpy(&i, bytes.data() + at, sizeof(i));
        delivered.insert(i);
      }
    }
    std::map<std::string, int> replayed_values =
        ReplayAndCollect(base, 4, ConfirmedStreamFileSize(force_flush), kStreamLogCount);
    std::set<uint32_t> replayed;
    for (const auto &[v, count] : replayed_values) {
      EXPECT_EQ(count, 1) << v;
      ASSERT_EQ(v[0], 'k') << v;
      replayed.insert(static_cast<uint32_t>(std::strtoul(v.c_str() + 1, nullptr, 10)));
    }
    int64_t lost = 0;
    for (uint32_t i : acknowledged) {
      if (replayed.count(i) == 0 && delivered.count(i) == 0) ++lost;
    }
    EXPECT_EQ(lost, 0) << "of " << acknowledged.size() << " acknowledged";
    if (!replayed.empty()) {
      int64_t gaps = 0;
      for (auto it = acknowledged.lower_bound(*replayed.begin()); it != acknowledged.end() && *it <= *replayed.rbegin(); ++it) {
        if (replayed.count(*it) == 0) ++gaps;
      }
      EXPECT_EQ(gaps, 0) << "acknowledged logs left out between the replayed ones " << *replayed.begin()
                         << " and " << *replayed.rbegin();
    }
    ++kills[force_flush];
    acknowledged_total[force_flush] += static_cast<int64_t>(acknowledged.size());
    delivered_total[force_flush] += static_cast<int64_t>(delivered.size());
    replayed_total[force_flush] += static_cast<int64_t>(replayed.size());
    lost_total[force_flush] += lost;
  }
  for (int force_flush : {0, 1}) {
    std::printf("%lld kills%s, confirmed files reused: %lld acknowledged logs, %lld delivered before the kill, %lld replayed, %lld lost\n",
                static_cast<long long>(kills[force_flush]), force_flush ? " with forceFlushDisk" : "",
                static_cast<long long>(acknowledged_total[force_flush]),
                static_cast<long long>(delivered_total[force_flush]),
                static_cast<long long>(replayed_total[force_flush]),
                static_cast<long long>(lost_total[force_flush]));
  }
}

// Something else at the name of a ring file or of the index: a FIFO (whose
// open would wait for a peer for ever), a link (whose target would be
// written or truncated), a folder, an index far larger than any the store
// writes. Each runs in a child under a time limit: the producer is made,
// the adds answer, the logs reach the collector (in memory when the store
// cannot be used), and what is at the name, and a link's target, stay as
// they were.
constexpr char kChildCase[] = "TARVO_TEST_PERSIST_CASE";

TARVO_CHILD_ENTRY(PersistWithForeignFile) {
  const char *base = std::getenv(kChildBase);
  if (base == nullptr) return 2;
  Transport::Get().Install();
  log_producer *p = create_log_producer(PersistentConfig(base), nullptr, nullptr);
  if (p == nullptr) return 3;
  for (int i = 0; i < 3; ++i) (void)AddValue(get_log_producer_client(p), "new" + std::to_string(i));
  destroy_log_producer(p);
  std::map<std::string, int> seen = Received();
  for (int i = 0; i < 3; ++i) {
    if (seen["new" + std::to_string(i)] != 1) return 10 + i;
  }
  return 0;
}

TEST_F(PersistTest, ForeignFilesAtTheStoreNamesAreNeitherWaitedForNorWrittenThrough) {
  const std::string victim_text = "a file of someone else\n";
  struct Case {
    const char *name;
    const char *suffix;  // of the base path
    enum { kFifo, kLink, kFolder, kHuge } kind;
  } cases[] = {
      {"FIFO at the first ring file", "_000", Case::kFifo},
      {"FIFO at the index", ".idx", Case::kFifo},
      {"link at the first ring file", "_000", Case::kLink},
      {"link at the index", ".idx", Case::kLink},
      {"folder at the first ring file", "_000", Case::kFolder},
      {"folder at the index", ".idx", Case::kFolder},
      {"index of 2 MiB", ".idx", Case::kHuge},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_);
    WriteUnsent(base_, 3);  // records and an index the next producer would read
    const std::string path = base_ + tc.suffix;
    const std::string victim = dir_ + "/victim";
    WriteBytes(victim, victim_text);
    fs::remove(path);
    switch (tc.kind) {
      case Case::kFifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
      case Case::kLink:
        fs::create_symlink(victim, path);
        break;
      case Case::kFolder:
        fs::create_directory(path);
        break;
      case Case::kHuge:
        WriteBytes(path, std::string(2 << 20, '\x11'));
        break;
    }
    const pid_t child = tarvo_test::StartChildEntry(
        "PersistWithForeignFile", {std::string(kChildBase) + "=" + base_}, dir_ + "/child.log");
    ASSERT_GT(child, 0);
    int status = 0;
    pid_t done = 0;
    for (int waited_ms = 0; waited_ms < 30000 && done == 0; waited_ms += 10) {
      done = waitpid(child, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the producer hung for 30 s";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << "\n" << ReadBytes(dir_ + "/child.log");
    EXPECT_EQ(ReadBytes(victim), victim_text) << "the link's target is untouched";
    // A ring file that is not one is left alone (the store is not used);
    // an index that cannot be read is replaced whole by a fresh store's
    // (renamed over it), unless a folder is in the way.
    const fs::file_type expected =
        tc.kind == Case::kFolder                    ? fs::file_type::directory
        : std::string(tc.suffix) == ".idx"          ? fs::file_type::regular
        : tc.kind == Case::kFifo                    ? fs::file_type::fifo
                                                    : fs::file_type::symlink;
    EXPECT_EQ(fs::symlink_status(path).type(), expected);
    if (expected == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(path) % 96, 0u);
      EXPECT_LT(fs::file_size(path), 1024u);
    }
  }
}

// Records written in one stream across a file boundary: the files hold
// every record once, in uuid order, each with a valid check word and its
// own log, the record that crosses the boundary included.
TEST_F(PersistTest, RecordsAcrossFilesAreWrittenWholeAndInOrder) {
  Transport::Get().Install();
  Transport::Get().Script({}, ScriptedAnswer{500});
  constexpr int32_t kFileSize = 4 * 1024 * 1024;
  log_producer *p = create_log_producer(PersistentConfig(base_, 4, kFileSize, 5000), nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  log_persistent_manager *store = Store(p);
  int64_t first_uuid;
  {
    plat::MutexLock lock(store->lock);
    first_uuid = store->checkpoint.now_log_uuid;
  }
  constexpr int kMany = 1500;  // about 6 MB of records
  const std::string pad(4000, 'p');
  for (int i = 0; i < kMany; ++i) {
    ASSERT_EQ(AddValue(get_log_producer_client(p), Value(i) + pad), LOG_PRODUCER_OK) << i;
  }
  // Read while the producer still has the files open: what an add answered
  // for is in them already.
  std::string read = ReadBytes(RingFile(0));
  ASSERT_EQ(read.size(), static_cast<size_t>(kFileSize));
  read += ReadBytes(RingFile(1));
  destroy_log_producer(p);
  int records = 0;
  for (size_t at = 0; at + LOG_PERSISTENT_HEADER_SIZE <= read.size(); ++records) {
    log_persistent_record_header h{};
    log_persistent_record_header_decode(read.data() + at, &h);
    if (h.magic != LOG_PERSISTENT_MAGIC_LANES) break;
    ASSERT_LE(at + LOG_PERSISTENT_HEADER_SIZE + static_cast<size_t>(h.length), read.size());
    const char *body = read.data() + at + LOG_PERSISTENT_HEADER_SIZE;
    ASSERT_EQ(h.uuid, first_uuid + records);
    ASSERT_EQ(h.check, log_persistent_record_check_lanes(h.uuid, h.length, body, static_cast<size_t>(h.length)))
        << records;
    const std::string tag = Value(records) + "ppp";
    ASSERT_NE(std::search(body, body + h.length, tag.begin(), tag.end()), body + h.length) << records;
    at += LOG_PERSISTENT_HEADER_SIZE + static_cast<size_t>(h.length);
  }
  EXPECT_EQ(records, kMany);
}

// The ring wraps into a file that still holds logs awaiting confirmation
// (after its first part was confirmed): the new lap overwrites only the
// confirmed part, and every unconfirmed log is replayed.
TEST_F(PersistTest, RingWrapsWithoutLosingUnconfirmedLogs) {
  Transport::Get().Install();
  log_producer *p = create_log_producer(PersistentConfig(base_, 2, 4096), nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  log_producer_client *client = get_log_producer_client(p);
  log_persistent_manager *store = Store(p);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(AddValue(client, "c" + std::to_string(i), i == 39), LOG_PRODUCER_OK);
  ASSERT_TRUE(tarvo_test::WaitUntil([&] {
    log_persistent_manager_sync_for_testing(store);
    plat::MutexLock lock(store->lock);
    return store->checkpoint.start_log_uuid == store->checkpoint.now_log_uuid;
  }));
  Transport::Get().Script({}, ScriptedAnswer{500});
  int accepted = 0;
  while (accepted < 1000 && AddValue(client, Value(accepted)) == LOG_PRODUCER_OK) ++accepted;
  {
    plat::MutexLock lock(store->lock);
    ASSERT_GT(store->checkpoint.now_file_offset, 8192) << "the ring wrapped";
    ASSERT_LT(store->checkpoint.start_file_offset, 4096) << "unconfirmed logs start in file 0";
  }
  log_persistent_manager_sync_for_testing(store);
  destroy_log_producer(p);
  EXPECT_EQ(ReplayAndCollect(base_, 2, 4096), Once(Range(0, accepted)));
}

// The ring file after the one being written is opened and mapped before
// the writer gets there; removing the files the collector has confirmed
// keeps it, so the logs written into it afterwards are replayed.
TEST_F(PersistTest, NextFileOpenedAheadSurvivesTheRemovalOfConfirmedFiles) {
  constexpr int32_t kFileSize = 16 * 1024;
  Transport::Get().Install();
  log_producer *p = create_log_producer(PersistentConfig(base_, 4, kFileSize), nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  log_producer_client *client = get_log_producer_client(p);
  log_persistent_manager *store = Store(p);
  const std::string pad(1000, 'p');
  for (int i = 0; i < 4; ++i) ASSERT_EQ(AddValue(client, "c" + std::to_string(i) + pad, i == 3), LOG_PRODUCER_OK);
  // Confirmed, while the writer is still in file 0 and file 1 is open.
  ASSERT_TRUE(tarvo_test::WaitUntil([&] {
    log_persistent_manager_sync_for_testing(store);
    plat::MutexLock lock(store->lock);
    return store->checkpoint.start_log_uuid == store->checkpoint.now_log_uuid;
  }));
  {
    plat::MutexLock lock(store->lock);
    ASSERT_LT(store->checkpoint.now_file_offset, kFileSize);
  }
  ASSERT_TRUE(fs::exists(RingFile(1)));
  Transport::Get().Script({}, ScriptedAnswer{500});
  std::map<std::string, int> added;
  for (int i = 0; i < 30; ++i) {  // about 31 KB: through files 1 and 2
    ASSERT_EQ(AddValue(client, Value(i) + pad), LOG_PRODUCER_OK) << i;
    added[Value(i) + pad] = 1;
  }
  destroy_log_producer(p);
  EXPECT_EQ(ReplayAndCollect(base_, 4, kFileSize), added);
}

// An add waiting for its bytes to reach the disk holds no lock the writer
// or the keeper need while the sync runs: the writer goes on into the next
// file and the keeper releases the file it left, and the sync still writes
// back the bytes of the file it began with.
TEST_F(PersistTest, ASyncInFlightBlocksNeitherTheWriterNorTheKeeper) {
  constexpr int32_t kFileSize = 64 * 1024;
  log_ring_file *ring = log_ring_file_open(base_.c_str(), 2, kFileSize, 1);
  ASSERT_NE(ring, nullptr);
  log_ring_write_file *mapped = log_ring_file_prepare(ring, 0);
  ASSERT_NE(mapped, nullptr);
  {
    plat::MutexLock lock(ring->file_lock);
    ring->prepared = mapped;  // as the keeper publishes it
  }
  const std::string record(1000, 'r');
  ASSERT_EQ(log_ring_file_write_single(ring, 0, record.data(), record.size()), 1000);

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  log_ring_file_set_syncer_for_testing(ring, [&](int fd, void *address, size_t length) {
    entered.set_value();
    released.wait();
    return address != nullptr ? plat::file::raw::SyncMapping(address, length) : plat::file::raw::SyncData(fd);
  });
  std::future<int> sync = std::async(std::launch::async, [&] { return log_ring_file_sync(ring, 0, 1000); });
  entered.get_future().wait();
  std::future<bool> moved_on = std::async(std::launch::async, [&] {
    const bool wrote = log_ring_file_write_single(ring, kFileSize, record.data(), record.size()) == 1000;
    log_ring_file_unmap_retired(ring);  // the keeper's pass
    return wrote;
  });
  const bool went_on = moved_on.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(went_on) << "the writer waited for the sync";
  EXPECT_TRUE(moved_on.get());
  EXPECT_EQ(sync.get(), 0) << "the synced file stays mapped until it is written back";
  log_ring_file_close(ring);
  delete ring;
}

// Minor page faults of the calling thread so far.
long ThreadMinorFaults() {
  rusage usage{};
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_minflt : -1;
}

// Sanitizers look up shadow memory for each store, whose first touch
// faults: a thread's faults then say nothing about the stores.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShadowMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kShadowMemory = true;
#else
constexpr bool kShadowMemory = false;
#endif
#else
constexpr bool kShadowMemory = false;
#endif

// Whether every page of [at, at + length) of a mapping is in memory.
bool Resident(const char *at, size_t length) {
  const size_t page = plat::file::raw::PageSize();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(at) / page * page;
  const uintptr_t end = reinterpret_cast<uintptr_t>(at) + length;
  std::vector<unsigned char> in((end - begin + page - 1) / page);
  if (mincore(reinterpret_cast<void *>(begin), end - begin, in.data()) != 0) return false;
  return std::all_of(in.begin(), in.end(), [](unsigned char p) { return (p & 1) != 0; });
}

// A writer that has overtaken the keeper (no page of the file made ready
// yet) in a ring mapped in large pages stores its records through the
// mapping all the same, into pages made ready before the store: at the
// start of a large page, across two of them, up to the end of a file that
// ends inside a large page (one byte into its last page: the pages made
// ready stop at the end of the file, and take in that page), and in pages
// it made ready for an earlier record, and in the next file, which it maps
// itself. Without large pages it is told to write them with pwrite.
TEST_F(PersistTest, WriterAheadOfTheKeeperStoresIntoLargePagesItMakesReady) {
  const int64_t unit = static_cast<int64_t>(plat::file::raw::LargePageSize());
  if (unit == 0) GTEST_SKIP() << "no large pages here";
  const int64_t page = static_cast<int64_t>(plat::file::raw::PageSize());
  const int32_t file_size = static_cast<int32_t>(2 * unit + 3 * page + 1);
  log_ring_file *ring = log_ring_file_open(base_.c_str(), 2, file_size, 0);
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(ring->large_unit, unit);
  log_ring_write_file *mapped = log_ring_file_prepare(ring, 0);
  ASSERT_NE(mapped, nullptr);
  {
    plat::MutexLock lock(ring->file_lock);
    ring->prepared = mapped;  // as the keeper publishes it, nothing ready
  }
  struct Case {
    const char *what;
    int64_t offset;
    size_t length;
  };
  const Case cases[] = {
      {"start of a large page", 0, 1200},
      {"pages made ready for the record before", 1200, 3000},
      {"across two large pages", unit - 700, 1400},
      // Past the pages made ready for the record before (up to 2 * unit).
      {"end of the file", file_size - 900, 900},
  };
  std::string expected(static_cast<size_t>(file_size), '\0');
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char *to = log_ring_file_ready_span(ring, c.offset, c.length);
    ASSERT_EQ(to, mapped->map + c.offset);
    EXPECT_TRUE(Resident(to, c.length)) << "stored into pages not made ready";
    const std::string record(c.length, static_cast<char>('a' + (&c - cases)));
    const long faults = ThreadMinorFaults();
    std::memcpy(to, record.data(), record.size());
    if (!kShadowMemory) {
      EXPECT_EQ(ThreadMinorFaults(), faults) << "the store faulted: its pages were not made ready";
    }
    expected.replace(static_cast<size_t>(c.offset), record.size(), record);
  }
  EXPECT_EQ(ReadBytes(RingFile(0)), expected);
  // File 1, which the keeper has not prepared: mapped by the writer, and
  // its first pages made ready as well.
  char *next = log_ring_file_ready_span(ring, file_size, 1200);
  ASSERT_NE(next, nullptr);
  {
    plat::MutexLock lock(ring->file_lock);
    ASSERT_NE(ring->writing, nullptr);
    EXPECT_EQ(ring->writing->number, 1);
    EXPECT_EQ(next, ring->writing->map);
  }
  std::memcpy(next, "next file", 9);
  EXPECT_EQ(ReadBytes(RingFile(1)).substr(0, 9), "next file");
  log_ring_file_close(ring);
  delete ring;

  log_ring_file *small = log_ring_file_open((base_ + "-small").c_str(), 2, file_size, 1);
  ASSERT_NE(small, nullptr);
  ASSERT_EQ(small->large_unit, 0);
  log_ring_write_file *small_mapped = log_ring_file_prepare(small, 0);
  ASSERT_NE(small_mapped, nullptr);
  {
    plat::MutexLock lock(small->file_lock);
    small->prepared = small_mapped;
  }
  EXPECT_EQ(log_ring_file_ready_span(small, 0, 1200), nullptr);
  log_ring_file_close(small);
  delete small;
}

// A save of the checkpoint whose sync takes long (a slow disk) does not
// hold up the keeper: while it waits, the keeper goes on making the pages
// after the write position ready as the adds ask for them.
TEST_F(PersistTest, ASlowCheckpointSaveDoesNotHoldUpTheKeeper) {
  constexpr int32_t kFileSize = 16 * 1024 * 1024;
  Transport::Get().Install();
  log_producer *p = create_log_producer(PersistentConfig(base_, 4, kFileSize, 100000), nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  log_producer_client *client = get_log_producer_client(p);
  log_persistent_manager *store = Store(p);
  std::atomic<bool> hold{false};
  HookGate gate;
  {
    plat::MutexLock index(store->index_lock);
    store->index_syncer_for_testing = [&](int fd) {
      if (hold.load()) gate.HoldFirst();
      return plat::file::raw::Sync(fd);
    };
  }
  ASSERT_EQ(AddValue(client, "first"), LOG_PRODUCER_OK);  // the first add's save is not held
  hold = true;
  ASSERT_EQ(AddValue(client, "sent", 1), LOG_PRODUCER_OK);  // confirmed: the checkpoint is saved
  const bool save_began = gate.WaitEntered(std::chrono::seconds(15));
  bool kept_up = false;
  int64_t cursor = 0;
  if (save_began) {
    // About 8 MB: well past the pages made ready at start.
    const std::string pad(4000, 'p');
    for (int i = 0; i < 2000; ++i) {
      if (AddValue(client, Value(i) + pad) != LOG_PRODUCER_OK) break;
    }
    log_ring_file *ring;
    {
      plat::MutexLock lock(store->lock);
      cursor = store->checkpoint.now_file_offset;
      ring = store->ring;
    }
    kept_up = tarvo_test::WaitUntil([&] {
      plat::MutexLock file(ring->file_lock);
      const log_ring_write_file *w = ring->writing;
      return w != nullptr && w->number == 0 &&
             static_cast<int64_t>(w->ready.load() & 0xffffffffu) * static_cast<int64_t>(plat::file::raw::PageSize()) >
                 cursor;
    });
  }
  gate.Release();
  EXPECT_TRUE(save_began);
  EXPECT_TRUE(kept_up) << "no page ready after offset " << cursor << " while the save waited";
  destroy_log_producer(p);
}

// Removing confirmed files keeps the file the keeper is opening and
// mapping, not yet published as the next one: the writer is about to
// write into it. Of the others, the one left last (file 0) is kept as the
// ring's spare.
TEST_F(PersistTest, RemovalOfConfirmedFilesKeepsTheFileBeingMapped) {
  constexpr int32_t kFileSize = 64 * 1024;
  log_ring_file *ring = log_ring_file_open(base_.c_str(), 4, kFileSize, 0);
  ASSERT_NE(ring, nullptr);
  for (int i : {0, 2, 3}) WriteBytes(RingFile(i), "an older lap");
  const std::string record(100, 'r');
  ASSERT_EQ(log_ring_file_write_single(ring, kFileSize, record.data(), record.size()), 100);  // file 1
  {
    plat::MutexLock lock(ring->file_lock);
    ring->preparing = 2;
  }
  ASSERT_EQ(log_ring_file_clean(ring, 0, kFileSize), 0);
  EXPECT_TRUE(fs::exists(RingFile(0)));
  {
    plat::MutexLock lock(ring->file_lock);
    EXPECT_EQ(ring->spare, 0);
  }
  EXPECT_TRUE(fs::exists(RingFile(1)));
  EXPECT_TRUE(fs::exists(RingFile(2))) << "the file being mapped was removed";
  EXPECT_FALSE(fs::exists(RingFile(3)));
  log_ring_file_close(ring);
  delete ring;
}

// A checkpoint at the very end of the file being written confirms all of
// it, but the file stays the writer's: neither removed nor made the spare
// under it (the writer reads which file it writes without the file lock).
// The next file's first store goes on as usual.
TEST_F(PersistTest, AFileConfirmedToItsEndStaysWhileBeingWritten) {
  constexpr int32_t kFileSize = 64 * 1024;
  log_ring_file *ring = log_ring_file_open(base_.c_str(), 4, kFileSize, 0);
  ASSERT_NE(ring, nullptr);
  WriteBytes(RingFile(3), "an older lap");
  const std::string record(kFileSize, 'r');
  ASSERT_EQ(log_ring_file_write_single(ring, 0, record.data(), record.size()), kFileSize);  // all of file 0
  ASSERT_EQ(log_ring_file_clean(ring, 0, kFileSize), 0);
  {
    plat::MutexLock lock(ring->file_lock);
    ASSERT_NE(ring->writing, nullptr) << "the file being written was left under the writer";
    EXPECT_EQ(ring->writing->number, 0);
    EXPECT_NE(ring->spare, 0) << "the file being written was made the spare";
  }
  EXPECT_TRUE(fs::exists(RingFile(0)));
  ASSERT_EQ(log_ring_file_write_single(ring, kFileSize, "next", 4), 4);  // file 1
  log_ring_file_close(ring);
  delete ring;
}

// The same through the keeper and the checkpoint thread: while the keeper
// holds a file it has opened and mapped but not yet published, a
// confirmation removes the files before the checkpoint and keeps that
// one, and the records the writer then puts into it are in the file.
TEST_F(PersistTest, TheKeeperKeepsTheFileItIsMappingFromRemoval) {
  constexpr int32_t kFileSize = 64 * 1024;
  Transport::Get().Install();
  log_producer *p = create_log_producer(PersistentConfig(base_, 4, kFileSize, 100000), nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  log_producer_client *client = get_log_producer_client(p);
  log_persistent_manager *store = Store(p);
  log_ring_file *ring = RingOf(store);
  HookGate gate;
  {
    plat::MutexLock file(ring->file_lock);
    ring->prepared_for_testing = [&](int64_t number) {
      if (number == 2) gate.HoldFirst();
    };
  }
  const auto cursor = [&] {
    plat::MutexLock lock(store->lock);
    return store->checkpoint.now_file_offset;
  };
  // Adds up to `end`; no early return before the producer is destroyed
  // (the keeper calls into this frame).
  const std::string pad(2000, 'p');
  int added = 0;
  const auto add_until = [&](int64_t end) {
    log_producer_result rc = LOG_PRODUCER_OK;
    while (rc == LOG_PRODUCER_OK && cursor() < end) rc = AddValue(client, Value(added++) + pad);
    return rc;
  };
  // Into the end of file 1: the keeper maps file 2.
  EXPECT_EQ(add_until(2 * kFileSize - 8 * 1024), LOG_PRODUCER_OK);
  const bool mapping = gate.WaitEntered(std::chrono::seconds(15));
  bool moved = false;
  bool kept = false;
  int32_t spare = -1;
  if (mapping) {
    // Sent and confirmed while the keeper holds file 2: the checkpoint
    // thread moves the checkpoint past file 0 and removes the files
    // before it.
    EXPECT_EQ(AddValue(client, "confirmed while held", 1), LOG_PRODUCER_OK);
    int64_t now_uuid;
    {
      plat::MutexLock lock(store->lock);
      now_uuid = store->checkpoint.now_log_uuid;
    }
    moved = tarvo_test::WaitUntil([&] {
      plat::MutexLock lock(store->lock);
      return store->checkpoint.start_log_uuid == now_uuid;
    });
    // One more pass of the checkpoint thread: the one that moved it has
    // removed the files by its end.
    log_persistent_manager_checkpoint_for_testing(store);
    kept = fs::exists(RingFile(2));
    plat::MutexLock file(ring->file_lock);
    spare = ring->spare;
  }
  gate.Release();
  EXPECT_TRUE(mapping) << "the keeper did not map file 2";
  if (mapping) {
    EXPECT_TRUE(moved) << "the confirmation did not move the checkpoint";
    // File 0, before the checkpoint, is kept as the spare (the keeper,
    // held at file 2, has not yet renamed it to file 3).
    EXPECT_EQ(spare, 0) << "file 0, before the checkpoint, is not the spare";
    EXPECT_TRUE(kept) << "the file being mapped was removed";
    // The writer goes on into file 2, published by the keeper.
    EXPECT_EQ(add_until(2 * kFileSize + 4 * 1024), LOG_PRODUCER_OK);
    EXPECT_NE(ReadBytes(RingFile(2)).find(Value(added - 1) + pad), std::string::npos)
        << "the records written into file 2 are not in it";
  }
  destroy_log_producer(p);
}

// The spare kept of the confirmed files is renamed to the next file the
// writer enters only where that file was removed, never over a file that
// is there (its earlier lap, or one made meanwhile by someone else), and
// stops being the spare when the ring comes round to its own file or it
// cannot be renamed.
TEST_F(PersistTest, TheSpareIsRenamedOnlyOverARemovedFile) {
  constexpr int32_t kFileSize = 64 * 1024;
  struct Case {
    const char *name;
    std::set<int> files;    // present before, each holding "file <i>"
    int32_t spare;
    int64_t number;         // the file the keeper prepares
    bool target_removed;    // as the ring knows it
    bool target_removed_after;
    bool renamed;
    int32_t spare_after;
    const char *target_holds;  // null: nothing there
    bool keep_spare_after;
  } cases[] = {
      {"renamed over a removed file", {0}, 0, 2, true, false, true, -1, "file 0", true},
      {"renamed where nothing ever was", {0}, 0, 2, false, false, true, -1, "file 0", true},
      {"a file at the name is written in place", {0, 2}, 0, 2, false, false, false, 0, "file 2", true},
      {"a file made there since its removal is written in place", {0, 2}, 0, 2, true, false, false, 0, "file 2", true},
      {"the spare's own file comes round", {1}, 1, 5, false, false, false, -1, "file 1", true},
      {"no spare", {}, -1, 2, true, true, false, -1, nullptr, true},
      {"a spare that is gone is given up", {}, 0, 2, true, true, false, -1, nullptr, false},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_);
    for (int i : tc.files) WriteBytes(RingFile(i), "file " + std::to_string(i));
    const int target = static_cast<int>(tc.number % 4);
    struct stat spare_before {};
    const bool spare_there = tc.spare >= 0 && ::stat(RingFile(tc.spare).c_str(), &spare_before) == 0;
    log_ring_file *ring = log_ring_file_open(base_.c_str(), 4, kFileSize, 0);
    ASSERT_NE(ring, nullptr);
    bool renamed;
    {
      plat::MutexLock lock(ring->file_lock);
      ring->spare = tc.spare;
      ring->file_removed[target] = tc.target_removed;
      renamed = log_ring_file_recycle_spare(ring, tc.number);
      EXPECT_EQ(ring->spare, tc.spare_after);
      EXPECT_EQ(ring->keep_spare, tc.keep_spare_after);
      EXPECT_EQ(ring->file_removed[target], tc.target_removed_after);
      if (renamed) {
        EXPECT_TRUE(ring->file_removed[tc.spare]);
      }
    }
    EXPECT_EQ(renamed, tc.renamed);
    if (tc.target_holds != nullptr) {
      EXPECT_EQ(ReadBytes(RingFile(target)), tc.target_holds);
    } else {
      EXPECT_FALSE(fs::exists(RingFile(target)));
    }
    if (renamed) {
      EXPECT_FALSE(fs::exists(RingFile(tc.spare)));
      struct stat after {};
      ASSERT_EQ(::stat(RingFile(target).c_str(), &after), 0);
      EXPECT_TRUE(spare_there && after.st_ino == spare_before.st_ino) << "the same file, cached pages and all";
    } else if (spare_there) {
      EXPECT_TRUE(fs::exists(RingFile(tc.spare)));
    }
    log_ring_file_close(ring);
    delete ring;
  }
}

// A writer that enters a file the keeper has not prepared maps it itself,
// and takes the ring's spare for it as the keeper would (the spare's pages
// are in the cache, a fresh file's the kernel zeroes as they are made
// ready): through a write and through a store into the mapping alike. No
// spare: a fresh file.
TEST_F(PersistTest, AWriterAheadOfTheKeeperTakesTheSpare) {
  constexpr int32_t kFileSize = 64 * 1024;
  struct Case {
    const char *name;
    bool through_mapping;  // log_ring_file_ready_span, else log_ring_file_write
    int32_t spare;
  } cases[] = {
      {"a write", false, 0},
      {"a store into the mapping", true, 0},
      {"a write, no spare", false, -1},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_);
    WriteBytes(RingFile(0), "file 0");
    struct stat spare_before {};
    ASSERT_EQ(::stat(RingFile(0).c_str(), &spare_before), 0);
    log_ring_file *ring = log_ring_file_open(base_.c_str(), 4, kFileSize, 0);
    ASSERT_NE(ring, nullptr);
    {
      plat::MutexLock lock(ring->file_lock);
      ring->spare = tc.spare;
      ring->file_removed[2] = true;
    }
    const std::string record(100, 'r');
    const int64_t offset = 2 * kFileSize;  // file 2, which nobody prepared
    if (tc.through_mapping) {
      // Not ready (no keeper): the writer enters the file all the same.
      EXPECT_EQ(log_ring_file_ready_span(ring, offset, record.size()), nullptr);
    } else {
      ASSERT_EQ(log_ring_file_write_single(ring, offset, record.data(), record.size()), 100);
    }
    {
      plat::MutexLock lock(ring->file_lock);
      ASSERT_NE(ring->writing, nullptr);
      EXPECT_EQ(ring->writing->number, 2);
      EXPECT_EQ(ring->spare, -1);
    }
    struct stat entered {};
    ASSERT_EQ(::stat(RingFile(2).c_str(), &entered), 0);
    if (tc.spare >= 0) {
      EXPECT_EQ(entered.st_ino, spare_before.st_ino) << "the spare did not become file 2";
      EXPECT_FALSE(fs::exists(RingFile(0)));
    } else {
      EXPECT_NE(entered.st_ino, spare_before.st_ino);
      EXPECT_EQ(ReadBytes(RingFile(0)), "file 0");
    }
    if (!tc.through_mapping) {
      EXPECT_EQ(ReadBytes(RingFile(2)).substr(0, record.size()), record);
    }
    log_ring_file_close(ring);
    delete ring;
  }
}

// The writer remembers the span of ready pages its last store went into
// and stores into it without looking at the file's ready pages again: a
// store that reaches past it looks again (and finds what the keeper made
// ready since), and once the file is no longer the one being written
// (removed under the writer here) a store goes into the file entered anew,
// never into the old mapping.
TEST_F(PersistTest, TheWritersSpanHoldsOnlyReadyPagesOfTheFileBeingWritten) {
  constexpr int32_t kFileSize = 64 * 1024;
  const int64_t page = static_cast<int64_t>(plat::file::raw::PageSize());
  log_ring_file *ring = log_ring_file_open(base_.c_str(), 4, kFileSize, 0);
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(ring->large_unit, 0) << "small pages: a store past the ready ones is written with pwrite";
  // Enters file 0, nothing of it ready.
  EXPECT_EQ(log_ring_file_ready_span(ring, 0, 100), nullptr);
  log_ring_write_file *first = ring->writing;
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->map, nullptr);
  // As the keeper does: pages [from, to) made ready, then published.
  const auto make_ready = [&](log_ring_write_file *file, int64_t to) {
    ASSERT_EQ(log_ring_file_make_ready(ring, file, 0, to), 0);
    file->ready.store(static_cast<uint64_t>(to / page));
  };
  make_ready(first, 4 * page);
  EXPECT_EQ(log_ring_file_ready_span(ring, 0, 100), first->map);
  EXPECT_EQ(log_ring_file_ready_span(ring, 100, 200), first->map + 100);
  const int64_t edge = 4 * page - 50;
  EXPECT_EQ(log_ring_file_ready_span(ring, edge, 100), nullptr) << "a store past the ready pages";
  make_ready(first, 8 * page);
  EXPECT_EQ(log_ring_file_ready_span(ring, edge, 100), first->map + edge) << "the pages made ready since";
  // File 0 removed while it is written (its mapping retired): the next
  // store enters it anew.
  log_ring_file_remove_file(ring, 0);
  EXPECT_EQ(ring->writing, nullptr);
  EXPECT_EQ(log_ring_file_ready_span(ring, edge + 100, 100), nullptr) << "a store into the retired mapping";
  log_ring_write_file *again = ring->writing;
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, first);
  make_ready(again, 8 * page);
  char *to = log_ring_file_ready_span(ring, edge + 100, 100);
  EXPECT_EQ(to, again->map + edge + 100);
  if (to != nullptr) std::memcpy(to, "entered anew", 12);
  EXPECT_EQ(ReadBytes(RingFile(0)).substr(static_cast<size_t>(edge + 100), 12), "entered anew");
  log_ring_file_close(ring);
  delete ring;
}

// A removal of confirmed files keeps one of them as the spare: the one left
// last that is there, and no second one while the ring has one.
TEST_F(PersistTest, RemovalKeepsTheFileLeftLastAsTheOnlySpare) {
  constexpr int32_t kFileSize = 64 * 1024;
  struct Case {
    const char *name;
    std::set<int> files;  // present before the removal
    int32_t spare_before;
    int32_t spare_after;
    std::set<int> files_after;
  } cases[] = {
      {"the file left last", {0, 1, 2}, -1, 2, {2, 3}},
      {"the last one that is there", {0, 1}, -1, 1, {1, 3}},
      {"none besides the one the ring has", {0, 1, 2}, 0, 0, {0, 3}},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_);
    for (int i : tc.files) WriteBytes(RingFile(i), "an older lap");
    log_ring_file *ring = log_ring_file_open(base_.c_str(), 4, kFileSize, 0);
    ASSERT_NE(ring, nullptr);
    const std::string record(100, 'r');
    ASSERT_EQ(log_ring_file_write_single(ring, 3 * kFileSize, record.data(), record.size()), 100);  // file 3
    {
      plat::MutexLock lock(ring->file_lock);
      ring->spare = tc.spare_before;
    }
    ASSERT_EQ(log_ring_file_clean(ring, 0, 3 * kFileSize), 0);
    {
      plat::MutexLock lock(ring->file_lock);
      EXPECT_EQ(ring->spare, tc.spare_after);
    }
    std::set<int> present;
    for (int i = 0; i < 4; ++i) {
      if (fs::exists(RingFile(i))) present.insert(i);
    }
    EXPECT_EQ(present, tc.files_after);
    log_ring_file_close(ring);
    delete ring;
  }
}

// Files the collector confirmed are reused as the next ones, with the
// records of their earlier lap still in them after the new records: the
// replay takes the new records only. (Written through a whole file's
// worth of confirmed logs, so that the file being written is one that had
// another name before.)
TEST_F(PersistTest, ReusedFilesGiveTheReplayOnlyTheirNewRecords) {
  constexpr int32_t kFileSize = 16 * 1024;
  Transport::Get().Install();
  log_producer *p = create_log_producer(PersistentConfig(base_, 4, kFileSize, 100000), nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  log_producer_client *client = get_log_producer_client(p);
  log_persistent_manager *store = Store(p);
  const auto cursor = [&] {
    plat::MutexLock lock(store->lock);
    return store->checkpoint.now_file_offset;
  };
  const auto all_confirmed = [&] {
    return tarvo_test::WaitUntil([&] {
      log_persistent_manager_sync_for_testing(store);
      plat::MutexLock lock(store->lock);
      return store->checkpoint.start_log_uuid == store->checkpoint.now_log_uuid;
    });
  };
  // Inodes seen at each name: a file being written whose inode was seen at
  // another name is a reused one.
  std::map<ino_t, std::set<int>> names_of;
  const auto note_inodes = [&] {
    for (int i = 0; i < 4; ++i) {
      struct stat st {};
      if (::stat(RingFile(i).c_str(), &st) == 0) names_of[st.st_ino].insert(i);
    }
  };
  // Records of 512 bytes after the first, so that in a reused file the
  // new records start where records of the earlier lap did: after the
  // last new one comes an intact record of the earlier lap.
  const auto numbered = [](const char *prefix, int i) {
    char text[16];
    std::snprintf(text, sizeof(text), "%s%05d", prefix, i);
    return std::string(text);
  };
  std::string pad(500, 'p');
  ASSERT_EQ(AddValue(client, numbered("old", 0) + pad), LOG_PRODUCER_OK);
  pad.resize(pad.size() + 512 - static_cast<size_t>(cursor()));
  ASSERT_EQ(AddValue(client, numbered("old", 1) + pad), LOG_PRODUCER_OK);
  const int64_t first = cursor() - 512;
  int old_logs = 2;
  bool reused = false;
  for (int round = 0; round < 40 && !reused; ++round) {
    // A file's worth of logs, confirmed, then the files as they are named.
    const int64_t end = cursor() + kFileSize;
    while (cursor() < end) ASSERT_EQ(AddValue(client, numbered("old", old_logs++) + pad), LOG_PRODUCER_OK);
    ASSERT_EQ(AddValue(client, numbered("old", old_logs++) + pad, 1), LOG_PRODUCER_OK);
    ASSERT_EQ((cursor() - first) % 512, 0) << "records of 512 bytes";
    ASSERT_TRUE(all_confirmed());
    note_inodes();
    // Reused: the file being written has had another name, and holds
    // records of its earlier lap after the write position.
    const int64_t at = cursor();
    const int index = static_cast<int>(at / kFileSize % 4);
    struct stat st {};
    ASSERT_EQ(::stat(RingFile(index).c_str(), &st), 0);
    const std::string bytes = ReadBytes(RingFile(index));
    reused = names_of[st.st_ino].size() > 1 && at % kFileSize < kFileSize / 2 &&
             bytes.find("old", static_cast<size_t>(at % kFileSize)) != std::string::npos;
  }
  ASSERT_TRUE(reused) << "no confirmed file was reused";
  // New logs, unconfirmed, into the start of the reused file.
  Transport::Get().Script({}, ScriptedAnswer{500});
  std::map<std::string, int> added;  // by name, without the pad
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(AddValue(client, numbered("new", i) + pad), LOG_PRODUCER_OK);
    added[numbered("new", i)] = 1;
  }
  log_persistent_manager_sync_for_testing(store);
  const int64_t end = cursor();
  destroy_log_producer(p);
  {
    // What follows the new records is an intact record of the earlier lap.
    const std::string bytes = ReadBytes(RingFile(static_cast<int>(end / kFileSize % 4)));
    const size_t at = static_cast<size_t>(end % kFileSize);
    ASSERT_LE(at + LOG_PERSISTENT_HEADER_SIZE, bytes.size());
    log_persistent_record_header h{};
    log_persistent_record_header_decode(bytes.data() + at, &h);
    ASSERT_EQ(h.magic, LOG_PERSISTENT_MAGIC_LANES);
    ASSERT_LE(at + LOG_PERSISTENT_HEADER_SIZE + static_cast<size_t>(h.length), bytes.size());
    ASSERT_TRUE(log_persistent_record_intact(&h, bytes.data() + at + LOG_PERSISTENT_HEADER_SIZE,
                                             static_cast<size_t>(h.length)));
  }
  std::map<std::string, int> replayed;
  for (const auto &[value, count] : ReplayAndCollect(base_, 4, kFileSize, 100000)) replayed[value.substr(0, 8)] += count;
  EXPECT_EQ(replayed, added);
}

TEST_F(PersistTest, CleanStartReplaysNothing) {
  Transport::Get().Install();
  log_producer_config *config = PersistentConfig(base_);
  log_persistent_manager *store = create_log_persistent_manager(config);
  ASSERT_NE(store, nullptr);
  log_producer_manager *manager = create_log_producer_manager(config);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(log_persistent_manager_recover(store, manager), 0);
  EXPECT_FALSE(store->is_invalid.load());
  {
    plat::MutexLock lock(manager->lock);
    EXPECT_EQ(manager->builder, nullptr);
  }
  destroy_log_producer_manager(manager);
  destroy_log_persistent_manager(store);
  destroy_log_producer_config(config);
  EXPECT_FALSE(fs::exists(base_ + ".idx"));
}

// The room rule: bytes awaiting confirmation + the new log + 1024 must fit
// the ring, and fewer than maxPersistentLogCount - 1 logs may wait.
TEST_F(PersistTest, RoomRefusalsAtTheLimits) {
  const int64_t kMiB = 1024 * 1024;
  log_producer_config *config = PersistentConfig(base_, 2, static_cast<int32_t>(kMiB), 10);
  log_persistent_manager *store = create_log_persistent_manager(config);
  ASSERT_NE(store, nullptr);
  struct Case {
    const char *name;
    int64_t unconfirmed_bytes;
    int64_t unconfirmed_logs;
    size_t length;
    bool room;
  } cases[] = {
      {"fills the ring to 1024 bytes", 0, 0, static_cast<size_t>(2 * kMiB - 1024), true},
      {"one byte past", 0, 0, static_cast<size_t>(2 * kMiB - 1023), false},
      {"past with bytes waiting", kMiB, 1, static_cast<size_t>(kMiB - 1023), false},
      {"eight logs waiting", 100, 8, 10, true},
      {"nine logs waiting", 100, 9, 10, false},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    plat::MutexLock lock(store->lock);
    store->checkpoint.start_file_offset = 5 * kMiB;
    store->checkpoint.now_file_offset = 5 * kMiB + tc.unconfirmed_bytes;
    store->checkpoint.start_log_uuid = 7000;
    store->checkpoint.now_log_uuid = 7000 + tc.unconfirmed_logs;
    EXPECT_EQ(log_persistent_manager_is_buffer_enough(store, tc.length), tc.room);
    EXPECT_FALSE(store->is_invalid.load());
  }
  {
    plat::MutexLock lock(store->lock);
    store->checkpoint.now_file_offset = store->checkpoint.start_file_offset - 1;
    EXPECT_FALSE(log_persistent_manager_is_buffer_enough(store, 1));
  }
  EXPECT_TRUE(store->is_invalid.load());
  destroy_log_persistent_manager(store);
  destroy_log_producer_config(config);
}

// A stored log meets the delay rule as a log kept in memory only does: a
// recent one is sent as it is, one older than the limit is dropped or sent
// re-stamped with now (dropDelayLog), whatever the time its record keeps.
// Each log's delay-rule line (of a log dropped or re-stamped) is written
// once, and only for a log the store takes.
TEST_F(PersistTest, StoredLogsMeetTheDelayRule) {
  struct Case {
    const char *name;
    uint32_t time;
    int drop_delay_log;
    bool sent;
    uint32_t sent_time;
    const char *line;  // the rule's line, if any
  } cases[] = {
      {"recent", kT0 - 60, 1, true, kT0 - 60, nullptr},
      {"too old, dropped", kT0 - 8 * 86400, 1, false, 0, "drop log because of too old log time"},
      {"too old, re-stamped", kT0 - 8 * 86400, 0, true, kT0, "fix log time because of too old log time"},
  };
  int run = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tarvo_test::LogCapture logs;
    Transport::Get().Install();
    log_producer_config *config = PersistentConfig(base_ + std::to_string(run++));
    log_producer_config_set_drop_delay_log(config, c.drop_delay_log);
    log_producer *p = create_log_producer(config, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    log_producer_client *client = get_log_producer_client(p);
    EXPECT_EQ(AddValueAt(client, c.time, "aged"), LOG_PRODUCER_OK);
    // A recent log after it, so that the group goes either way.
    EXPECT_EQ(AddValueAt(client, kT0, "last", 1), LOG_PRODUCER_OK);
    ASSERT_TRUE(Transport::Get().WaitFor(1));
    std::vector<std::pair<std::string, uint32_t>> sent;
    for (const auto &post : Transport::Get().Posts()) {
      for (const auto &log : DecodePost(post).logs) sent.emplace_back(log.contents.at(0).second, log.time);
    }
    std::vector<std::pair<std::string, uint32_t>> expected;
    if (c.sent) expected.emplace_back("aged", c.sent_time);
    expected.emplace_back("last", kT0);
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(logs.Count("because of too old log time"), c.line != nullptr ? 1u : 0u);
    if (c.line != nullptr) {
      EXPECT_EQ(logs.Count(c.line), 1u);
    }
    destroy_log_producer(p);
  }
}

// An add's log reaches the collector as it was added however its copy into
// the producer's group is made: by the first add (which saves the first
// checkpoint as well), in the pass that stores the record into ready
// pages (the adds after it; logs that end anywhere in the pass's steps),
// where the delay rule re-stamps a copy, and by the add that closes the
// group.
TEST_F(PersistTest, LogsReachTheCollectorAsAddedWhicheverWayTheyAreCopied) {
  Transport::Get().Install();
  log_producer_config *config = PersistentConfig(base_);
  log_producer_config_set_drop_delay_log(config, 0);
  log_producer *p = create_log_producer(config, nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  log_producer_client *client = get_log_producer_client(p);
  log_persistent_manager *store = Store(p);
  log_persistent_manager_sync_for_testing(store);  // the first pages ready
  // Each add stores its record through the mapping: the adds after the
  // first (nothing else adding) make the group's copy in that pass.
  const auto add = [&](uint32_t time, const std::string &value, int flush) {
    const int64_t from = WriteOffset(store);
    const log_producer_result rc = AddValueAt(client, time, value, flush);
    EXPECT_TRUE(StoredThroughTheMapping(store, from, WriteOffset(store))) << value.size() << " bytes written with pwrite";
    return rc;
  };
  ASSERT_EQ(add(kT0, "first", 0), LOG_PRODUCER_OK);
  std::vector<std::pair<std::string, uint32_t>> expected{{"first", kT0}};
  for (size_t length : {1, 20, 27, 28, 29, 60, 61, 90, 1200, 1479}) {
    std::string value(length, 'a');
    for (size_t i = 0; i < length; ++i) value[i] = static_cast<char>('a' + (i * 7 + length) % 26);
    ASSERT_EQ(add(kT0 - 1, value, 0), LOG_PRODUCER_OK);
    expected.emplace_back(value, kT0 - 1);
  }
  ASSERT_EQ(add(kT0 - 8 * 86400, "re-stamped", 0), LOG_PRODUCER_OK);
  expected.emplace_back("re-stamped", kT0);
  ASSERT_EQ(add(kT0 - 2, "closing", 1), LOG_PRODUCER_OK);
  expected.emplace_back("closing", kT0 - 2);
  ASSERT_TRUE(Transport::Get().WaitFor(1));
  std::vector<std::pair<std::string, uint32_t>> sent;
  for (const auto &post : Transport::Get().Posts()) {
    for (const auto &log : DecodePost(post).logs) sent.emplace_back(log.contents.at(0).second, log.time);
  }
  EXPECT_EQ(sent, expected);
  destroy_log_producer(p);
}

// With forceFlushDisk an add answers only after a sync that covers its
// record (the part in the file the record ends in: the part before was
// synced when the write left that file), whichever way the record went:
// the first add (which saves the first checkpoint, its log handed over
// after the record is written), the adds into ready pages (whose pass
// hands the log over), and the add whose record runs from file 0 into
// file 1, written with pwrite (its log handed over after the write).
TEST_F(PersistTest, ForceFlushedAddsAnswerAfterASyncOfTheirRecord) {
  constexpr int32_t kFileSize = 64 * 1024;
  Transport::Get().Install();
  Transport::Get().Script({}, ScriptedAnswer{500});  // nothing confirmed: no file is removed
  log_producer_config *config = PersistentConfig(base_, 4, kFileSize);
  log_producer_config_set_persistent_force_flush(config, 1);
  log_producer *p = create_log_producer(config, nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  log_producer_client *client = get_log_producer_client(p);
  log_persistent_manager *store = Store(p);
  log_ring_file *ring = RingOf(store);
  // The ring bytes [first, second) each sync covered ({-1, -1}: not of the
  // file being written). The adds, on this thread, are the only syncers.
  std::vector<std::pair<int64_t, int64_t>> synced;
  log_ring_file_set_syncer_for_testing(ring, [&](int fd, void *address, size_t length) {
    std::pair<int64_t, int64_t> range{-1, -1};
    {
      plat::MutexLock file(ring->file_lock);
      if (const log_ring_write_file *w = ring->writing; w != nullptr && w->fd == fd) {
        const int64_t start = w->number * ring->file_size;
        const int64_t from = address == nullptr ? start : start + (static_cast<char *>(address) - w->map);
        range = {from, address == nullptr ? start + ring->file_size : from + static_cast<int64_t>(length)};
      }
    }
    synced.push_back(range);
    return address != nullptr ? plat::file::raw::SyncMapping(address, length) : plat::file::raw::SyncData(fd);
  });
  log_persistent_manager_sync_for_testing(store);  // file 0's pages ready
  const std::string pad(2000, 'p');
  int mapped = 0;      // adds after the first stored through ready pages
  int straddling = 0;  // adds whose record runs into file 1 (written with pwrite)
  for (int added = 0; WriteOffset(store) < kFileSize + 8 * 1024; ++added) {
    SCOPED_TRACE("add " + std::to_string(added));
    const size_t syncs_before = synced.size();
    const int64_t from = WriteOffset(store);
    ASSERT_EQ(AddValue(client, Value(added) + pad), LOG_PRODUCER_OK);
    const int64_t to = WriteOffset(store);
    const int64_t in_file = std::max(from, (to - 1) / kFileSize * kFileSize);
    bool covered = false;
    for (size_t i = syncs_before; i < synced.size(); ++i) {
      covered = covered || (synced[i].first <= in_file && to <= synced[i].second);
    }
    EXPECT_TRUE(covered) << "answered before its record [" << from << ", " << to << ") was synced";
    const bool through_mapping = StoredThroughTheMapping(store, from, to);
    if (added > 0 && through_mapping) ++mapped;
    if (from < kFileSize && to > kFileSize) {
      ++straddling;
      EXPECT_FALSE(through_mapping);
    }
  }
  destroy_log_producer(p);
  EXPECT_GE(mapped, 1) << "no add went through ready pages";
  EXPECT_EQ(straddling, 1) << "no record runs into file 1";
}

TEST_F(PersistTest, TenthUnconfirmedLogIsRefusedAndNeverReachesTheManager) {
  Transport::Get().Install();
  log_producer *p = create_log_producer(PersistentConfig(base_, 4, 64 * 1024, 10), nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  log_persistent_manager_sync_for_testing(Store(p));  // the adds taken go into ready pages
  log_producer_client *client = get_log_producer_client(p);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(AddValue(client, Value(i)), LOG_PRODUCER_OK) << i;
  {
    // Refused by the store: the delay rule is not asked, and says nothing.
    tarvo_test::LogCapture logs;
    EXPECT_EQ(AddValueAt(client, kT0 - 8 * 86400, "aged"), LOG_PRODUCER_DROP_ERROR);
    EXPECT_FALSE(logs.Contains("too old log time"));
  }
  EXPECT_EQ(AddValue(client, Value(9)), LOG_PRODUCER_DROP_ERROR);
  log_producer_manager *manager = log_producer_client_manager_for_testing(client);
  {
    plat::MutexLock lock(manager->lock);
    ASSERT_NE(manager->builder, nullptr);
    EXPECT_EQ(manager->builder->grp->n_logs, 9u);
  }
  destroy_log_producer(p);
  EXPECT_EQ(Received(), Once(Range(0, 9)));
}

TEST_F(PersistTest, IndexIsRewrittenThroughBakAfter1024Checkpoints) {
  // An index that already holds 1023 checkpoints (all of an empty store).
  std::string records;
  for (int i = 0; i < 1023; ++i) {
    int64_t words[12] = {0, 0, 0, 0, 0, 7, 7, 14, 0, 0, 0, 0};
    records.append(reinterpret_cast<const char *>(words), sizeof(words));
  }
  WriteBytes(base_ + ".idx", records);
  Transport::Get().Install();
  log_producer_config *config = PersistentConfig(base_);
  log_persistent_manager *store = create_log_persistent_manager(config);
  log_producer_manager *manager = create_log_producer_manager(config);
  ASSERT_NE(store, nullptr);
  ASSERT_NE(manager, nullptr);
  ASSERT_EQ(log_persistent_manager_recover(store, manager), 0);
  tarvo_test::LogCapture logs;
  obx_log_set_level(OBX_LOG_INFO);
  for (int i = 1024; i <= 1025; ++i) {
    plat::MutexLock index(store->index_lock);
    store->durable.start_log_uuid = i;
    store->durable.now_log_uuid = i + 1;
    store->durable.start_file_offset = 50 * i;
    store->durable.now_file_offset = 50 * (i + 1);
    ASSERT_EQ(save_log_checkpoint(store), 0) << i;
    if (i == 1024) {
      EXPECT_EQ(fs::file_size(base_ + ".idx"), 98304u);
      EXPECT_FALSE(logs.Contains("start switch checkpoint index file"));
    }
  }
  obx_log_set_level(OBX_LOG_WARN);
  EXPECT_TRUE(logs.Contains("start switch checkpoint index file"));
  EXPECT_FALSE(fs::exists(base_ + ".idx.bak"));
  const std::string index = ReadBytes(base_ + ".idx");
  ASSERT_EQ(index.size(), 96u);
  int64_t words[12];
  std::memcpy(words, index.data(), 96);
  EXPECT_EQ(words[3], 50 * 1025);
  EXPECT_EQ(words[4], 50 * 1026);
  EXPECT_EQ(words[5], 1025);
  EXPECT_EQ(words[6], 1026);
  EXPECT_EQ(words[7], words[3] + words[4] + words[5] + words[6]);
  for (int i : {0, 1, 2, 8, 9, 10, 11}) EXPECT_EQ(words[i], 0) << i;
  struct stat st {};
  ASSERT_EQ(::stat((base_ + ".idx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  destroy_log_producer_manager(manager);
  destroy_log_persistent_manager(store);
  destroy_log_producer_config(config);
}

// Damage in the style of storage-engine tests: recovery never crashes and
// every intact record up to the damage is replayed once.
TEST_F(PersistTest, DamagedRingFilesKeepEveryIntactRecord) {
  struct Case {
    const char *name;
    void (*damage)(PersistTest *, const std::vector<size_t> &);
    std::vector<int> expected;
  } cases[] = {
      {"ring file cut inside record 12",
       [](PersistTest *t, const std::vector<size_t> &at) {
         fs::resize_file(t->RingFile(0), at[12] + 40);
       },
       Range(0, 12)},
      {"ring file cut inside a header",
       [](PersistTest *t, const std::vector<size_t> &at) {
         fs::resize_file(t->RingFile(0), at[15] + 5);
       },
       Range(0, 15)},
      {"byte flipped in the body of record 7",
       [](PersistTest *t, const std::vector<size_t> &at) {
         std::string ring = t->ReadBytes(t->RingFile(0));
         ring[at[7] + 32 + 12] ^= 0x20;
         t->WriteBytes(t->RingFile(0), ring);
       },
       AllBut({7})},
      {"magic of record 7 flipped",
       [](PersistTest *t, const std::vector<size_t> &at) {
         std::string ring = t->ReadBytes(t->RingFile(0));
         ring[at[7] + 3] ^= 0x01;
         t->WriteBytes(t->RingFile(0), ring);
       },
       Range(0, 7)},
      // A damaged length cannot be trusted to find the next record: the
      // replay finds it by its magic and check word.
      {"length of record 3 flipped to a huge value",
       [](PersistTest *t, const std::vector<size_t> &at) {
         std::string ring = t->ReadBytes(t->RingFile(0));
         ring[at[3] + 16 + 5] = 0x7f;
         t->WriteBytes(t->RingFile(0), ring);
       },
       AllBut({3})},
      {"length of record 3 one byte longer",
       [](PersistTest *t, const std::vector<size_t> &at) {
         std::string ring = t->ReadBytes(t->RingFile(0));
         ring[at[3] + 16] += 1;
         t->WriteBytes(t->RingFile(0), ring);
       },
       AllBut({3})},
      {"length of record 3 zero, length of record 9 ten bytes shorter",
       [](PersistTest *t, const std::vector<size_t> &at) {
         std::string ring = t->ReadBytes(t->RingFile(0));
         std::memset(&ring[at[3] + 16], 0, 8);
         ring[at[9] + 16] -= 10;
         t->WriteBytes(t->RingFile(0), ring);
       },
       AllBut({3, 9})},
      {"length of the last record doubled",
       [](PersistTest *t, const std::vector<size_t> &at) {
         std::string ring = t->ReadBytes(t->RingFile(0));
         ring[at[kLogs - 1] + 16] *= 2;
         t->WriteBytes(t->RingFile(0), ring);
       },
       Range(0, kLogs - 1)},
      {"header of record 5 zeroed",
       [](PersistTest *t, const std::vector<size_t> &at) {
         std::string ring = t->ReadBytes(t->RingFile(0));
         std::memset(&ring[at[5]], 0, 32);
         t->WriteBytes(t->RingFile(0), ring);
       },
       Range(0, 5)},
      {"ring file removed", [](PersistTest *t, const std::vector<size_t> &) { fs::remove(t->RingFile(0)); },
       {}},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_);
    WriteUnsent(base_);
    std::vector<size_t> offsets = RecordOffsets();
    ASSERT_EQ(offsets.size(), static_cast<size_t>(kLogs));
    tc.damage(this, offsets);
    EXPECT_EQ(ReplayAndCollect(base_), Once(tc.expected));
    // Whatever recovery decided, the store works afterwards.
    Transport::Get().Install();
    log_producer *p = create_log_producer(PersistentConfig(base_), nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(AddValue(get_log_producer_client(p), "after"), LOG_PRODUCER_OK);
    destroy_log_producer(p);
    EXPECT_EQ(Received(), (std::map<std::string, int>{{"after", 1}}));
  }
}

// A ring as a store of an earlier version left it (records whose check is
// one chain): three logs ("v00", "v01-" and 120 'a', "v02") added while the
// collector refused everything, at the fake time kT0, and the checkpoint
// of the first add. An upgraded agent replays them, writes its own records
// after them, and a later start replays both kinds; a damaged record of
// the earlier kind is passed over to the next intact one of that kind.
const std::string kEarlierRing(
      "\xf5\x67\xdf\x76\x5b\x6a\x21\xf7\x00\x00\x2a\x36\xfe\x9c\x97\x17"
      "\x12\x00\x00\x00\x00\x00\x00\x00\xaf\x6c\x0b\x1b\xff\xe7\xca\x5f"
      "\x0a\x10\x08\x80\xe2\xcf\xaa\x06\x12\x08\x0a\x01\x6e\x12\x03\x76"
      "\x30\x30\xf5\x67\xdf\x76\x5b\x6a\x21\xf7\x01\x00\x2a\x36\xfe\x9c"
      "\x97\x17\x8d\x00\x00\x00\x00\x00\x00\x00\x24\xb5\xc5\x56\xb5\x15"
      "\x66\xa9\x0a\x8a\x01\x08\x80\xe2\xcf\xaa\x06\x12\x81\x01\x0a\x01"
      "\x6e\x12\x7c\x76\x30\x31\x2d\x61\x61\x61\x61\x61\x61\x61\x61\x61"
      "\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61"
      "\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61"
      "\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61"
      "\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61"
      "\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61"
      "\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61"
      "\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\x61\xf5"
      "\x67\xdf\x76\x5b\x6a\x21\xf7\x02\x00\x2a\x36\xfe\x9c\x97\x17\x12"
      "\x00\x00\x00\x00\x00\x00\x00\x06\x79\x6a\x7f\x47\x03\x97\x34\x0a"
      "\x10\x08\x80\xe2\xcf\xaa\x06\x12\x08\x0a\x01\x6e\x12\x03\x76\x30"
      "\x32",
    273);
const std::string kEarlierIndex(
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x32\x00\x00\x00\x00\x00\x00\x00\x00\x00\x2a\x36\xfe\x9c\x97\x17"
      "\x01\x00\x2a\x36\xfe\x9c\x97\x17\x33\x00\x54\x6c\xfc\x39\x2f\x2f"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
    96);

TEST_F(PersistTest, RingsOfEarlierVersionsAreReplayedWithTheRecordsWrittenAfterThem) {
  const std::string long_value = "v01-" + std::string(120, 'a');
  struct Case {
    const char *name;
    size_t flip_at;  // a byte of the ring flipped, or npos
    std::map<std::string, int> replayed_first;
  } cases[] = {
      {"as written", std::string::npos, {{"v00", 1}, {long_value, 1}, {"v02", 1}}},
      // A byte of the second record's log ("v01-aaa...").
      {"second record damaged", 50 + 32 + 40, {{"v00", 1}, {"v02", 1}}},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_);
    std::string ring = kEarlierRing;
    if (tc.flip_at != std::string::npos) ring[tc.flip_at] ^= 0x01;
    WriteBytes(RingFile(0), ring);
    WriteBytes(base_ + ".idx", kEarlierIndex);
    // The upgraded agent: replays the earlier records (the collector
    // refuses them, so they stay), then adds two of its own.
    Transport::Get().Install();
    Transport::Get().Script({}, ScriptedAnswer{500});
    log_producer *p = create_log_producer(PersistentConfig(base_), nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(Store(p)->is_invalid.load());
    for (int i = 3; i < 5; ++i) ASSERT_EQ(AddValue(get_log_producer_client(p), Value(i)), LOG_PRODUCER_OK);
    log_persistent_manager_sync_for_testing(Store(p));
    destroy_log_producer(p);
    // The new records follow the earlier ones in the same file, with the
    // magic of the records written now.
    const std::string after = ReadBytes(RingFile(0));
    ASSERT_GE(after.size(), ring.size());
    EXPECT_EQ(after.substr(0, ring.size()), ring);
    std::vector<uint64_t> magics;
    for (size_t at : RecordOffsets()) {
      log_persistent_record_header h{};
      log_persistent_record_header_decode(after.data() + at, &h);
      magics.push_back(h.magic);
    }
    EXPECT_EQ(magics, (std::vector<uint64_t>{LOG_PERSISTENT_MAGIC, LOG_PERSISTENT_MAGIC, LOG_PERSISTENT_MAGIC,
                                             LOG_PERSISTENT_MAGIC_LANES, LOG_PERSISTENT_MAGIC_LANES}));
    // The next start replays both kinds, once.
    std::map<std::string, int> expected = tc.replayed_first;
    expected["v03"] = 1;
    expected["v04"] = 1;
    EXPECT_EQ(ReplayAndCollect(base_), expected);
    EXPECT_EQ(ReplayAndCollect(base_), (std::map<std::string, int>{}));
  }
}

TEST_F(PersistTest, DamagedIndexFallsBackToAnOlderCheckpoint) {
  // Five logs delivered and confirmed, then ten that are not.
  Transport::Get().Install();
  log_producer *p = create_log_producer(PersistentConfig(base_), nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  log_producer_client *client = get_log_producer_client(p);
  log_persistent_manager *store = Store(p);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(AddValue(client, Value(i), i == 4), LOG_PRODUCER_OK);
    if (i == 0) log_persistent_manager_sync_for_testing(store);  // the first checkpoint
  }
  ASSERT_TRUE(Transport::Get().WaitFor(1));
  ASSERT_TRUE(tarvo_test::WaitUntil([&] {
    log_persistent_manager_sync_for_testing(store);
    plat::MutexLock lock(store->lock);
    return store->checkpoint.start_log_uuid == store->checkpoint.now_log_uuid;
  }));
  Transport::Get().Script({}, ScriptedAnswer{500});
  for (int i = 5; i < 15; ++i) ASSERT_EQ(AddValue(client, Value(i)), LOG_PRODUCER_OK);
  log_persistent_manager_sync_for_testing(store);
  destroy_log_producer(p);

  std::string index = ReadBytes(base_ + ".idx");
  ASSERT_GE(index.size(), 192u);
  index[index.size() - 96 + 40] ^= 0x04;  // start uuid of the last checkpoint
  WriteBytes(base_ + ".idx", index);
  // The older checkpoint replays the delivered logs again; nothing is lost.
  std::map<std::string, int> seen = ReplayAndCollect(base_);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(seen[Value(i)], 1) << i;

  // With no intact checkpoint at all, recovery starts a fresh store.
  WriteUnsent(base_, 3);
  WriteBytes(base_ + ".idx", std::string(96, '\x5a'));
  Transport::Get().Install();
  tarvo_test::LogCapture logs;
  p = create_log_producer(PersistentConfig(base_), nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(logs.Contains("recover log persistent manager failed, result -3"));
  EXPECT_FALSE(Store(p)->is_invalid.load());
  EXPECT_EQ(AddValue(get_log_producer_client(p), "fresh"), LOG_PRODUCER_OK);
  destroy_log_producer(p);
  EXPECT_EQ(Received(), (std::map<std::string, int>{{"fresh", 1}}));
}

// Confirmations arrive out of order (several senders, a group dropped while
// older ones are in flight); the checkpoint moves only over a complete run,
// ignores what is below it, and only finished results count.
TEST_F(PersistTest, ConfirmationsInAnyOrderMoveTheCheckpointOverCompleteRuns) {
  Transport::Get().Install();
  log_producer_config *config = PersistentConfig(base_);
  log_persistent_manager *store = create_log_persistent_manager(config);
  log_producer_manager *manager = create_log_producer_manager(config);
  ASSERT_NE(store, nullptr);
  ASSERT_NE(manager, nullptr);
  ASSERT_EQ(log_persistent_manager_recover(store, manager), 0);
  int64_t first;
  int64_t end_offset;
  {
    plat::MutexLock lock(store->lock);
    first = store->checkpoint.now_log_uuid;
    for (int i = 0; i < 10; ++i) {
      std::string log = "\x0a\x02\x08\x01";
      ASSERT_EQ(log_persistent_manager_save_log(store, log.data(), log.size()), LOG_PRODUCER_OK);
    }
    end_offset = store->checkpoint.now_file_offset;
  }
  auto confirm = [&](log_producer_result result, int64_t from, int64_t to) {
    on_log_persistent_manager_send_done_uuid("", result, 0, 0, "", "", nullptr, store, first + from,
                                             first + to);
    log_persistent_manager_sync_for_testing(store);
    plat::MutexLock lock(store->lock);
    return store->checkpoint.start_log_uuid - first;
  };
  EXPECT_EQ(confirm(LOG_PRODUCER_OK, 5, 9), 0) << "a gap before it";
  EXPECT_EQ(confirm(LOG_PRODUCER_SEND_EXIT_BUFFERED, 0, 4), 0) << "left for the next start";
  EXPECT_EQ(confirm(LOG_PRODUCER_SEND_NETWORK_ERROR, 0, 4), 0);
  EXPECT_EQ(confirm(LOG_PRODUCER_DROP_ERROR, 0, 2), 3);
  EXPECT_EQ(confirm(LOG_PRODUCER_INVALID, 3, 4), 10) << "the gap closed";
  {
    plat::MutexLock lock(store->lock);
    EXPECT_EQ(store->checkpoint.start_file_offset, end_offset);
  }
  EXPECT_EQ(confirm(LOG_PRODUCER_OK, 0, 4), 10) << "below the checkpoint: ignored";
  EXPECT_FALSE(store->is_invalid.load());
  on_log_persistent_manager_send_done_uuid("", LOG_PRODUCER_OK, 0, 0, "", "", nullptr, store, -1, -1);
  EXPECT_FALSE(store->is_invalid.load()) << "a buffer that never went through the store";
  // The checkpoint on disk says the same.
  std::string index = ReadBytes(base_ + ".idx");
  ASSERT_GE(index.size(), 96u);
  int64_t words[12];
  std::memcpy(words, index.data() + index.size() - 96, 96);
  EXPECT_EQ(words[5], first + 10);
  EXPECT_EQ(words[3], end_offset);

  struct Bad {
    const char *name;
    int64_t from, to;
  } bad[] = {{"reversed", 3, 1}, {"negative", -first - 5, 1}, {"past the newest", 9, 10}};
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.name);
    store->is_invalid.store(false);
    on_log_persistent_manager_send_done_uuid("", LOG_PRODUCER_OK, 0, 0, "", "", nullptr, store,
                                             first + b.from, first + b.to);
    EXPECT_TRUE(store->is_invalid.load());
  }
  destroy_log_producer_manager(manager);
  destroy_log_persistent_manager(store);
  destroy_log_producer_config(config);
}

// A log refused at a full group queue is reported to the store, so the
// confirmations of the groups around it still close every gap (unreported,
// the checkpoint would stop below it for good).
TEST_F(PersistTest, LogsDroppedAtAFullQueueDoNotStallTheCheckpoint) {
  Transport::Get().Install();
  Transport::Get().Script({}, ScriptedAnswer{-1});
  log_producer_config *config = PersistentConfig(base_);
  log_producer_config_set_send_thread_count(config, 0);  // the flusher sends, and is held
  log_producer *p = create_log_producer(config, nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  // The first pages ready: the adds hand their logs over in the pass that
  // stores their records, and the refusal comes back from there.
  log_persistent_manager_sync_for_testing(Store(p));
  log_producer_client *client = get_log_producer_client(p);
  log_producer_manager *manager = log_producer_client_manager_for_testing(client);
  ASSERT_EQ(AddValue(client, "blocking", 1), LOG_PRODUCER_OK);
  ASSERT_TRUE(Transport::Get().WaitFor(1));
  const int slots =
      log_producer_group_queue_slots(config->maxBufferBytes, config->logBytesPerPackage);
  for (int i = 0; i < slots; ++i) ASSERT_EQ(AddValue(client, Value(i), 1), LOG_PRODUCER_OK);
  EXPECT_EQ(AddValue(client, "over", 1), LOG_PRODUCER_DROP_ERROR);

  Transport::Get().Script({}, ScriptedAnswer{200});
  log_producer_client_network_recover(client);
  log_persistent_manager *store = Store(p);
  ASSERT_TRUE(tarvo_test::WaitUntil([&] {
    log_producer_manager_wake_flusher_for_testing(manager);
    return Received().size() == static_cast<size_t>(slots) + 1;
  }));
  ASSERT_EQ(AddValue(client, "last", 1), LOG_PRODUCER_OK);
  ASSERT_TRUE(tarvo_test::WaitUntil([&] {
    log_producer_manager_wake_flusher_for_testing(manager);
    log_persistent_manager_sync_for_testing(store);
    plat::MutexLock lock(store->lock);
    return store->checkpoint.start_log_uuid == store->checkpoint.now_log_uuid;
  }));
  EXPECT_FALSE(store->is_invalid.load());
  destroy_log_producer(p);
  std::map<std::string, int> seen = Received();
  EXPECT_EQ(seen.count("over"), 0u);
  EXPECT_EQ(seen["last"], 1);
  EXPECT_EQ(ReplayAndCollect(base_), (std::map<std::string, int>{}));
}

}  // namespace
