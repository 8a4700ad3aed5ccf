/*
 * Exercises the configuration client from start to finish through a FakeConfigTransport. The tests
 * cover init validation, how the URL is formed, the exact request bodies, and how answers are
 * merged into the cached set. They also cover refused answers and non-JSON content, cache
 * rewrites, and the start, stop and request_now behaviour of the pull thread. Pulls run on the
 * client's own thread, so tests trigger them with vyn_config_request_now and then wait on the
 * fake's recorded requests, changes or log lines. Caches are seeded with
 * vyn_config_persistent_write before init, and SetUp and TearDown reset both the client's global
 * state and the fake.
 */
#include "core/config/vyn_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/foundation/log_sink.h"
#include "core/config/vyn_config_persistent.h"
#include "core/native/vyn_logger.h"
#include "core/utils/NSData+TVK.h"
#include "fake_config_transport.h"
#include "proto_bytes.h"
#include "tests/support/log_capture.h"

using namespace proto_bytes;

namespace {

// These are the two types the client is configured with, and the ones every Get asks for.
const char* const kTypes[] = {"rum_app_config", "rum_web_config"};
// Nine 0xff bytes, used as pieces of the expected first request body.
const std::string kFF9(9, '\xff');

class VynConfigClientTest : public ::testing::Test {
 protected:
  // The client is reset before the fake, and each test gets a new storage folder, so cache_ starts
  // out absent.
  void SetUp() override {
    vyn_logger__set_level(VYN_LOG_INFO);  // some tests wait for the client's info lines
    vyn_config_TestOnlyReset();
    FakeConfigTransport::Get().Reset();
    char tmpl[] = "/tmp/config-client-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cache_ = dir_ + "/config.dat";
  }
  // The gate is opened before the client is reset, so any pull held in the fake transport can
  // return. The log threshold saved when the fixture was built is restored last.
  void TearDown() override {
    FakeConfigTransport::Get().OpenGate();
    vyn_config_TestOnlyReset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
    plat::SetLogThreshold(threshold_before_);
  }

  // Storage points at dir_, so cache_ is the file the client reads and writes. The caller passes
  // the result to vyn_config_init. InitAnswers frees options itself only when init refuses them.
  vyn_config_options_s* Options() {
    vyn_config_options_s* o = vyn_config_options_new();
    vyn_config_options_set_logger(o, &FakeConfigTransport::Logger, nullptr);
    vyn_config_options_set_endpoint(o, "collector.test");
    vyn_config_options_set_workspace(o, "w1");
    vyn_config_options_set_service(o, "s1");
    vyn_config_options_set_agent_type(o, "rum_app_sdk");
    vyn_config_options_set_instance_id(o, "dev1");
    vyn_config_options_set_storage_path(o, dir_.c_str());
    vyn_config_options_set_config_type(o, kTypes, 2);
    vyn_config_options_set_http_function(o, &FakeConfigTransport::Http);
    vyn_config_register_config_changed(o, &FakeConfigTransport::Changed);
    return o;
  }
  void InitAndStart() {
    ASSERT_EQ(vyn_config_init(Options()), 0);
    vyn_config_start();
  }
  // Asks for one pull and waits until its answer was handled (callback or,
  // for failed answers, the pull's end in the log).
  void PullAndWaitForChange() {
    FakeConfigTransport& t = FakeConfigTransport::Get();
    size_t before = t.ChangeCount();
    vyn_config_request_now();
    // The count is taken before the request, so only a change handled after this call ends the
    // wait.
    ASSERT_TRUE(t.WaitUntil([&] { return t.changes.size() > before; }));
  }
  // Waits for the request to be sent rather than handled. Tests that only inspect the URL use
  // this.
  void PullAndWaitForRequest() {
    FakeConfigTransport& t = FakeConfigTransport::Get();
    size_t before = t.RequestCount();
    vyn_config_request_now();
    ASSERT_TRUE(t.WaitUntil([&] { return t.requests.size() > before; }));
  }
  std::string ReadCache() {
    std::ifstream in(cache_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Seeds the cache before init so that the client's first load finds it. A null opaque writes a
  // set without one.
  void WriteCache(const std::vector<std::tuple<std::string, int64_t, std::string>>& entries,
                  const vyn_config_opaque* opaque) {
    vyn_config_base* set = vyn_config_base_new();
    for (const auto& [type, version, content] : entries) {
      EXPECT_EQ(vyn_config_base_add_config_info(set, type.c_str(), version, content.c_str()), 0);
    }
    vyn_config_base_set_opaque(set, opaque);
    ASSERT_EQ(vyn_config_persistent_write(set, cache_.c_str()), 0);
    vyn_config_base_free(set);
  }
  // Each entry is rendered as "type@version:content", with null content shown as empty. When
  // vyn_config_get answers 0 the loop is skipped, and the package is freed in every case.
  static std::vector<std::string> Get() {
    vyn_config_package_s* package = nullptr;
    int n = vyn_config_get(kTypes, &package, 2);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      const vyn_config_s& e = package->configs[i];
      out.push_back(std::string(e.type) + "@" + std::to_string(e.version) + ":" + (e.content ? e.content : ""));
    }
    vyn_config_package_free(package);
    return out;
  }

  // This is set when the fixture is built, before SetUp changes any logging, so TearDown can put
  // it back.
  const plat::LogLevel threshold_before_ = plat::LogThreshold();
  std::string dir_;
  std::string cache_;
};

// Each case runs in its own working folder because the default storage folder is relative, at
// w1/s1/storage. For example, the blocked case writes a file named w1, so the folder cannot be
// made and init answers 6.
TEST_F(VynConfigClientTest, InitAnswers) {
  struct Case {
    const char* name;
    const char* endpoint;
    const char* workspace;
    const char* service;
    const char* agent_type;
    bool null_options;
    bool blocked_storage;  // a file where the default storage folder should go
    int answer;
  };
  const Case cases[] = {
      {"success with the default storage folder", "e", "w1", "s1", "rum", false, false, 0},
      {"null options", "e", "w1", "s1", "rum", true, false, 1},
      {"empty endpoint", "", "w1", "s1", "rum", false, false, 2},
      {"empty workspace and service", "e", "", "", "rum", false, false, 3},
      {"empty service", "e", "w1", "", "rum", false, false, 4},
      {"empty agent type", "e", "w1", "s1", "", false, false, 5},
      {"default storage folder cannot be made", "e", "w1", "s1", "rum", false, true, 6},
  };
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    vyn_config_TestOnlyReset();
    // The pointer difference is the case's index, so the fourth case works in "<dir_>/3".
    std::string work = dir_ + "/" + std::to_string(&tc - cases);
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(chdir(work.c_str()), 0);
    if (tc.blocked_storage) std::ofstream("w1") << "x";
    vyn_config_options_s* o = vyn_config_options_new();
    vyn_config_options_set_logger(o, &FakeConfigTransport::Logger, nullptr);
    vyn_config_options_set_endpoint(o, tc.endpoint);
    vyn_config_options_set_workspace(o, tc.workspace);
    vyn_config_options_set_service(o, tc.service);
    vyn_config_options_set_agent_type(o, tc.agent_type);
    // On success init keeps the options and they are not freed here. On failure the caller still
    // owns them and frees them at the else branch.
    EXPECT_EQ(vyn_config_init(tc.null_options ? nullptr : o), tc.answer);
    if (tc.answer == 0) {
      struct stat st;
      EXPECT_EQ(stat("w1/s1/storage", &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // The default storage folder is created owner-only, with mode 0700.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      // A second init answers -1 whatever the options.
      vyn_config_options_s* again = vyn_config_options_new();
      EXPECT_EQ(vyn_config_init(again), -1);
      vyn_config_options_free(again);
    } else {
      vyn_config_options_free(o);
    }
    // Going back to the original folder keeps later cases and tests from resolving relative paths
    // inside a deleted directory.
    ASSERT_EQ(chdir(cwd), 0);
  }
}

TEST_F(VynConfigClientTest, EndpointSchemes) {
  const std::pair<const char*, const char*> cases[] = {
      {"collector.test", "https://collector.test/agentconfig"},
      {"https://a.test:8443", "https://a.test:8443/agentconfig"},
      {"http://b.test", "http://b.test/agentconfig"},
  };
  for (const auto& [endpoint, url] : cases) {
    SCOPED_TRACE(endpoint);
    vyn_config_TestOnlyReset();
    // Both are reset per case, so requests.back() is this case's first pull.
    FakeConfigTransport::Get().Reset();
    vyn_config_options_s* o = Options();
    vyn_config_options_set_endpoint(o, endpoint);
    ASSERT_EQ(vyn_config_init(o), 0);
    vyn_config_start();
    PullAndWaitForRequest();
    EXPECT_EQ(FakeConfigTransport::Get().requests.back().url, url);
  }
}

TEST_F(VynConfigClientTest, FirstAndLaterRequests) {
  FakeConfigTransport& t = FakeConfigTransport::Get();
  // Every pull gets the same answer: one application entry at version 7 plus an opaque.
  t.Answer(200, Answer(Len(5, Entry("rum_app_config", 7, "{}")) + Len(8, Opaque(21, 22, "10.0.0.9"))));
  InitAndStart();
  PullAndWaitForChange();
  PullAndWaitForChange();
  ASSERT_EQ(t.requests.size(), 2u);

  // The full expected body of the first pull, built from the values set in Options(). It is
  // compared as hex so a mismatch prints readably.
  const std::string first = std::string("\x10\x01\x18\x02\x22\x04", 6) + "dev1" + "\x2a\x0b" + "rum_app_sdk" +
                            "\x32\x22\xa2\x06\x0f\x0a\x09" + "workspace" + "\x12\x02" + "w1" +
                            "\xa2\x06\x0d\x0a\x07" + "service" + "\x12\x02" + "s1" + "\x5a\x1b\x0a\x0e" +
                            "rum_app_config" + "\x10" + kFF9 + "\x01" + "\x5a\x1b\x0a\x0e" + "rum_web_config" +
                            "\x10" + kFF9 + "\x01" + "\x68\x01" + "\x72\x16\x18" + kFF9 + "\x01" + "\x20" + kFF9 +
                            "\x01";
  EXPECT_EQ(t.requests[0].body.size(), 143u);
  EXPECT_EQ(Hex(t.requests[0].body), Hex(first));

  // The second pull: sequence 2, the cached application version, the web
  // type still -1, and the opaque's numbers (not its text).
  const std::string& second = t.requests[1].body;
  EXPECT_EQ(second.substr(0, 2), std::string("\x10\x02"));
  // Entries are searched for anywhere in the body, so the test does not depend on where they sit
  // among the other fields.
  EXPECT_NE(second.find(Len(11, Entry("rum_app_config", 7, nullptr))), std::string::npos);
  EXPECT_NE(second.find(Len(11, Entry("rum_web_config", -1, nullptr))), std::string::npos);
  const std::string tail = Len(14, Num(3, 21) + Num(4, 22));
  EXPECT_EQ(second.substr(second.size() - tail.size()), tail);
  EXPECT_EQ(second.find("10.0.0.9"), std::string::npos);
}

// With no opaque cached, the body ends on the same two bytes that come just before the opaque part
// of the first request. So nothing is appended after them.
TEST_F(VynConfigClientTest, CachedSetWithoutOpaqueSendsNoOpaque) {
  WriteCache({{"rum_app_config", 4, "{}"}}, nullptr);
  InitAndStart();
  PullAndWaitForChange();
  const std::string& body = FakeConfigTransport::Get().requests[0].body;
  EXPECT_EQ(body.substr(body.size() - 2), std::string("\x68\x01"));
  EXPECT_NE(body.find(Len(11, Entry("rum_app_config", 4, nullptr))), std::string::npos);
}

// The cache starts with app@2, web@1 and other@5. The answer brings app@3, web at -1, other at the
// same version 5, a new type and a new opaque. Before any pull, Get returns the cached set exactly
// as init loaded it.
TEST_F(VynConfigClientTest, MergeRemovesReplacesAppendsAndRewritesCache) {
  const char* const kApp3 = R"({"app":3})";
  const char* const kNew1 = R"({"n":1})";
  vyn_config_opaque* opaque = vyn_config_opaque_new(1, 1);
  WriteCache({{"rum_app_config", 2, "app2"}, {"rum_web_config", 1, "web1"}, {"other", 5, "o5"}}, opaque);
  vyn_config_opaque_free(opaque);
  FakeConfigTransport& t = FakeConfigTransport::Get();
  t.Answer(200, Answer(Len(5, Entry("rum_app_config", 3, kApp3)) + Len(5, Entry("rum_web_config", -1, "")) +
                       Len(5, Entry("other", 5, R"({"o":"new"})")) + Len(5, Entry("brand_new", 1, kNew1)) +
                       Len(8, Opaque(2, 3, "192.0.2.1"))));
  InitAndStart();
  EXPECT_EQ(Get(), (std::vector<std::string>{"rum_app_config@2:app2", "rum_web_config@1:web1", "other@5:o5"}));
  PullAndWaitForChange();

  // Only one callback was made, and it reports a change.
  ASSERT_EQ(t.changes.size(), 1u);
  EXPECT_EQ(t.changes[0].changed, 1);
  // The web entry was removed (the last entry moved into its place), the
  // equal version kept its content, the unknown type was appended.
  const std::vector<std::string> merged = {std::string("rum_app_config@3:") + kApp3, "other@5:o5",
                                           std::string("brand_new@1:") + kNew1};
  EXPECT_EQ(t.changes[0].entries, merged);
  EXPECT_EQ(t.changes[0].count, 3);
  EXPECT_EQ(t.changes[0].opaque, "192.0.2.1");
  EXPECT_EQ(Get(), merged);
  // The cache is rewritten with the merged set in the same order, followed by the new opaque.
  EXPECT_EQ(ReadCache(), Len(5, Entry("rum_app_config", 3, kApp3)) + Len(5, Entry("other", 5, "o5")) +
                             Len(5, Entry("brand_new", 1, kNew1)) + Len(8, Opaque(2, 3, "192.0.2.1")));
}

// The same removal must also reach the file on disk: only application version 3 is left in it.
TEST_F(VynConfigClientTest, AppVersionThreeAndWebRemovedLeavesOneCachedEntry) {
  WriteCache({{"rum_app_config", 2, "a"}, {"rum_web_config", 1, "w"}}, nullptr);
  FakeConfigTransport& t = FakeConfigTransport::Get();
  t.Answer(200, Answer(Len(5, Entry("rum_app_config", 3, R"({"b":3})")) + Len(5, Entry("rum_web_config", -1, ""))));
  InitAndStart();
  PullAndWaitForChange();
  vyn_config_base* set = vyn_config_base_new();
  ASSERT_EQ(vyn_config_persistent_read(cache_.c_str(), set), 1);
  ASSERT_EQ(set->count, 1);
  EXPECT_STREQ(set->configs[0]->type, "rum_app_config");
  EXPECT_EQ(set->configs[0]->version, 3);
  vyn_config_base_free(set);
}

// A failed pull makes no callback, so each case waits for its own log line instead. Afterwards the
// cache bytes, the in-memory set and the change count must all be unchanged.
TEST_F(VynConfigClientTest, FailedAnswersLeaveSetAndCacheUntouched) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* log_line;
  };
  const Case cases[] = {
      {"server error", 500, Answer(Len(5, Entry("rum_app_config", 9, "x"))),
       "[pull_config] HTTP request failed with status code: 500"},
      {"no answer", 0, "", "[pull_config] HTTP request failed with status code: 0"},
      {"answer not starting with 0A", 200, Num(3, 1) + Len(5, Entry("rum_app_config", 9, "x")),
       "[pull_config] Failed to parse config response"},
      {"empty 2xx body", 204, "", "[pull_config] Failed to parse config response"},
  };
  vyn_config_opaque* opaque = vyn_config_opaque_new(4, 5);
  WriteCache({{"rum_app_config", 2, "a"}}, opaque);
  vyn_config_opaque_free(opaque);
  const std::string before = ReadCache();
  FakeConfigTransport& t = FakeConfigTransport::Get();
  InitAndStart();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    t.Answer(tc.status, tc.body);
    vyn_config_request_now();
    ASSERT_TRUE(t.WaitUntil([&] {
      for (const std::string& l : t.log) {
        if (l == tc.log_line) return true;
      }
      return false;
    }));
    {
      // The pull thread also appends to t.log, so it is cleared under t.mu. Clearing it stops the
      // next case from matching this case's line.
      std::lock_guard<std::mutex> lock(t.mu);
      t.log.clear();
    }
    EXPECT_EQ(ReadCache(), before);
    EXPECT_EQ(Get(), std::vector<std::string>{"rum_app_config@2:a"});
    EXPECT_EQ(t.ChangeCount(), 0u);
  }
}

// An entry whose content is not a JSON object is dropped at the pull: the
// entry in use stays (in memory and in the cache), the other entries of the
// answer are taken, and the rejection is logged.
TEST_F(VynConfigClientTest, EntriesThatAreNotJsonObjectsAreRejectedAtThePull) {
  const std::string kOld = R"({"a":2})";
  const std::string kWeb = R"({"w":1})";
  // Builds an object holding depth-1 nested arrays, so the total depth is `depth`. For example,
  // nested(3) is {"a":[[]]}.
  auto nested = [](size_t depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  struct Case {
    const char* name;
    std::string content;
    bool taken;
  };
  const Case cases[] = {
      {"not UTF-8", "{\"a\":\"\xff\xfe\"}", false},
      {"an array", "[1,2]", false},
      {"a string", "\"on\"", false},
      {"a number", "7", false},
      {"nesting beyond the guard", nested(NSDataTVK::kMaxJsonDepth + 1), false},
      {"cut short", "{\"a\":", false},
      {"plain text", "app3", false},
      {"empty", "", false},
      {"nesting at the guard is taken", nested(NSDataTVK::kMaxJsonDepth), true},
      {"an object is taken", R"({"enable":false})", true},
  };
  FakeConfigTransport& t = FakeConfigTransport::Get();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case starts with a fresh client and fake and a cache holding only app@2, so the cases
    // do not affect one another.
    vyn_config_TestOnlyReset();
    t.Reset();
    WriteCache({{"rum_app_config", 2, kOld}}, nullptr);
    t.Answer(200, Answer(Len(5, Entry("rum_app_config", 3, tc.content.c_str())) +
                         Len(5, Entry("rum_web_config", 1, kWeb.c_str()))));
    InitAndStart();
    PullAndWaitForChange();
    // A taken content replaces version 2 with version 3. A refused one leaves the old entry in
    // place, while the web entry is taken either way.
    const std::string app = tc.taken ? "rum_app_config@3:" + tc.content : "rum_app_config@2:" + kOld;
    const std::vector<std::string> expected = {app, "rum_web_config@1:" + kWeb};
    EXPECT_EQ(Get(), expected);
    EXPECT_EQ(ReadCache(), Len(5, Entry("rum_app_config", tc.taken ? 3 : 2, tc.taken ? tc.content.c_str()
                                                                                      : kOld.c_str())) +
                               Len(5, Entry("rum_web_config", 1, kWeb.c_str())));
    // The log is scanned under t.mu because the pull thread writes to it.
    bool logged = false;
    {
      std::lock_guard<std::mutex> lock(t.mu);
      for (const std::string& l : t.log) {
        if (l == "[pull_config] Rejected config rum_app_config version 3: its content is not a JSON object") {
          logged = true;
        }
      }
    }
    EXPECT_EQ(logged, !tc.taken);
  }
}

// An answer with only an opaque still calls back, with changed 0 and the current entries. The
// cache is rewritten so that it carries the new opaque.
TEST_F(VynConfigClientTest, AnswerWithoutEntriesRewritesCacheAndReportsUnchanged) {
  WriteCache({{"rum_app_config", 2, "a"}}, nullptr);
  FakeConfigTransport& t = FakeConfigTransport::Get();
  t.Answer(200, Answer(Len(8, Opaque(6, 7, "203.0.113.5"))));
  InitAndStart();
  PullAndWaitForChange();
  EXPECT_EQ(t.changes[0].changed, 0);
  EXPECT_EQ(t.changes[0].entries, std::vector<std::string>{"rum_app_config@2:a"});
  EXPECT_EQ(t.changes[0].opaque, "203.0.113.5");
  EXPECT_EQ(ReadCache(), Len(5, Entry("rum_app_config", 2, "a")) + Len(8, Opaque(6, 7, "203.0.113.5")));
}

TEST_F(VynConfigClientTest, NoCacheGetAnswersNothing) {
  ASSERT_EQ(vyn_config_init(Options()), 0);
  // package is preset to a non-null value to show that vyn_config_get clears it when there is
  // nothing to return.
  vyn_config_package_s* package = reinterpret_cast<vyn_config_package_s*>(1);
  EXPECT_EQ(vyn_config_get(kTypes, &package, 2), 0);
  EXPECT_EQ(package, nullptr);
}

// A first run has no cache file yet: that is no fault, so nothing is
// logged at WARN or above; a cache file that cannot be read still warns.
TEST_F(VynConfigClientTest, AMissingCacheFileIsNoWarning) {
  struct Case {
    const char* what;
    bool make_unreadable;  // a folder where the cache file should be
    size_t warnings;
  } cases[] = {{"first run", false, 0}, {"unreadable cache", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vyn_config_TestOnlyReset();
    if (c.make_unreadable) {
      ASSERT_EQ(mkdir(cache_.c_str(), 0700), 0);
    }
    tarvo_test::LogCapture log;
    vyn_config_options_s* options = Options();
    // Passing a null logger makes the client use its own logger, which the LogCapture sees.
    vyn_config_options_set_logger(options, nullptr, nullptr);  // the client's own logger
    ASSERT_EQ(vyn_config_init(options), 0);
    vyn_config_package_s* package = nullptr;
    EXPECT_EQ(vyn_config_get(kTypes, &package, 2), 0);
    EXPECT_EQ(log.CountAt(plat::LogLevel::kWarn, "[TarvoRUM] [WARN   ] [config] "), c.warnings);
    EXPECT_EQ(log.CountAt(plat::LogLevel::kError, ""), 0u);
    EXPECT_EQ(log.Count("[get_config] Failed to read config from persistent storage: " + cache_), 1u);
  }
}

TEST_F(VynConfigClientTest, RequestBeforeStartDoesNothing) {
  ASSERT_EQ(vyn_config_init(Options()), 0);
  vyn_config_request_now();
  vyn_config_request_now();
  vyn_config_start();
  // stop joins the pull thread, so a request count of zero here is final. Requests made before
  // start are ignored.
  vyn_config_stop();  // joins: any pull would have happened by now
  EXPECT_EQ(FakeConfigTransport::Get().RequestCount(), 0u);
}

TEST_F(VynConfigClientTest, RequestRightAfterStartGivesExactlyOnePull) {
  InitAndStart();
  vyn_config_request_now();
  FakeConfigTransport& t = FakeConfigTransport::Get();
  // Start makes no pull by itself, so the single request gives exactly one pull.
  ASSERT_TRUE(t.WaitUntil([&] { return t.changes.size() == 1; }));
  vyn_config_stop();
  EXPECT_EQ(t.RequestCount(), 1u);
}

TEST_F(VynConfigClientTest, RequestsDuringASlowPullCoalesce) {
  FakeConfigTransport& t = FakeConfigTransport::Get();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    // With the gate closed, the fake holds each request until Release is called.
    t.gate_closed = true;
  }
  InitAndStart();
  vyn_config_request_now();
  ASSERT_TRUE(t.WaitUntil([&] { return t.requests.size() == 1; }));  // first pull in flight
  // These three requests arrive while the first pull is in flight, and they fold into a single
  // further pull.
  vyn_config_request_now();
  vyn_config_request_now();
  vyn_config_request_now();
  t.Release();
  ASSERT_TRUE(t.WaitUntil([&] { return t.requests.size() == 2; }));  // one more pull
  t.Release();
  ASSERT_TRUE(t.WaitUntil([&] { return t.changes.size() == 2; }));
  t.OpenGate();
  vyn_config_stop();
  EXPECT_EQ(t.RequestCount(), 2u);
}

// Stopping while the thread waits ends it without a pull. A second stop, a request while stopped,
// and a repeated start change nothing, and a restarted client pulls normally.
TEST_F(VynConfigClientTest, StopDuringWaitEndsWithoutPullAndRestarts) {
  InitAndStart();
  vyn_config_stop();
  vyn_config_stop();  // a second stop finds the manager stopped
  EXPECT_EQ(FakeConfigTransport::Get().RequestCount(), 0u);
  EXPECT_TRUE(FakeConfigTransport::Get().Logged("[config_pull_thread] Config manager update thread exited"));
  vyn_config_request_now();  // not running: nothing
  vyn_config_start();
  vyn_config_start();  // already running: only logs
  EXPECT_TRUE(FakeConfigTransport::Get().Logged("[config_start] Config manager is started"));
  PullAndWaitForChange();
  vyn_config_stop();
  EXPECT_EQ(FakeConfigTransport::Get().RequestCount(), 1u);
}

// The changed callback may ask for another pull and stop the client from
// the pull thread without deadlocking.
void ReentrantChanged(int changed, int count, vyn_config_package_s* package, void* user) {
  FakeConfigTransport::Changed(changed, count, package, user);
  if (FakeConfigTransport::Get().ChangeCount() == 1) {
    vyn_config_request_now();
  } else {
    vyn_config_stop();
  }
}

TEST_F(VynConfigClientTest, CallbackMayRequestAndStop) {
  vyn_config_options_s* o = Options();
  vyn_config_register_config_changed(o, &ReentrantChanged);
  ASSERT_EQ(vyn_config_init(o), 0);
  vyn_config_start();
  vyn_config_request_now();
  FakeConfigTransport& t = FakeConfigTransport::Get();
  // Two changes must arrive: one from the test's request and one from the callback's own request.
  // The test then waits for the thread to exit.
  ASSERT_TRUE(t.WaitUntil([&] { return t.changes.size() == 2; }));
  ASSERT_TRUE(t.WaitUntil([&] {
    for (const std::string& l : t.log) {
      if (l == "[config_pull_thread] Config manager update thread exited") return true;
    }
    return false;
  }));
  vyn_config_request_now();  // stopped: nothing more
  EXPECT_EQ(t.RequestCount(), 2u);
}

TEST_F(VynConfigClientTest, ReadersSeeCompleteSetsDuringPulls) {
  FakeConfigTransport& t = FakeConfigTransport::Get();
  // The fallback answers every pull with the same two entries, so every complete set the reader
  // sees must equal them.
  t.fallback = {200, Answer(Len(5, Entry("rum_app_config", 1, R"({"a":1})")) +
                            Len(5, Entry("rum_web_config", 1, R"({"w":1})")))};
  InitAndStart();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::vector<std::string> set = Get();
      // An empty set is allowed, since Get returns nothing before the first pull; any other
      // mismatch counts as bad.
      if (!set.empty() &&
          set != std::vector<std::string>{R"(rum_app_config@1:{"a":1})", R"(rum_web_config@1:{"w":1})"}) {
        ++bad;
      }
    }
  });
  for (int i = 0; i < 20; ++i) PullAndWaitForChange();
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
