// Producer manager: group closing by count, bytes, age and flush on a
// monotonic clock; the buffer budget and queue limits; queue sizing; pack ids;
// the delay rule.
#include "c_producer/src/log_producer_manager.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "c_producer/src/log_producer_client.h"
#include "c_producer/src/log_producer_runs.h"
#include "producer_test_support.h"

namespace {

using producer_test::DecodedGroup;
using producer_test::DecodePost;
using producer_test::ScriptedAnswer;
using producer_test::Transport;

using producer_test::kT0;
using producer_test::Results;

// A producer with fake clocks and the scripted transport; the test drives
// the flusher with explicit wake-ups.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Transport::Get().Install();
    config_ = create_log_producer_config();
    log_producer_config_set_endpoint(config_, "https://collector.test/rum/mobile/upload");
    log_producer_config_set_isRum(config_, "1");
    log_producer_config_set_source(config_, "iOS");
    log_producer_config_set_send_thread_count(config_, 1);
  }
  void TearDown() override {
    if (producer_) destroy_log_producer(producer_);
    if (!started_) destroy_log_producer_config(config_);  // else the producer owned it
    Transport::Get().OnPost(nullptr);
    log_set_http_post_func(nullptr);
  }
  void Start() {
    producer_ = create_log_producer(config_, &Results::OnDone, &results_);
    ASSERT_NE(producer_, nullptr);
    started_ = true;
    client_ = get_log_producer_client(producer_);
    manager_ = log_producer_client_manager_for_testing(client_);
  }
  // One log with the pair "key" = value, pair by pair, or in runs as the
  // agent's bridge adds (with runs_ set), which takes room in the open
  // group without the mutex where it can.
  log_producer_result Add(const std::string &value, int flush = 0, uint32_t t = kT0) {
    char k[] = "key";
    std::string v = value;
    char *keys[] = {k};
    char *values[] = {v.data()};
    if (runs_) {
      uint32_t kl[] = {3}, vl[] = {static_cast<uint32_t>(v.size())};
      const log_pair_run run{nullptr, 0, 1, keys, kl, values, vl};
      return log_producer_client_add_log_runs(client_, t, &run, 1, flush);
    }
    int32_t kl[] = {3}, vl[] = {static_cast<int32_t>(v.size())};
    return log_producer_client_add_log_with_len_time_int32(client_, t, 1, keys, kl, values, vl, flush);
  }
  // Number of logs in the open group (0 when none is open).
  uint64_t OpenLogs() { return log_producer_manager_open_logs_for_testing(manager_); }
  // Asks the flusher for passes and waits until two more have run.
  void PumpFlusher() {
    uint64_t start = manager_->flush_passes.load();
    for (int i = 0; i < 500 && manager_->flush_passes.load() < start + 2; ++i) {
      log_producer_manager_wake_flusher_for_testing(manager_);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(manager_->flush_passes.load(), start + 2);
  }

  producer_test::ScopedFakeClocks clocks_{kT0, 1000000};  // steady: exactly second 1000
  log_producer_config *config_ = nullptr;
  log_producer *producer_ = nullptr;
  log_producer_client *client_ = nullptr;
  log_producer_manager *manager_ = nullptr;
  bool started_ = false;
  bool runs_ = false;
  Results results_;
};

// The closing rules, for logs added pair by pair and in runs.
class ManagerCloseTest : public ManagerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    runs_ = GetParam();
  }
};
INSTANTIATE_TEST_SUITE_P(Forms, ManagerCloseTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "InRuns" : "PairByPair";
                         });

TEST_P(ManagerCloseTest, CountClosesTheGroupOnTheLastLog) {
  log_producer_config_set_packet_log_count(config_, 1024);
  Start();
  for (int i = 0; i < 1023; ++i) ASSERT_EQ(Add("v" + std::to_string(i)), LOG_PRODUCER_OK);
  EXPECT_EQ(OpenLogs(), 1023u);
  ASSERT_EQ(Add("last"), LOG_PRODUCER_OK);
  EXPECT_EQ(OpenLogs(), 0u);
  ASSERT_TRUE(Transport::Get().WaitFor(1));
  DecodedGroup g = DecodePost(Transport::Get().Posts()[0]);
  ASSERT_EQ(g.logs.size(), 1024u);
  EXPECT_EQ(g.logs[0].contents[0].second, "v0");
  EXPECT_EQ(g.logs[1023].contents[0].second, "last");
  EXPECT_EQ(g.logs[5].time, kT0);
}

TEST_P(ManagerCloseTest, BytesCloseTheGroupOnceReached) {
  log_producer_config_set_packet_log_bytes(config_, 112);
  Start();
  std::string v(20, 'x');  // each log encodes to 37 bytes
  ASSERT_EQ(Add(v), LOG_PRODUCER_OK);
  ASSERT_EQ(Add(v), LOG_PRODUCER_OK);
  ASSERT_EQ(Add(v), LOG_PRODUCER_OK);
  EXPECT_EQ(OpenLogs(), 3u);  // 111 bytes
  ASSERT_EQ(Add(v), LOG_PRODUCER_OK);
  EXPECT_EQ(OpenLogs(), 0u);
  ASSERT_TRUE(Transport::Get().WaitFor(1));
  EXPECT_EQ(DecodePost(Transport::Get().Posts()[0]).logs.size(), 4u);
}

TEST_P(ManagerCloseTest, FlushClosesAtOnce) {
  Start();
  ASSERT_EQ(Add("only", 1), LOG_PRODUCER_OK);
  EXPECT_EQ(OpenLogs(), 0u);
  ASSERT_TRUE(Transport::Get().WaitFor(1));
  EXPECT_EQ(DecodePost(Transport::Get().Posts()[0]).logs.size(), 1u);
}

// Ages on the monotonic clock: an add closes at 3 whole seconds, the
// flusher once more than 3 whole seconds have passed.
TEST_P(ManagerCloseTest, AgeClosesByAddAtThreeAndByFlusherAfterThree) {
  Start();
  ASSERT_EQ(Add("a"), LOG_PRODUCER_OK);  // opened at second 1000
  clocks_.AdvanceSteadyMs(2999);
  ASSERT_EQ(Add("b"), LOG_PRODUCER_OK);
  EXPECT_EQ(OpenLogs(), 2u);
  clocks_.AdvanceSteadyMs(1);  // second 1003
  ASSERT_EQ(Add("c"), LOG_PRODUCER_OK);
  EXPECT_EQ(OpenLogs(), 0u);
  ASSERT_TRUE(Transport::Get().WaitFor(1));

  ASSERT_EQ(Add("d"), LOG_PRODUCER_OK);  // opened at second 1003
  clocks_.AdvanceSteadyMs(3999);         // second 1006: exactly 3 old
  PumpFlusher();
  EXPECT_EQ(OpenLogs(), 1u);
  clocks_.AdvanceSteadyMs(1);  // second 1007
  PumpFlusher();
  EXPECT_EQ(OpenLogs(), 0u);
  ASSERT_TRUE(Transport::Get().WaitFor(2));
  EXPECT_EQ(DecodePost(Transport::Get().Posts()[1]).logs[0].contents[0].second, "d");
}

// Wall-clock steps neither strand a group nor close it early.
TEST_F(ManagerTest, WallClockStepsDoNotChangeGroupAges) {
  Start();
  ASSERT_EQ(Add("a"), LOG_PRODUCER_OK);
  clocks_.AdvanceWall(3600);  // forward an hour
  ASSERT_EQ(Add("b"), LOG_PRODUCER_OK);
  PumpFlusher();
  EXPECT_EQ(OpenLogs(), 2u);
  producer_test::FakeWall().store(kT0 - 86400);  // back a day
  clocks_.AdvanceSteadyMs(4000);
  PumpFlusher();
  EXPECT_EQ(OpenLogs(), 0u);
  ASSERT_TRUE(Transport::Get().WaitFor(1));
}

// Adds beyond the budget are dropped while the buffer waits in a back-off,
// and accepted again once it is sent.
TEST_F(ManagerTest, AddsBeyondTheBufferBudgetAreDropped) {
  log_producer_config_set_max_buffer_limit(config_, 0);
  Transport::Get().Script({}, ScriptedAnswer{-1});
  Start();
  ASSERT_EQ(Add("first", 1), LOG_PRODUCER_OK);  // nothing buffered yet: accepted
  ASSERT_TRUE(Transport::Get().WaitFor(1));      // now held in a back-off
  EXPECT_GT(manager_->totalBufferSize.load(), 0);
  EXPECT_EQ(Add("second"), LOG_PRODUCER_DROP_ERROR);
  EXPECT_EQ(OpenLogs(), 0u);
  Transport::Get().Script({}, ScriptedAnswer{200});
  log_producer_client_network_recover(client_);
  for (int i = 0; i < 400 && manager_->totalBufferSize.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(manager_->totalBufferSize.load(), 0);
  EXPECT_EQ(Add("third"), LOG_PRODUCER_OK);
}

// With the flusher itself held in a back-off the group queue fills up:
// further groups are dropped with their result code, and destroy reports
// every group left unsent as such (not as given up: with persistence they
// are replayed at the next start).
TEST_F(ManagerTest, FullGroupQueueDropsAdds) {
  log_producer_config_set_send_thread_count(config_, 0);
  Transport::Get().Script({}, ScriptedAnswer{-1});
  Start();
  ASSERT_EQ(Add("blocking", 1), LOG_PRODUCER_OK);
  ASSERT_TRUE(Transport::Get().WaitFor(1));
  const int slots = log_producer_group_queue_slots(config_->maxBufferBytes, config_->logBytesPerPackage);
  ASSERT_EQ(slots, 32);
  for (int i = 0; i < slots; ++i) ASSERT_EQ(Add("q", 1), LOG_PRODUCER_OK) << i;
  EXPECT_EQ(Add("over", 1), LOG_PRODUCER_DROP_ERROR);
  EXPECT_EQ(OpenLogs(), 0u);
  destroy_log_producer(producer_);
  producer_ = nullptr;
  EXPECT_EQ(results_.Count(LOG_PRODUCER_SEND_EXIT_BUFFERED), 1 + slots);
  EXPECT_EQ(results_.Count(LOG_PRODUCER_DROP_ERROR), 0);
}

// The flusher keeps a finished group's logs buffer and the next group an
// add opens writes into it; the logs in it are the new group's only.
TEST_F(ManagerTest, NextGroupReusesTheFinishedGroupsLogsBuffer) {
  Start();
  ASSERT_EQ(Add(std::string(300, 'a'), 1), LOG_PRODUCER_OK);
  ASSERT_TRUE(Transport::Get().WaitFor(1));
  PumpFlusher();
  char *kept = nullptr;
  {
    plat::MutexLock lock(manager_->lock);
    for (const log_tag &spare : manager_->spare_logs) {
      if (spare.buffer != nullptr) kept = spare.buffer;
    }
  }
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(Add("b"), LOG_PRODUCER_OK);
  {
    plat::MutexLock lock(manager_->lock);
    ASSERT_NE(manager_->builder, nullptr);
    EXPECT_EQ(manager_->builder->grp->logs.buffer, kept);
  }
  ASSERT_EQ(Add("c", 1), LOG_PRODUCER_OK);
  ASSERT_TRUE(Transport::Get().WaitFor(2));
  DecodedGroup g = DecodePost(Transport::Get().Posts()[1]);
  ASSERT_EQ(g.logs.size(), 2u);
  EXPECT_EQ(g.logs[0].contents[0].second, "b");
  EXPECT_EQ(g.logs[1].contents[0].second, "c");
}

// A group the flusher takes while no finished group's buffer is free (the
// first one, here) makes it ready a whole group's buffer with as many pages
// already mapped as that group's logs took, twice over and at least 64 KiB,
// and no more: a host that logs little keeps no megabyte of mapped memory
// per buffer, one that fills its groups gets the next one's pages mapped in
// advance. A group an add opens with no finished buffer free writes into
// that one, and the flusher readies the next when it takes that group.
struct FirstGroup {
  const char *name;
  int logs;           // in the first group
  size_t log_bytes;   // value bytes of each
};
void PrintTo(const FirstGroup &group, std::ostream *os) { *os << group.name; }
class ManagerReadyLogsTest : public ManagerTest, public ::testing::WithParamInterface<FirstGroup> {
 protected:
  void Run(const FirstGroup &first_group);
};

// The steps run in a fresh process (the test started again): the heap then
// holds no memory that earlier tests wrote and freed, which a new buffer
// could reuse with its pages resident already. Failures print in the
// child's output; its exit status says whether there were any.
TEST_P(ManagerReadyLogsTest, FlusherReadiesALogsBufferMappedAsFarAsTheLastGroupWent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Run(GetParam());
        _exit(HasFailure() ? 1 : 0);  // the producer's threads are still running
      },
      ::testing::ExitedWithCode(0), "");
}

void ManagerReadyLogsTest::Run(const FirstGroup &first_group) {
  log_producer_config_set_packet_log_bytes(config_, 1024 * 1024);  // as the agent's
  Start();
  const uint64_t capacity = static_cast<uint64_t>(config_->logBytesPerPackage) + 64 * 1024;
  // Pages of a logs buffer that are resident in its first `mapped` bytes and
  // past them.
  struct Residency {
    size_t unmapped_inside = 0, mapped_outside = 0;
  };
  auto residency = [&](const char *buffer, uint64_t mapped) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t first = begin & ~(page - 1);
    const uintptr_t end = begin + capacity;
    std::vector<unsigned char> resident((end - first + page - 1) / page);
    Residency r;
    EXPECT_EQ(mincore(reinterpret_cast<void *>(first), end - first, resident.data()), 0);
    for (size_t i = 0; i < resident.size(); ++i) {
      const uintptr_t from = first + i * page, to = from + page;
      if (to <= begin + mapped && (resident[i] & 1) == 0) ++r.unmapped_inside;
      if (from >= begin + mapped && to <= end && (resident[i] & 1) != 0) ++r.mapped_outside;
    }
    return r;
  };

  // The first group an add opens (no group went before): its first 64 KiB.
  ASSERT_EQ(Add(std::string(first_group.log_bytes, 'f')), LOG_PRODUCER_OK);
  {
    plat::MutexLock lock(manager_->lock);
    ASSERT_NE(manager_->builder, nullptr);
    EXPECT_EQ(residency(manager_->builder->grp->logs.buffer, 64 * 1024).mapped_outside, 0u);
  }
  for (int i = 1; i < first_group.logs; ++i) {
    ASSERT_EQ(Add(std::string(first_group.log_bytes, 'f')), LOG_PRODUCER_OK) << i;
  }
  uint64_t first_bytes = 0;
  {
    plat::MutexLock lock(manager_->lock);
    ASSERT_NE(manager_->builder, nullptr);
    first_bytes = manager_->builder->grp->logs.now_buffer_len;
  }
  clocks_.AdvanceSteadyMs(4000);  // old: the flusher closes and takes it
  PumpFlusher();
  ASSERT_TRUE(Transport::Get().WaitFor(1));
  PumpFlusher();
  char *ready = nullptr;
  {
    plat::MutexLock lock(manager_->lock);
    ready = manager_->ready_logs.buffer;
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(manager_->ready_logs.max_buffer_len, capacity);
    EXPECT_EQ(manager_->ready_logs.now_buffer_len, 0u);
  }
  // Before any add wrote into it: its pages up to twice the first group's
  // logs (at least 64 KiB) are resident, the pages past that are not.
  const uint64_t mapped = std::min<uint64_t>(capacity, std::max<uint64_t>(64 * 1024, 2 * first_bytes));
  const Residency ready_pages = residency(ready, mapped);
  EXPECT_EQ(ready_pages.unmapped_inside, 0u) << "of the first " << mapped << " bytes";
  EXPECT_EQ(ready_pages.mapped_outside, 0u) << "past the first " << mapped << " bytes";

  // With the finished buffers gone, the next group takes the ready one.
  {
    plat::MutexLock lock(manager_->lock);
    for (log_tag &spare : manager_->spare_logs) {
      std::free(spare.buffer);
      spare = log_tag{};
    }
  }
  ASSERT_EQ(Add("second"), LOG_PRODUCER_OK);
  {
    plat::MutexLock lock(manager_->lock);
    ASSERT_NE(manager_->builder, nullptr);
    EXPECT_EQ(manager_->builder->grp->logs.buffer, ready);
    EXPECT_EQ(manager_->ready_logs.buffer, nullptr);
  }
  ASSERT_EQ(Add("third", 1), LOG_PRODUCER_OK);
  ASSERT_TRUE(Transport::Get().WaitFor(2));
  PumpFlusher();
  {
    plat::MutexLock lock(manager_->lock);
    EXPECT_NE(manager_->ready_logs.buffer, nullptr);
  }
  DecodedGroup g = DecodePost(Transport::Get().Posts()[1]);
  ASSERT_EQ(g.logs.size(), 2u);
  EXPECT_EQ(g.logs[0].contents[0].second, "second");
  EXPECT_EQ(g.logs[1].contents[0].second, "third");
}

INSTANTIATE_TEST_SUITE_P(FirstGroups, ManagerReadyLogsTest,
                         ::testing::Values(FirstGroup{"OneSmallLog", 1, 5},
                                           FirstGroup{"About300KiB", 75, 4000},
                                           FirstGroup{"MoreThanHalfFull", 150, 4000}),
                         [](const ::testing::TestParamInfo<FirstGroup> &info) { return info.param.name; });

// An add that finds the manager mutex taken encodes before it waits, one
// that finds it free encodes in the group: either way every answer is the
// one of encoding in the group, and a refused log opens no group and leaves
// an open one as it was.
TEST_F(ManagerTest, AddsAnswerAsIfEncodedInTheGroupWhetherTheMutexIsFreeOrTaken) {
  Start();
  char k[] = "key";
  char v[] = "value";
  char *keys[] = {k}, *values[] = {v}, *null_keys[] = {nullptr};
  int32_t kl[] = {3}, vl[] = {5};
  int32_t near_max[] = {0x7FFFFFFF};
  struct Case {
    const char *name;
    int32_t count;
    char **keys;
    int32_t *key_lens;
    int32_t *value_lens;
    log_producer_result expected;
  };
  const Case cases[] = {
      {"null key with a length", 1, null_keys, kl, vl, LOG_PRODUCER_INVALID},
      {"negative count", -1, keys, kl, vl, LOG_PRODUCER_INVALID},
      {"beyond the group limit", 1, keys, near_max, near_max, LOG_PRODUCER_DROP_ERROR},
      {"a log", 1, keys, kl, vl, LOG_PRODUCER_OK},
  };
  // Runs one add on another thread; with `taken` the mutex is held until
  // that thread has had time to find it taken and wait (should it not have
  // got there, it takes the other way, which must answer the same).
  auto add = [&](const Case &c, bool taken) {
    log_producer_result rc = LOG_PRODUCER_OK;
    auto call = [&] {
      rc = log_producer_client_add_log_with_len_time_int32(client_, kT0, c.count, c.keys, c.key_lens, values,
                                                           c.value_lens, 0);
    };
    std::thread adder;
    if (taken) {
      plat::MutexLock hold(manager_->lock);
      adder = std::thread(call);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      adder = std::thread(call);
    }
    adder.join();
    return rc;
  };
  uint64_t logs = 0;
  for (bool taken : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (taken ? ", mutex taken" : ", mutex free"));
      EXPECT_EQ(add(c, taken), c.expected);
      if (c.expected == LOG_PRODUCER_OK) ++logs;
      EXPECT_EQ(OpenLogs(), logs) << "a refused log leaves the open group as it was";
    }
  }
  ASSERT_EQ(Add("last", 1), LOG_PRODUCER_OK);
  ASSERT_TRUE(Transport::Get().WaitFor(1));
  DecodedGroup g = DecodePost(Transport::Get().Posts()[0]);
  ASSERT_EQ(g.logs.size(), 3u);
  EXPECT_EQ(g.logs[0].contents[0].second, "value");
  EXPECT_EQ(g.logs[1].contents[0].second, "value");
  EXPECT_EQ(g.logs[2].contents[0].second, "last");
}

TEST_F(ManagerTest, PackIdsCountUpInUpperCaseHexUnderOnePrefix) {
  Start();
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(Add("g" + std::to_string(i), 1), LOG_PRODUCER_OK);
    ASSERT_TRUE(Transport::Get().WaitFor(static_cast<size_t>(i + 1)));
  }
  auto posts = Transport::Get().Posts();
  std::string prefix;
  for (int i = 0; i < 12; ++i) {
    DecodedGroup g = DecodePost(posts[i]);
    EXPECT_EQ(g.source, "iOS");
    ASSERT_EQ(g.tags.size(), 1u);
    EXPECT_EQ(g.tags[0].first, "__pack_id__");
    const std::string &id = g.tags[0].second;
    ASSERT_EQ(id.size(), 18u + (i >= 16 ? 1 : 0));
    if (i == 0) prefix = id.substr(0, 16);
    EXPECT_EQ(id.substr(0, 17), prefix + "-");
    static const char *kHex = "0123456789ABCDEF";
    EXPECT_EQ(id.substr(17), std::string(1, kHex[i]));
  }
  EXPECT_EQ(prefix.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST_F(ManagerTest, DelayRuleDropsOrRestampsOldRawLogs) {
  log_group_builder *b = log_group_create();
  char k[] = "k", v[] = "v";
  char *keys[] = {k};
  char *values[] = {v};
  uint32_t one[] = {1};
  add_log_full_int32(b, kT0 - 8 * 86400, 1, keys, one, values, one);
  std::string old_log(b->grp->logs.buffer, b->grp->logs.now_buffer_len);
  log_group_destroy(b);

  log_producer_config_set_drop_delay_log(config_, 0);
  Start();
  std::string copy = old_log;
  EXPECT_EQ(log_producer_client_add_log_raw(client_, copy.data(), copy.size(), 1), LOG_PRODUCER_OK);
  EXPECT_EQ(copy, old_log);  // the caller's bytes stay as they were
  ASSERT_TRUE(Transport::Get().WaitFor(1));
  EXPECT_EQ(DecodePost(Transport::Get().Posts()[0]).logs[0].time, kT0);

  config_->dropDelayLog = 1;
  tarvo_test::LogCapture logs;
  EXPECT_EQ(log_producer_client_add_log_raw(client_, copy.data(), copy.size(), 1), LOG_PRODUCER_OK);
  EXPECT_EQ(OpenLogs(), 0u);
  EXPECT_TRUE(logs.Contains("drop log because of too old log time"));
  // A recent raw log is taken as it is.
  std::string recent = old_log;
  fix_log_time(recent.data(), recent.size(), kT0 - 60);
  EXPECT_EQ(log_producer_client_add_log_raw(client_, recent.data(), recent.size(), 0), LOG_PRODUCER_OK);
  EXPECT_EQ(OpenLogs(), 1u);
}

TEST(ManagerSizingTest, GroupQueueSlots) {
  struct Case {
    int32_t max_buffer;
    int32_t bytes;
    int32_t slots;
  } cases[] = {
      {21, 0, 32},        {22, 0, 32},  {23, 0, 33},     {1013, 0, 1023}, {1014, 0, 1024},
      {5000, 0, 1024},    {64 << 20, 1 << 20, 73},
      {INT32_MAX, INT32_MAX, 32},  // bytes + 1 must not wrap in 32 bits
      {INT32_MAX, 0, 1024},        {0, 0, 32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.max_buffer) + "/" + std::to_string(c.bytes));
    EXPECT_EQ(log_producer_group_queue_slots(c.max_buffer, c.bytes), c.slots);
  }
}

TEST(ManagerSizingTest, ClampedBudgetMakesAWorkingProducer) {
  producer_test::Transport::Get().Install();
  log_producer_config *config = create_log_producer_config();
  log_producer_config_set_endpoint(config, "https://collector.test/u");
  log_producer_config_set_isRum(config, "1");
  log_producer_config_set_max_buffer_limit(config, int64_t{8} << 30);  // 8 GiB
  log_producer_config_set_packet_log_bytes(config, INT32_MAX);
  log_producer *producer = create_log_producer(config, nullptr, nullptr);
  ASSERT_NE(producer, nullptr);
  EXPECT_EQ(log_producer_client_add_log(get_log_producer_client(producer), 2, "k", "v"), LOG_PRODUCER_OK);
  destroy_log_producer(producer);
  log_set_http_post_func(nullptr);
}

TEST(ManagerSizingTest, PackPrefixDependsOnLogstoreAndTime) {
  char a[17], b[17], c[17], d[17], e[17];
  log_producer_make_pack_prefix("store", 123456789, a);
  log_producer_make_pack_prefix("store", 123456789, b);
  log_producer_make_pack_prefix("other", 123456789, c);
  log_producer_make_pack_prefix(nullptr, 5, d);
  log_producer_make_pack_prefix("default_logstore", 5, e);
  EXPECT_STREQ(a, b);
  EXPECT_STRNE(a, c);
  EXPECT_STREQ(d, e);
  EXPECT_EQ(std::string(a).size(), 16u);
  EXPECT_EQ(std::string(a).find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

}  // namespace
