// Producer client interface: creation rules, every add form end to end
// through the scripted transport, invalid input, destroyed clients.
#include "c_producer/src/log_producer_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "c_producer/src/log_producer_manager.h"
#include "c_producer/src/log_producer_runs.h"
#include "producer_test_support.h"

namespace {

using producer_test::DecodedGroup;
using producer_test::DecodePost;
using producer_test::Transport;

using producer_test::kT0;
const char kUrl[] = "https://collector.test/rum/mobile/upload?deviceId=d&version=2.0.2";

log_producer_config *RumConfig() {
  log_producer_config *c = create_log_producer_config();
  log_producer_config_set_endpoint(c, kUrl);
  log_producer_config_set_isRum(c, "1");
  log_producer_config_set_send_thread_count(c, 1);
  return c;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Transport::Get().Install();
    log_producer_config *c = RumConfig();
    log_producer_config_set_source(c, "iOS");
    log_producer_config_set_topic(c, "rum");
    log_producer_config_add_tag(c, "app", "demo");
    log_producer_config_add_tag(c, "env", "test");
    producer_ = create_log_producer(c, nullptr, nullptr);
    ASSERT_NE(producer_, nullptr);
    client_ = get_log_producer_client(producer_);
  }
  void TearDown() override {
    if (producer_) destroy_log_producer(producer_);
    log_set_http_post_func(nullptr);
  }
  // Sends the open group and answers the group received.
  DecodedGroup FlushAndReceive() {
    size_t before = Transport::Get().Count();
    char k[] = "end", v[] = "1";
    char *keys[] = {k};
    char *values[] = {v};
    size_t kl[] = {3}, vl[] = {1};
    EXPECT_EQ(log_producer_client_add_log_with_len(client_, 1, keys, kl, values, vl, 1), LOG_PRODUCER_OK);
    EXPECT_TRUE(Transport::Get().WaitFor(before + 1));
    return DecodePost(Transport::Get().Posts()[before]);
  }

  producer_test::ScopedFakeClocks clocks_{kT0};
  log_producer *producer_ = nullptr;
  log_producer_client *client_ = nullptr;
};

TEST_F(ClientTest, EveryAddFormReachesTheCollector) {
  EXPECT_EQ(log_producer_client_add_log(client_, 5, "a", "1", "b", "2", "c"), LOG_PRODUCER_OK);

  char k1[] = "key", v1[] = "value";
  char *keys[] = {k1};
  char *values[] = {v1};
  int32_t kl[] = {3}, vl[] = {5};
  EXPECT_EQ(log_producer_client_add_log_with_len_time_int32(client_, 1263563524, 1, keys, kl, values, vl, 0),
            LOG_PRODUCER_OK);
  EXPECT_EQ(log_producer_client_add_log_with_len_int32(client_, 1, keys, kl, values, vl, 0), LOG_PRODUCER_OK);

  std::string packed = "pkpv";
  uint32_t sizes[] = {2, 2};
  EXPECT_EQ(log_producer_client_add_log_with_array(client_, kT0 - 30, 2, packed.data(), sizes, 0),
            LOG_PRODUCER_OK);

  log_group_builder *b = log_group_create();
  char rk[] = "raw", rv[] = "yes";
  char *rkeys[] = {rk};
  char *rvalues[] = {rv};
  uint32_t rl[] = {3};
  add_log_full_int32(b, kT0 - 10, 1, rkeys, rl, rvalues, rl);
  std::string raw(b->grp->logs.buffer, b->grp->logs.now_buffer_len);
  log_group_destroy(b);
  EXPECT_EQ(log_producer_client_add_log_raw(client_, raw.data(), raw.size(), 0), LOG_PRODUCER_OK);

  DecodedGroup g = FlushAndReceive();
  ASSERT_EQ(g.logs.size(), 6u);
  using KV = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(g.logs[0].contents, (KV{{"a", "1"}, {"b", "2"}}));  // odd "c" ignored
  EXPECT_EQ(g.logs[0].time, kT0);
  EXPECT_EQ(g.logs[1].time, 1263563524u);
  EXPECT_EQ(g.logs[1].contents, (KV{{"key", "value"}}));
  EXPECT_EQ(g.logs[2].time, kT0);
  EXPECT_EQ(g.logs[3].contents, (KV{{"pk", "pv"}}));
  EXPECT_EQ(g.logs[3].time, kT0 - 30);
  EXPECT_EQ(g.logs[4].contents, (KV{{"raw", "yes"}}));
  EXPECT_EQ(g.logs[4].time, kT0 - 10);
  for (const auto &log : g.logs) EXPECT_EQ(log.time_bytes, 5);
  // Group-level fields: topic, source, configured tags in order, pack id.
  EXPECT_EQ(g.topic, "rum");
  EXPECT_EQ(g.source, "iOS");
  ASSERT_EQ(g.tags.size(), 3u);
  EXPECT_EQ(g.tags[0], (std::pair<std::string, std::string>{"app", "demo"}));
  EXPECT_EQ(g.tags[1], (std::pair<std::string, std::string>{"env", "test"}));
  EXPECT_EQ(g.tags[2].first, "__pack_id__");
  EXPECT_EQ(g.tags[2].second.substr(16), "-0");
  EXPECT_EQ(g.field_order.back(), 6);

  auto post = Transport::Get().Posts()[0];
  EXPECT_EQ(post.url, kUrl);
  ASSERT_EQ(post.headers.size(), 3u);
  EXPECT_EQ(post.headers[0], "x-log-apiversion:0.6.0");
  EXPECT_EQ(post.headers[1], "x-log-compresstype:lz4");
  EXPECT_EQ(post.headers[2].rfind("x-log-bodyrawsize:", 0), 0u);
}

// A log added in runs (pairs encoded ahead, then pairs by pointer) arrives
// as the same log added pair by pair, with its own time.
TEST_F(ClientTest, LogInRunsArrivesLikeTheSamePairsAddedOneByOne) {
  char k1[] = "app.name", v1[] = "demo", k2[] = "event_id", v2[] = "e1";
  std::string ahead(log_encoded_pair_size(8, 4), '\0');
  log_encode_pair(ahead.data(), k1, 8, v1, 4);
  char *keys[] = {k2};
  char *values[] = {v2};
  uint32_t kl[] = {8}, vl[] = {2};
  const log_pair_run runs[] = {{ahead.data(), ahead.size(), 0, nullptr, nullptr, nullptr, nullptr},
                               {nullptr, 0, 1, keys, kl, values, vl}};
  EXPECT_EQ(log_producer_client_add_log_runs(client_, kT0 - 5, runs, 2, 0), LOG_PRODUCER_OK);
  char *both_keys[] = {k1, k2};
  char *both_values[] = {v1, v2};
  int32_t both_kl[] = {8, 8}, both_vl[] = {4, 2};
  EXPECT_EQ(log_producer_client_add_log_with_len_time_int32(client_, kT0 - 5, 2, both_keys, both_kl, both_values,
                                                            both_vl, 0),
            LOG_PRODUCER_OK);
  EXPECT_EQ(log_producer_client_add_log_runs(nullptr, kT0, runs, 2, 0), LOG_PRODUCER_INVALID);
  const log_pair_run bad[] = {{nullptr, 0, 1, nullptr, kl, values, vl}};
  EXPECT_EQ(log_producer_client_add_log_runs(client_, kT0, bad, 1, 0), LOG_PRODUCER_INVALID);

  DecodedGroup g = FlushAndReceive();
  ASSERT_EQ(g.logs.size(), 3u);
  using KV = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(g.logs[0].contents, (KV{{"app.name", "demo"}, {"event_id", "e1"}}));
  EXPECT_EQ(g.logs[0].time, kT0 - 5);
  EXPECT_EQ(g.logs[1].contents, g.logs[0].contents);
  EXPECT_EQ(g.logs[1].time, g.logs[0].time);
}

TEST_F(ClientTest, RawBufferIsSentAtOnceOnTheCallingThread) {
  const unsigned char bytes[] = {1, 2, 3, 4};
  EXPECT_EQ(log_producer_client_add_raw_log_buffer(client_, 40, sizeof(bytes), bytes), LOG_PRODUCER_OK);
  auto posts = Transport::Get().Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(posts[0].headers.back(), "x-log-bodyrawsize:40");
  EXPECT_EQ(log_producer_client_add_raw_log_buffer(client_, 1, 4, nullptr), LOG_PRODUCER_INVALID);
}

// Null and malformed input answers INVALID and never reaches the group.
TEST_F(ClientTest, InvalidInputAnswersInvalid) {
  char k[] = "k";
  char *keys[] = {k};
  char *null_keys[] = {nullptr};
  int32_t one[] = {1}, negative[] = {-1};
  size_t one64[] = {1};
  std::string bad_raw = "\x0A\x05\x08";
  uint32_t sizes[] = {1, 1};
  struct Case {
    const char *name;
    log_producer_result rc;
  } cases[] = {
      {"null client", log_producer_client_add_log(nullptr, 2, "a", "b")},
      {"null client len", log_producer_client_add_log_with_len(nullptr, 1, keys, one64, keys, one64, 0)},
      {"negative pair count", log_producer_client_add_log_with_len_int32(client_, -1, keys, one, keys, one, 0)},
      {"negative length", log_producer_client_add_log_with_len_int32(client_, 1, keys, negative, keys, one, 0)},
      {"null key array", log_producer_client_add_log_with_len_time_int32(client_, kT0, 1, nullptr, one, keys, one, 0)},
      {"null length array", log_producer_client_add_log_with_len(client_, 1, keys, nullptr, keys, one64, 0)},
      {"null key text", log_producer_client_add_log_with_len(client_, 1, null_keys, one64, keys, one64, 0)},
      {"packed null buffer", log_producer_client_add_log_with_array(client_, kT0, 2, nullptr, sizes, 0)},
      {"malformed raw", log_producer_client_add_log_raw(client_, bad_raw.data(), bad_raw.size(), 0)},
      {"null raw", log_producer_client_add_log_raw(client_, nullptr, 4, 0)},
      {"negative variadic count", log_producer_client_add_log(client_, -2)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rc, LOG_PRODUCER_INVALID);
  }
  // Null texts in the variadic form are empty strings.
  EXPECT_EQ(log_producer_client_add_log(client_, 2, "k", static_cast<const char *>(nullptr)), LOG_PRODUCER_OK);
  DecodedGroup g = FlushAndReceive();
  ASSERT_EQ(g.logs.size(), 2u);
  EXPECT_EQ(g.logs[0].contents[0].second, "");
  log_producer_client_network_recover(nullptr);
  EXPECT_EQ(get_log_producer_client(nullptr), nullptr);
}

TEST_F(ClientTest, DestroyedClientAnswersInvalid) {
  EXPECT_EQ(log_producer_client_add_log(client_, 2, "k", "v"), LOG_PRODUCER_OK);
  destroy_log_producer(producer_);
  producer_ = nullptr;
  EXPECT_EQ(log_producer_client_add_log(client_, 2, "k", "v"), LOG_PRODUCER_INVALID);
  EXPECT_EQ(log_producer_client_manager_for_testing(client_), nullptr);
  log_producer_client_network_recover(client_);  // ignored
  // The open group was flushed out at destroy.
  ASSERT_EQ(Transport::Get().Count(), 1u);
  EXPECT_EQ(DecodePost(Transport::Get().Posts()[0]).logs.size(), 1u);
}

TEST(ClientCreateTest, RejectedConfigurations) {
  tarvo_test::LogCapture logs;
  struct Case {
    const char *name;
    void (*edit)(log_producer_config *);
  } cases[] = {
      {"negative bytes per group", [](log_producer_config *c) { c->logBytesPerPackage = -1; }},
      {"persistence without its files", [](log_producer_config *c) { log_producer_config_set_persistent(c, 1); }},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    log_producer_config *c = RumConfig();
    tc.edit(c);
    EXPECT_EQ(create_log_producer(c, nullptr, nullptr), nullptr);
    destroy_log_producer_config(c);  // the caller keeps a rejected record
  }
  EXPECT_EQ(create_log_producer(nullptr, nullptr, nullptr), nullptr);
  destroy_log_producer(nullptr);
  EXPECT_EQ(is_log_producer_result_ok(LOG_PRODUCER_OK), 1);
  EXPECT_EQ(is_log_producer_result_ok(LOG_PRODUCER_DROP_ERROR), 0);
}

TEST(ClientCreateTest, ManyThreadsAddWhileGroupsAreSent) {
  Transport::Get().Install();
  log_producer_config *c = RumConfig();
  log_producer_config_set_packet_log_count(c, 50);
  log_producer *producer = create_log_producer(c, nullptr, nullptr);
  ASSERT_NE(producer, nullptr);
  log_producer_client *client = get_log_producer_client(producer);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        std::string v = std::to_string(t) + ":" + std::to_string(i);
        if (log_producer_client_add_log(client, 2, "id", v.c_str()) == LOG_PRODUCER_OK) ok.fetch_add(1);
      }
    });
  }
  for (auto &t : threads) t.join();
  destroy_log_producer(producer);  // flushes what is left
  EXPECT_EQ(ok.load(), 1000);
  size_t received = 0;
  for (const auto &post : Transport::Get().Posts()) received += DecodePost(post).logs.size();
  EXPECT_EQ(received, 1000u);
  log_set_http_post_func(nullptr);
}

// Adders on many threads write their logs into the open group side by side
// while groups close by count and by bytes, and now and then a log too
// large for the group's buffer makes an add grow it meanwhile: every log
// arrives once, whole, in its thread's order, whichever add form made it.
TEST(ClientCreateTest, LogsWrittenSideBySideArriveWholeAndInOrder) {
  Transport::Get().Install();
  log_producer_config *c = RumConfig();
  log_producer_config_set_packet_log_count(c, 37);
  log_producer_config_set_packet_log_bytes(c, 8 * 1024);
  log_producer_config_set_max_buffer_limit(c, 256 * 1024 * 1024);
  log_producer *producer = create_log_producer(c, nullptr, nullptr);
  ASSERT_NE(producer, nullptr);
  log_producer_client *client = get_log_producer_client(producer);

  constexpr int kThreads = 8;
  constexpr int kLogs = 300;
  // The body of log i of thread t: its length and letter follow from both,
  // every 50th is larger than a group's whole buffer.
  auto body = [](int t, int i) {
    const size_t n = i % 50 == 49 ? 100000 : 20 + static_cast<size_t>((i * 37 + t * 11) % 400);
    return std::string(n, static_cast<char>('a' + (t * 7 + i) % 26));
  };
  char shared_key[] = "app.name", shared_value[] = "demo";
  std::string ahead(log_encoded_pair_size(8, 4), '\0');
  log_encode_pair(ahead.data(), shared_key, 8, shared_value, 4);

  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLogs; ++i) {
        std::string id = std::to_string(t) + ":" + std::to_string(i);
        std::string b = body(t, i);
        char k_id[] = "id", k_body[] = "body";
        char *keys[] = {k_id, k_body};
        char *values[] = {id.data(), b.data()};
        log_producer_result rc;
        if ((t + i) % 3 != 0) {
          uint32_t kl[] = {2, 4}, vl[] = {static_cast<uint32_t>(id.size()), static_cast<uint32_t>(b.size())};
          const log_pair_run runs[] = {{ahead.data(), ahead.size(), 0, nullptr, nullptr, nullptr, nullptr},
                                       {nullptr, 0, 2, keys, kl, values, vl}};
          rc = log_producer_client_add_log_runs(client, kT0, runs, 2, 0);
        } else {
          char *all_keys[] = {shared_key, k_id, k_body};
          char *all_values[] = {shared_value, id.data(), b.data()};
          size_t kl[] = {8, 2, 4}, vl[] = {4, id.size(), b.size()};
          rc = log_producer_client_add_log_with_len(client, 3, all_keys, kl, all_values, vl, 0);
        }
        if (rc != LOG_PRODUCER_OK) refused.fetch_add(1);
      }
    });
  }
  for (auto &t : threads) t.join();
  destroy_log_producer(producer);  // flushes what is left
  EXPECT_EQ(refused.load(), 0);

  std::map<int, int> next;  // per thread: the index of the next log
  size_t received = 0;
  for (const auto &post : Transport::Get().Posts()) {
    for (const auto &log : DecodePost(post).logs) {
      ++received;
      ASSERT_EQ(log.contents.size(), 3u);
      EXPECT_EQ(log.contents[0], (std::pair<std::string, std::string>{"app.name", "demo"}));
      ASSERT_EQ(log.contents[1].first, "id");
      const std::string &id = log.contents[1].second;
      const int t = std::stoi(id.substr(0, id.find(':')));
      const int i = std::stoi(id.substr(id.find(':') + 1));
      EXPECT_EQ(i, next[t]) << "thread " << t << "'s logs out of order or lost";
      next[t] = i + 1;
      EXPECT_EQ(log.contents[2], (std::pair<std::string, std::string>{"body", body(t, i)})) << id;
    }
  }
  EXPECT_EQ(received, static_cast<size_t>(kThreads * kLogs));
  log_set_http_post_func(nullptr);
}

// Threads that take turns adding logs in runs, each add made after the
// other thread's last one: most logs follow the other thread's log in their
// group, so they are written aside and copied into their room by the
// flusher. Every group holds its logs in the order they were added, each
// whole, group after group (more groups than may hold logs aside at once,
// so each must give that up when it is sent).
TEST(ClientCreateTest, LogsOfThreadsTakingTurnsArriveInTheOrderTheyWereAdded) {
  Transport::Get().Install();
  log_producer_config *c = RumConfig();
  constexpr int kPerGroup = 20;
  log_producer_config_set_packet_log_count(c, kPerGroup);
  log_producer_config_set_packet_log_bytes(c, 1024 * 1024);
  log_producer *producer = create_log_producer(c, nullptr, nullptr);
  ASSERT_NE(producer, nullptr);
  log_producer_client *client = get_log_producer_client(producer);
  log_producer_manager *manager = log_producer_client_manager_for_testing(client);

  constexpr int kThreads = 2;
  constexpr int kTurns = 120;
  constexpr int kGroups = kThreads * kTurns / kPerGroup;
  // Lengths from a few bytes to several cache lines, so that logs start
  // and end anywhere in a line.
  auto body = [](int t, int i) {
    return std::string(1 + static_cast<size_t>((i * 53 + t * 29) % 700), static_cast<char>('a' + (i + t) % 26));
  };
  std::atomic<int> turn{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTurns; ++i) {
        while (turn.load(std::memory_order_acquire) % kThreads != t) std::this_thread::yield();
        std::string id = std::to_string(t) + ":" + std::to_string(i);
        std::string b = body(t, i);
        char k_id[] = "id", k_body[] = "body";
        char *keys[] = {k_id, k_body};
        char *values[] = {id.data(), b.data()};
        uint32_t kl[] = {2, 4}, vl[] = {static_cast<uint32_t>(id.size()), static_cast<uint32_t>(b.size())};
        const log_pair_run run{nullptr, 0, 2, keys, kl, values, vl};
        if (log_producer_client_add_log_runs(client, kT0, &run, 1, 0) != LOG_PRODUCER_OK) refused.fetch_add(1);
        // After the add that closes a group, the turn passes once the group
        // was sent, so that the flusher is never far behind (it would then
        // hold several groups with logs aside and later ones could not).
        const int added = turn.load(std::memory_order_relaxed) + 1;
        if (added % kPerGroup == 0 && !Transport::Get().WaitFor(static_cast<size_t>(added / kPerGroup))) {
          refused.fetch_add(1);
        }
        turn.fetch_add(1, std::memory_order_release);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(Transport::Get().WaitFor(kGroups));
  // In each group, all but its first three logs and the one that closes it
  // were written aside; in all more than would fit in the groups that may
  // hold logs aside at once.
  const uint64_t aside = log_producer_manager_aside_logs_for_testing(manager);
  EXPECT_GE(aside, static_cast<uint64_t>(kGroups * (kPerGroup - 6)));
  EXPECT_LT(aside, static_cast<uint64_t>(kThreads * kTurns));
  destroy_log_producer(producer);
  ASSERT_EQ(Transport::Get().Count(), static_cast<size_t>(kGroups));
  size_t n = 0;
  for (const auto &post : Transport::Get().Posts()) {
    const DecodedGroup g = DecodePost(post);
    EXPECT_EQ(g.logs.size(), static_cast<size_t>(kPerGroup));
    for (const auto &log : g.logs) {
      const int t = static_cast<int>(n % kThreads), i = static_cast<int>(n / kThreads);
      const std::string id = std::to_string(t) + ":" + std::to_string(i);
      ++n;
      ASSERT_EQ(log.contents.size(), 2u) << id;
      EXPECT_EQ(log.contents[0].second, id);
      EXPECT_EQ(log.contents[1], (std::pair<std::string, std::string>{"body", body(t, i)})) << id;
    }
  }
  EXPECT_EQ(n, static_cast<size_t>(kThreads * kTurns));
  log_set_http_post_func(nullptr);
}

}  // namespace
