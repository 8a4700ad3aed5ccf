// Sender: status mapping, back-off sequences, give-up, re-stamping, network
// recovery and shutdown during a back-off.
#include "c_producer/src/log_producer_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/mutex.h"
#include "c_producer/src/log_producer_client.h"
#include "producer_test_support.h"

namespace {

using producer_test::DecodedGroup;
using producer_test::ScriptedAnswer;
using producer_test::Transport;

using producer_test::kT0;

// Records every callback result and every back-off the sender asks for.
struct Recorder {
  std::mutex mu;
  std::vector<int> results;
  std::vector<int32_t> sleeps;
  int64_t advance_steady_extra_ms = 0;  // added to each back-off (to age errors)
  uint32_t advance_wall_s = 0;          // wall seconds added per back-off
  plat::FakeClock *platform_clock = nullptr;  // advanced by platform_s per back-off
  double platform_s = 0;

  // Send-done callback that Start installs, where user is the Recorder given as the manager's
  // user_param; only the result code is kept, in call order.
  static void OnDone(const char *, log_producer_result result, size_t, size_t, const char *,
                     const char *, const unsigned char *, void *user) {
    auto *self = static_cast<Recorder *>(user);
    std::lock_guard<std::mutex> lock(self->mu);
    self->results.push_back(result);
  }
  // Back-off sleeper that Start installs: it does not wait but records the requested ms and moves
  // the fake clocks, so a whole retry sequence runs inside a single log_producer_send_fun call.
  static void Sleep(void *user, int32_t ms) {
    auto *self = static_cast<Recorder *>(user);
    {
      std::lock_guard<std::mutex> lock(self->mu);
      self->sleeps.push_back(ms);
    }
    // Steady time moves by the requested wait plus the extra, so a 300 ms back-off with an hour of
    // extra moves it by 3600300 ms.
    producer_test::FakeSteady().fetch_add(ms + self->advance_steady_extra_ms);
    producer_test::FakeWall().fetch_add(self->advance_wall_s);
    if (self->platform_clock != nullptr) self->platform_clock->Advance(self->platform_s);
  }
  // Returns a copy taken under the lock, so callers compare a stable snapshot while a sender
  // thread may still be appending.
  std::vector<int> Results() {
    std::lock_guard<std::mutex> lock(mu);
    return results;
  }
};

// A manager without sender threads whose send function the test calls
// directly with a scripted transport, fake clocks and a recording sleeper.
class SenderTest : public ::testing::Test {
 protected:
  // Each test installs a fresh scripted transport; the endpoint, RUM flag and logstore set here
  // form the config that Start builds the manager from.
  void SetUp() override {
    Transport::Get().Install();
    config_ = create_log_producer_config();
    log_producer_config_set_endpoint(config_, "https://collector.test/rum/mobile/upload?deviceId=d");
    log_producer_config_set_isRum(config_, "1");
    log_producer_config_set_logstore(config_, "store");
  }
  // Destroys the manager before the config it was created from, and clears the HTTP post hook so
  // later tests do not post through this transport.
  void TearDown() override {
    if (manager_) destroy_log_producer_manager(manager_);
    destroy_log_producer_config(config_);
    log_set_http_post_func(nullptr);
  }
  // SetUp does not call this, so a test can set rec_ fields first; the callback and the sleeper
  // both point at rec_, which lives as long as the fixture.
  void Start() {
    manager_ = create_log_producer_manager(config_);
    ASSERT_NE(manager_, nullptr);
    manager_->send_done_function = &Recorder::OnDone;
    manager_->user_param = &rec_;
    log_producer_manager_set_backoff_sleeper_for_testing(manager_, &Recorder::Sleep, &rec_);
  }
  // A parameter for a group of `logs` logs stamped `log_time`, made while
  // the wall clock reads `made_at`.
  log_producer_send_param *Param(uint32_t made_at, uint32_t log_time, int logs = 3) {
    // The parameter is made while the fake wall clock reads made_at; tests move the clock
    // afterwards to choose how far the send time lies from that.
    producer_test::FakeWall().store(made_at);
    log_group_builder *b = log_group_create();
    for (int i = 0; i < logs; ++i) {
      std::string v = "value-" + std::to_string(i);
      char key[] = "k";
      char *keys[] = {key};
      char *values[] = {v.data()};
      uint32_t kl[] = {1}, vl[] = {static_cast<uint32_t>(v.size())};
      EXPECT_EQ(add_log_full_int32(b, log_time, 1, keys, kl, values, vl), LOG_PRODUCER_OK);
    }
    add_source(b, "iOS", 3);
    // The buffer is serialized as compressType says, with 1 meaning lz4, and Posted decodes with
    // the same setting, so the two must not disagree.
    lz4_log_buf *buf = config_->compressType == 1 ? serialize_to_proto_buf_with_malloc_lz4(b)
                                                  : serialize_to_proto_buf_with_malloc_no_lz4(b);
    log_producer_send_param *p = create_log_producer_send_param(config_, manager_, buf, b);
    log_group_destroy(b);
    {
      plat::MutexLock lock(manager_->lock);
      // The buffer's length is charged to the manager's budget by hand;
      // BackoffSequencesPerStatusClass then checks that each finished send brings totalBufferSize
      // back to 0.
      manager_->totalBufferSize.fetch_add(static_cast<int64_t>(buf->length));
    }
    return p;
  }
  // Decodes the i-th posted body into a log group; with lz4 it reads the raw size from the last
  // header, so it relies on x-log-bodyrawsize being the final header of each post.
  DecodedGroup Posted(size_t i) {
    auto posts = Transport::Get().Posts();
    DecodedGroup g;
    EXPECT_LT(i, posts.size());
    // When the post is missing, the EXPECT_LT above fails and an empty group is returned instead
    // of indexing past the end.
    if (i >= posts.size()) return g;
    std::string raw = posts[i].body;
    if (config_->compressType == 1) {
      size_t raw_len = std::stoul(posts[i].headers.back().substr(strlen("x-log-bodyrawsize:")));
      auto d = producer_test::Decompress(raw, raw_len);
      EXPECT_TRUE(d.has_value());
      raw = d.value_or("");
    }
    EXPECT_TRUE(producer_test::DecodeGroup(raw, &g));
    return g;
  }

  // Fake steady and wall clocks start at kT0 for each test and are scoped to the fixture's
  // lifetime.
  producer_test::ScopedFakeClocks clocks_{kT0};
  log_producer_config *config_ = nullptr;
  log_producer_manager *manager_ = nullptr;
  Recorder rec_;
};

// Calls ObxStatusToResult directly on hand-built results, so no manager or transport is needed.
TEST(SenderStatusTest, StatusMapping) {
  struct Case {
    int32_t status;
    const char *message;
    const char *request_id;
    int32_t code;
  } cases[] = {
      {200, "", "r", LOG_SEND_OK},
      {299, "", nullptr, LOG_SEND_OK},
      {0, "", "r", LOG_SEND_NETWORK_ERROR},
      {-1, "", "r", LOG_SEND_NETWORK_ERROR},
      {401, "", "r", LOG_SEND_UNAUTHORIZED},
      {403, "", "r", LOG_SEND_QUOTA_EXCEED},
      {429, "", "r", LOG_SEND_QUOTA_EXCEED},
      {429, "slow down", nullptr, LOG_SEND_QUOTA_EXCEED},  // not a server error without request id
      {428, "", "r", LOG_SEND_DISCARD_ERROR},
      {430, "", "r", LOG_SEND_DISCARD_ERROR},
      {404, "", "r", LOG_SEND_UNAUTHORIZED},
      {405, "", "r", LOG_SEND_PARAMETERS_ERROR},
      {402, "", "r", LOG_SEND_DISCARD_ERROR},
      {500, "", "r", LOG_SEND_SERVER_ERROR},
      {506, "", "", LOG_SEND_SERVER_ERROR},
      {400, "x", nullptr, LOG_SEND_SERVER_ERROR},  // no request id at all
      {400, "x", "", LOG_SEND_DISCARD_ERROR},      // an empty one is present
      {400, "body: RequestTimeExpired!", "r", LOG_SEND_TIME_ERROR},
      {300, "", "r", LOG_SEND_DISCARD_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    // A null request_id leaves requestID null; the 400 rows show the mapping tells a missing
    // request id from an empty one.
    post_log_result r{c.status, log_sdsnew(c.message), c.request_id ? log_sdsnew(c.request_id) : nullptr};
    EXPECT_EQ(ObxStatusToResult(&r), c.code);
    log_sdsfree(r.errorMessage);
    log_sdsfree(r.requestID);
  }
  // A null result counts as a network error.
  EXPECT_EQ(ObxStatusToResult(nullptr), LOG_SEND_NETWORK_ERROR);
}

// One buffer per case, answered by the scripted statuses in order.
TEST_F(SenderTest, BackoffSequencesPerStatusClass) {
  const char *kExpired = "RequestTimeExpired";
  // Each case sends one buffer; sleeps lists the requested back-offs in ms, and results lists one
  // code per failed attempt followed by the final one.
  struct Case {
    const char *name;
    int drop_unauthorized;
    std::vector<ScriptedAnswer> script;
    std::vector<int32_t> sleeps;
    std::vector<int> results;
  } cases[] = {
      {"200 once", 0, {{200}}, {}, {0}},
      {"299", 0, {{299}}, {}, {0}},
      {"500 doubles to 4800", 0,
       {{500}, {500}, {500}, {500}, {500}, {500}, {500}, {200}},
       {300, 600, 1200, 2400, 4800, 4800, 4800},
       {7, 7, 7, 7, 7, 7, 7, 0}},
      {"no answer (-1 and 0)", 0,
       {{-1}, {0}, {-1}, {-1}, {-1}, {-1}, {200}},
       {300, 600, 1200, 2400, 4800, 4800},
       {4, 4, 4, 4, 4, 4, 0}},
      {"403 doubles to 16000", 0,
       {{403}, {403}, {403}, {403}, {403}, {403}, {403}, {200}},
       {500, 1000, 2000, 4000, 8000, 16000, 16000},
       {5, 5, 5, 5, 5, 5, 5, 0}},
      {"429 doubles to 16000 and keeps the batch", 0,
       {{429}, {429}, {429}, {429}, {429}, {429}, {429}, {429}, {200}},
       {500, 1000, 2000, 4000, 8000, 16000, 16000, 16000},
       {5, 5, 5, 5, 5, 5, 5, 5, 0}},
      {"403 and 429 share one sequence", 0,
       {{403}, {429}, {403}, {200}}, {500, 1000, 2000}, {5, 5, 5, 0}},
      {"405 like network", 0, {{405}, {405}, {405}, {200}}, {300, 600, 1200}, {11, 11, 11, 0}},
      {"401 retried", 0, {{401}, {401}, {200}}, {300, 600}, {6, 6, 0}},
      {"401 dropped once set", 1, {{401}, {401}}, {300}, {6, 6, 3}},
      {"discard retried once then dropped", 0, {{300}, {300}}, {300}, {8, 8, 3}},
      {"discard then success", 0, {{400, "bad"}, {200}}, {300}, {8, 0}},
      {"400 without request id is a server error", 0,
       {{400, "x", nullptr}, {200}}, {300}, {7, 0}},
      {"class change restarts the sequence", 0,
       {{-1}, {-1}, {403}, {-1}, {200}}, {300, 600, 500, 300}, {4, 4, 5, 4, 0}},
      {"discard after another class is final", 0, {{-1}, {400, "x"}}, {300}, {4, 8, 3}},
      {"time errors every 500 ms", 0,
       {{400, kExpired}, {400, kExpired}, {400, kExpired}, {200}}, {500, 500, 500}, {9, 9, 9, 0}},
  };
  // One manager serves every case; the recorder and the transport are reset per case.
  Start();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Transport::Get().Install();
    // Answers beyond the script fall back to 599, so a sequence that retries more often than
    // expected shows up in the post count instead of hanging.
    Transport::Get().Script(c.script, ScriptedAnswer{599});
    // Only the "401 dropped once set" case turns this on; there the second 401 ends with a final 3
    // instead of another back-off.
    config_->dropUnauthorizedLog = c.drop_unauthorized;
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      rec_.results.clear();
      rec_.sleeps.clear();
    }
    // Synchronous, because the recording sleeper returns at once: the call comes back only after
    // the buffer has succeeded or been dropped.
    log_producer_send_fun(Param(kT0, kT0));
    EXPECT_EQ(Transport::Get().Count(), c.script.size());
    EXPECT_EQ(rec_.sleeps, c.sleeps);
    EXPECT_EQ(rec_.Results(), c.results);
    EXPECT_EQ(manager_->totalBufferSize.load(), 0);  // finished buffers leave the budget
  }
}

// A collector that stays down: the sender retries every few seconds and
// warns once a minute, each warning with the count of the failures it held
// back.
TEST_F(SenderTest, CollectorDownWarnsOncePerMinuteWithACount) {
  // Each back-off moves this clock by 15 s through rec_.platform_s, whatever ms the sender
  // requested, which spaces the failures 15 s apart.
  plat::ScopedFakeClock clock;
  rec_.platform_clock = &clock.clock();
  rec_.platform_s = 15;
  Start();
  // Twenty failures followed by a success give the 21 posts checked below.
  Transport::Get().Script(std::vector<ScriptedAnswer>(20, ScriptedAnswer{-1}), ScriptedAnswer{200});
  tarvo_test::LogCapture logs(plat::LogLevel::kWarn);
  log_producer_send_fun(Param(kT0, kT0));
  ASSERT_EQ(Transport::Get().Count(), 21u);
  EXPECT_EQ(rec_.Results().back(), LOG_PRODUCER_OK);
  // Failures at 0, 15, 30, ... 285 s; warnings at 0, 60, 120, 180 and 240 s.
  std::vector<std::string> warned = logs.Matching("[sender] send network error");
  ASSERT_EQ(warned.size(), 5u);
  // The first warning has no failures held back before it, so it carries no count.
  EXPECT_EQ(warned[0].find("more like it"), std::string::npos) << warned[0];
  for (size_t i = 1; i < warned.size(); ++i) {
    // Each later warning reports the three failures at 15, 30 and 45 s after the warning before
    // it.
    EXPECT_TRUE(warned[i].ends_with(" (3 more like it in the last 60 s)")) << warned[i];
  }
  EXPECT_EQ(logs.size(), warned.size()) << "nothing else at WARN or above";
}

// Every retry class gives up once a day has passed since its first error;
// time errors too, so one bad clock cannot stall all later uploads.
TEST_F(SenderTest, EveryRetryClassGivesUpAfterADay) {
  struct Case {
    const char *name;
    ScriptedAnswer answer;
    int result;
  } cases[] = {{"network", {-1}, 4},
               {"server", {503}, 7},
               {"quota", {403}, 5},
               {"too many requests", {429}, 5},
               {"parameters", {405}, 11},
               {"time", {400, "RequestTimeExpired"}, 9}};
  Start();
  rec_.advance_steady_extra_ms = 3600 * 1000;  // each back-off also lets an hour pass
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Transport::Get().Install();
    // An empty script makes every attempt get the case's answer.
    Transport::Get().Script({}, c.answer);
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      rec_.results.clear();
      rec_.sleeps.clear();
    }
    log_producer_send_fun(Param(kT0, kT0));
    // Attempt 25 comes more than 86400 s after the first error.
    EXPECT_EQ(Transport::Get().Count(), 25u);
    std::vector<int> results = rec_.Results();
    // Twenty-five per-attempt codes plus one final drop report give 26; with an hour added per
    // back-off, attempt 24 still falls within the day and attempt 25 does not.
    ASSERT_EQ(results.size(), 26u);
    EXPECT_EQ(results.front(), c.result);
    EXPECT_EQ(results.back(), LOG_PRODUCER_DROP_ERROR);
    if (c.answer.status == 400) {
      EXPECT_EQ(rec_.sleeps, std::vector<int32_t>(24, 500));  // cadence kept
    }
  }
}

TEST_F(SenderTest, DriftOfMoreThan600SecondsRestampsTheLogs) {
  struct Case {
    const char *name;
    int compress;
    int64_t send_offset;
    bool restamped;
  } cases[] = {{"601 s later", 1, 601, true},     {"10 s later", 1, 10, false},
               {"600 s later", 1, 600, false},    {"601 s earlier", 1, -601, true},
               {"plain, 601 s later", 0, 601, true}, {"plain, 10 s later", 0, 10, false}};
  Start();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Transport::Get().Install();
    config_->compressType = c.compress;
    // Logs are stamped 5 s before kT0 and the parameter is made at kT0; an offset of 600 is 605 s
    // from the log time yet is not re-stamped, so drift is measured from the making time, and only
    // beyond 600 s in either direction.
    log_producer_send_param *p = Param(kT0, kT0 - 5);
    const uint32_t send_at = static_cast<uint32_t>(kT0 + c.send_offset);
    producer_test::FakeWall().store(send_at);
    log_producer_send_fun(p);
    ASSERT_EQ(Transport::Get().Count(), 1u);
    DecodedGroup g = Posted(0);
    ASSERT_EQ(g.logs.size(), 3u);
    for (const auto &log : g.logs) {
      // Re-stamped logs take the wall clock at send time, and the others keep their own stamp.
      EXPECT_EQ(log.time, c.restamped ? send_at : kT0 - 5);
      EXPECT_EQ(log.time_bytes, 5);
    }
    // The contents and the source survive the rebuild unchanged.
    EXPECT_EQ(g.logs[2].contents[0].second, "value-2");
    EXPECT_EQ(g.source, "iOS");
  }
  config_->compressType = 1;
}

TEST_F(SenderTest, RequestTimeExpiredRestampsEveryRetry) {
  Start();
  // Each back-off adds one wall second, so the second attempt is stamped kT0+1 and the third
  // kT0+2.
  rec_.advance_wall_s = 1;
  Transport::Get().Script({{400, "RequestTimeExpired"}, {400, "RequestTimeExpired"}, {200}});
  log_producer_send_fun(Param(kT0, kT0 - 100));
  ASSERT_EQ(Transport::Get().Count(), 3u);
  EXPECT_EQ(Posted(0).logs[0].time, kT0 - 100);  // the first attempt sends as made
  EXPECT_EQ(Posted(1).logs[0].time, kT0 + 1);
  // Checks the last log to show that the whole group was re-stamped, not only the first log.
  EXPECT_EQ(Posted(2).logs[2].time, kT0 + 2);
}

// A buffer that cannot be re-stamped is sent as it is, once per attempt;
// it never loops on the failure.
TEST_F(SenderTest, UnrebuildableBuffersAreSentAsTheyAre) {
  struct Case {
    const char *name;
    int compress;
    int64_t raw_delta;  // recorded raw length minus the real one
  } cases[] = {{"lz4 raw length too large", 1, 5},
               {"lz4 raw length too small", 1, -5},
               {"plain length differs from raw", 0, 7}};
  Start();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Transport::Get().Install();
    config_->compressType = c.compress;
    log_producer_send_param *p = Param(kT0, kT0 - 5);
    // Skewing raw_length makes the recorded size disagree with the real data, which is what stops
    // the rebuild.
    p->log_buf->raw_length = static_cast<uint64_t>(static_cast<int64_t>(p->log_buf->raw_length) + c.raw_delta);
    // Snapshot taken before the send, to compare the posted body byte for byte.
    std::string original = producer_test::BufBytes(p->log_buf);
    // 700 s after the making time is past the 600 s drift limit, so a re-stamp is attempted.
    producer_test::FakeWall().store(kT0 + 700);
    tarvo_test::LogCapture logs;
    log_producer_send_fun(p);
    auto posts = Transport::Get().Posts();
    // A single post shows the failed rebuild neither retries nor loops.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, original);
  }
  config_->compressType = 1;
}

TEST_F(SenderTest, ParameterWithoutTheKindTagIsOnlyReported) {
  Start();
  // Zeroed parameter with only the manager set, so the result can still be reported through that
  // manager's callback.
  log_producer_send_param bogus{};
  bogus.producer_manager = manager_;
  // Any value other than the kind tag; the error log echoes it in hex.
  bogus.magic_num = 0xdeadbeef;
  tarvo_test::LogCapture logs;
  log_producer_send_fun(&bogus);  // a stack object: it must not be freed
  EXPECT_EQ(rec_.Results(), std::vector<int>{LOG_PRODUCER_INVALID});
  // An invalid parameter is never posted.
  EXPECT_EQ(Transport::Get().Count(), 0u);
  EXPECT_EQ(logs.CountAt(plat::LogLevel::kError, "invalid send param, magic num not found, num 0xdeadbeef"), 1u);
}

// ---- real back-off waits through the producer's own threads ----------------

using producer_test::Results;

// Builds a real producer with its own threads; with sender_threads 0 the sending runs on the
// flusher, as the destroy test's comment says, and results receives every done callback.
log_producer *MakeProducer(int sender_threads, Results *results) {
  log_producer_config *config = create_log_producer_config();
  log_producer_config_set_endpoint(config, "https://collector.test/rum/mobile/upload");
  log_producer_config_set_isRum(config, "1");
  log_producer_config_set_send_thread_count(config, sender_threads);
  return create_log_producer(config, &Results::OnDone, results);
}

// The tests pass flush 1 before waiting for a post, and 0 only to probe a client whose producer is
// destroyed.
log_producer_result AddOne(log_producer_client *client, int flush) {
  char k[] = "k", v[] = "v";
  char *keys[] = {k};
  char *values[] = {v};
  int32_t kl[] = {1}, vl[] = {1};
  return log_producer_client_add_log_with_len_time_int32(client, kT0, 1, keys, kl, values, vl, flush);
}

// Real steady time in ms, which the test compares with the steady_ms the transport records per
// post.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Set by the test thread and read from the transport's post hook on a producer thread, hence
// atomic.
std::atomic<log_producer_manager *> g_recover_manager{nullptr};
void RealWaitFromFifthFailure(size_t n) {
  // The first four back-offs pass at once; from the fifth (4800 ms) on the
  // sender really waits.
  if (n == 5) log_producer_manager_set_backoff_sleeper_for_testing(g_recover_manager.load(), nullptr, nullptr);
}
// Sleeper that returns at once, used until the fifth failure removes it.
void NoWait(void *, int32_t) {}

TEST(SenderBackoffTest, NetworkRecoverCutsALongBackoffShort) {
  Transport::Get().Install();
  Transport::Get().Script({}, ScriptedAnswer{-1});
  Results results;
  log_producer *producer = MakeProducer(1, &results);
  ASSERT_NE(producer, nullptr);
  log_producer_client *client = get_log_producer_client(producer);
  log_producer_manager *manager = log_producer_client_manager_for_testing(client);
  g_recover_manager.store(manager);
  log_producer_manager_set_backoff_sleeper_for_testing(manager, &NoWait, nullptr);
  Transport::Get().OnPost(&RealWaitFromFifthFailure);

  ASSERT_EQ(AddOne(client, 1), LOG_PRODUCER_OK);
  // Five failed posts: the 300 to 2400 ms back-offs pass at once, and the fifth failure starts a
  // real 4800 ms wait.
  ASSERT_TRUE(Transport::Get().WaitFor(5));
  // A 300 ms pause with no sixth post shows that the sender is inside that long wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Transport::Get().Count(), 5u);  // waiting out the 4800 ms back-off
  Transport::Get().Script({}, ScriptedAnswer{200});
  int64_t recovered_at = NowMs();
  // After the recover call the next post must come within 1000 ms, well before the rest of the
  // 4800 ms wait would have run out.
  log_producer_client_network_recover(client);
  ASSERT_TRUE(Transport::Get().WaitFor(6, 4000));
  int64_t next_attempt = Transport::Get().Posts()[5].steady_ms;
  EXPECT_GE(next_attempt, recovered_at);
  EXPECT_LT(next_attempt - recovered_at, 1000);
  destroy_log_producer(producer);
  EXPECT_EQ(results.Get().back(), LOG_PRODUCER_OK);
  // Unhooks the post callback so it no longer reaches g_recover_manager after the destroy.
  Transport::Get().OnPost(nullptr);
  log_set_http_post_func(nullptr);
}

// Destroy during a back-off returns promptly and reports the buffer as
// EXIT_BUFFERED, on a sender thread or on the flusher.
TEST(SenderBackoffTest, DestroyDuringBackoffReportsExitBuffered) {
  // Runs once with a sender thread and once with sending on the flusher.
  for (int threads : {1, 0}) {
    SCOPED_TRACE(threads);
    Transport::Get().Install();
    Transport::Get().Script({}, ScriptedAnswer{500});
    Results results;
    log_producer *producer = MakeProducer(threads, &results);
    ASSERT_NE(producer, nullptr);
    log_producer_client *client = get_log_producer_client(producer);
    ASSERT_EQ(AddOne(client, 1), LOG_PRODUCER_OK);
    // After the first 500 the 300 ms back-off ran; a second post means the sender is now in the
    // 600 ms wait.
    ASSERT_TRUE(Transport::Get().WaitFor(2));  // now in the 600 ms back-off
    int64_t t0 = NowMs();
    destroy_log_producer(producer);
    int64_t took = NowMs() - t0;
    // A 1500 ms bound leaves room for the 600 ms wait but not for a run of retries.
    EXPECT_LT(took, 1500);
    std::vector<int> codes = results.Get();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), LOG_PRODUCER_SEND_EXIT_BUFFERED);
    // Shutdown reports the buffer as exit-buffered, never as dropped.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), LOG_PRODUCER_DROP_ERROR), 0);
    EXPECT_EQ(AddOne(client, 0), LOG_PRODUCER_INVALID);  // the client stays readable
  }
  log_set_http_post_func(nullptr);
}

}  // namespace
