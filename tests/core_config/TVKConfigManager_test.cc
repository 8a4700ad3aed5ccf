/*
 * Drives the TVKConfigManager singleton end to end against a local HTTPS server that returns
 * scripted bodies built with the proto_bytes helpers. A test CA is trusted for the whole suite.
 * Each test resets the singleton, gets a fresh temporary cache folder and captures the native
 * client's log lines, whose fixed texts mark when an asynchronous pull has ended. Settings routes
 * the manager's callbacks (enabled check, published config, local IP) into a Recorder, and
 * Listener records each change notification together with its thread. The tests then check the
 * request sent, the merged configuration, the cache file, clock calibration, pull time limits and
 * the notification rules.
 */
#include "core/config/TVKConfigManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/log_sink.h"
#include "Platform/net/tls_trust.h"
#include "Platform/runtime/class_definition.h"
#include "Platform/system/folders.h"
#include "core/config/vyn_config_persistent.h"
#include "core/event/TVKClock.h"
#include "core/native/vyn_logger.h"
#include "proto_bytes.h"
#include "tests/support/https_test_server.h"
#include "tests/support/misbehaving_http_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait_until.h"

using namespace proto_bytes;

// A cross-platform host plugin as a host would declare it to the runtime.
class TarvoRUMFlutterPlugin : public plat::Object {
  PLAT_OBJECT(TarvoRUMFlutterPlugin)
  static std::mutex mu;
  // Each view passed to setNetworkTraceConfig: is appended here under mu. It is static because the
  // runtime calls a class method, with no instance to hold it.
  static std::vector<plat::Value> received;
};
std::mutex TarvoRUMFlutterPlugin::mu;
std::vector<plat::Value> TarvoRUMFlutterPlugin::received;
// Registers the class with the runtime and gives it the class method through which
// CrossPlatformPluginGetsTheTraceView expects the trace view to arrive.
PLAT_DEFINE_CLASS(TarvoRUMFlutterPlugin, plat::Object) {
  builder.ClassMethod("setNetworkTraceConfig:", [](plat::Class*, plat::Value view) {
    std::lock_guard<std::mutex> lock(TarvoRUMFlutterPlugin::mu);
    TarvoRUMFlutterPlugin::received.push_back(std::move(view));
  });
}

namespace {

// Records what the manager tells the rest of the agent and its listeners.
struct Recorder {
  // Guards every field below. Each writer notifies cv afterwards so that WaitUntil re-checks its
  // predicate.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;  // listener names in call order
  std::vector<std::thread::id> threads;
  std::vector<std::shared_ptr<const TVKRemoteConfig>> configs;
  std::vector<std::string> local_ips;
  std::vector<std::shared_ptr<const TVKRemoteConfig>> published;
  std::vector<std::string> log;  // the native client's lines
  // Read by the isEnabled setting. False makes the manager publish without notifying listeners, as
  // DisabledAgentPublishesButDoesNotNotify checks.
  bool enabled = true;

  // Blocks on cv until pred, evaluated with mu held, is true, or until 10 seconds pass. It returns
  // false on time-out so callers can ASSERT on it.
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return tarvo_test::WaitUntil(lock, cv, pred, std::chrono::seconds(10));
  }
  // The caller must already hold mu. Returns true if any captured line contains piece as a
  // substring.
  bool LoggedLocked(const std::string& piece) {
    for (const std::string& l : log) {
      if (l.find(piece) != std::string::npos) return true;
    }
    return false;
  }
};

class Listener : public TVKConfigProtocol {
 public:
  Listener(std::string name, Recorder* r) : name_(std::move(name)), r_(r) {}
  // Records the listener's name, the calling thread and the config under the shared recorder's
  // lock, then wakes waiters. The tests use the thread ids to see that notifications come from a
  // thread other than the test's.
  void onConfigChanged(const std::shared_ptr<const TVKRemoteConfig>& config) override {
    std::lock_guard<std::mutex> lock(r_->mu);
    r_->calls.push_back(name_);
    r_->threads.push_back(std::this_thread::get_id());
    r_->configs.push_back(config);
    r_->cv.notify_all();
  }

 private:
  std::string name_;
  Recorder* r_;
};

// Reads the whole file in binary mode so that before/after comparisons see every byte.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TVKConfigManagerTest : public ::testing::Test {
 protected:
  // Creates one CA and one server certificate for the whole suite. It adds the CA to the
  // platform's trusted set so the client's HTTPS requests to the test server verify. The raw
  // pointers are deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    std::string error;
    ca_ = tarvo_test::TestCA::Create(&error).release();
    ASSERT_NE(ca_, nullptr) << error;
    cert_ = new tarvo_test::ServerCertificate;
    ASSERT_TRUE(ca_->IssueServerCertificate({}, cert_, &error)) << error;
    ASSERT_TRUE(plat::AddTrustedCAFile(ca_->ca_cert_path()));
  }
  static void TearDownTestSuite() {
    plat::ClearTrustedCAFiles();
    delete cert_;
    delete ca_;
  }

  // Resets the singleton first so that state left by an earlier test cannot leak into this one.
  void SetUp() override {
    TVKConfigManager::shared().TestOnlyReset();
    // mkdtemp overwrites the X's in place with a unique name and creates the folder.
    char tmpl[] = "/tmp/config-manager-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cache_ = dir_ + "/config.dat";
    plat::SetLogThreshold(plat::LogLevel::kInfo);  // the tests wait for the client's info lines
    // Every emitted line is appended to rec_.log and waiters are woken. PullAndWaitForLog and the
    // time-limit test watch for these lines.
    plat::SetLogSink([this](plat::LogLevel, const std::string& line) {
      std::lock_guard<std::mutex> lock(rec_.mu);
      rec_.log.push_back(line);
      rec_.cv.notify_all();
    });
    // Returns scripted answers in FIFO order, removing each one as it is used. Once the queue is
    // empty it replies with Answer(""), so unscripted pulls still get a reply.
    server_ = std::make_unique<tarvo_test::HttpsTestServer>(
        cert_->cert_pem, cert_->key_pem, [this](const tarvo_test::Request& request) {
          std::lock_guard<std::mutex> lock(answers_mu_);
          tarvo_test::Response response;
          if (!answers_.empty()) {
            response = answers_.front();
            answers_.erase(answers_.begin());
          } else {
            response.body = proto_bytes::Answer("");
          }
          (void)request;
          return response;
        });
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  // Resets the manager before stopping the server and before clearing the log sink, whose lambda
  // captures this. It then restores the threshold captured at construction and deletes the
  // temporary folder.
  void TearDown() override {
    TVKConfigManager::shared().TestOnlyReset();
    server_->Stop();
    plat::SetLogSink(nullptr);
    plat::SetLogThreshold(threshold_before_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Queues one answer. Answers are consumed one per request, in the order they were scripted.
  void Script(int status, std::string body, tarvo_test::HeaderList headers = {}) {
    tarvo_test::Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    std::lock_guard<std::mutex> lock(answers_mu_);
    answers_.push_back(std::move(r));
  }

  // Points the manager at the test server with fixed ids and the temporary cache folder. The three
  // callbacks lock rec_.mu because they can run on threads other than the test's.
  TVKConfigManagerSettings Settings() {
    TVKConfigManagerSettings s;
    s.endpoint = server_->BaseURL();
    s.workspace = "w1";
    s.serviceId = "s1";
    s.deviceId = "dev1";
    s.cacheDirectory = dir_;
    s.isEnabled = [this] {
      std::lock_guard<std::mutex> lock(rec_.mu);
      return rec_.enabled;
    };
    s.setRemoteConfig = [this](std::shared_ptr<const TVKRemoteConfig> c) {
      std::lock_guard<std::mutex> lock(rec_.mu);
      rec_.published.push_back(std::move(c));
    };
    s.setLocalIp = [this](const std::string& ip) {
      std::lock_guard<std::mutex> lock(rec_.mu);
      rec_.local_ips.push_back(ip);
    };
    return s;
  }

  // Writes config.dat through the native persistence API so that start reads a real file. Each
  // entry is a type, a version and JSON content, and every add must return 0.
  void WriteCache(const std::vector<std::tuple<std::string, int64_t, std::string>>& entries) {
    vyn_config_base* set = vyn_config_base_new();
    for (const auto& [type, version, content] : entries) {
      EXPECT_EQ(vyn_config_base_add_config_info(set, type.c_str(), version, content.c_str()), 0);
    }
    ASSERT_EQ(vyn_config_persistent_write(set, cache_.c_str()), 0);
    vyn_config_base_free(set);
  }

  // Asks for a pull and waits for the client's line that ends it.
  void PullAndWaitForLog(const std::string& piece) {
    {
      // Clearing the log first prevents a line left over from an earlier pull from satisfying the
      // wait.
      std::lock_guard<std::mutex> lock(rec_.mu);
      rec_.log.clear();
    }
    TVKConfigManager::shared().updateConfig();
    ASSERT_TRUE(rec_.WaitUntil([&] { return rec_.LoggedLocked(piece); })) << piece;
  }

  static tarvo_test::TestCA* ca_;
  static tarvo_test::ServerCertificate* cert_;
  std::unique_ptr<tarvo_test::HttpsTestServer> server_;
  std::mutex answers_mu_;
  std::vector<tarvo_test::Response> answers_;
  // Captured when the fixture is built, before SetUp lowers the threshold, so that TearDown can
  // restore it.
  const plat::LogLevel threshold_before_ = plat::LogThreshold();
  Recorder rec_;
  std::string dir_;
  std::string cache_;
};

tarvo_test::TestCA* TVKConfigManagerTest::ca_ = nullptr;
tarvo_test::ServerCertificate* TVKConfigManagerTest::cert_ = nullptr;

// The client's line for a successful pull. Tests wait for it because updateConfig returns before
// the pull finishes.
constexpr const char* kDone = "[pull_config] Config pull operation completed successfully";

// Without a cache file, start answers the built-in default: a valid, enabled app document with all
// nine collectors present and on, and no web document.
TEST_F(TVKConfigManagerTest, FirstStartWithoutCacheAnswersTheDefaultResource) {
  TVKConfigManager& m = TVKConfigManager::shared();
  m.initManager(Settings());
  auto config = m.start();
  ASSERT_NE(config, nullptr);
  auto app = config->getAppConfig();
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(app->isInvalid());
  EXPECT_TRUE(app->isEnabled());
  EXPECT_EQ(config->getWebConfig(), nullptr);
  ASSERT_TRUE(app->collectors().has_value());
  for (const char* name : {"launch", "statechange", "lagstuck", "crash", "network", "view", "action", "h5", "custom"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(app->collectors()->count(name), 1u);
    EXPECT_TRUE(app->collectors()->at(name)->enable());
    EXPECT_TRUE(app->collectors()->at(name)->enabled());
  }
  EXPECT_EQ(m.remoteConfig(), config);
  EXPECT_EQ(server_->request_count(), 0);  // start itself does not pull
}

TEST_F(TVKConfigManagerTest, PullMergesRewritesCacheCalibratesAndNotifiesInOrder) {
  // The real clock stays installed: the URL session's transfer thread reads
  // it and outlives the test. The collector's date is a day ahead of the
  // local clock (a sane distance, taken), so the calibration is plain to see.
  TVKClock::ResetForTest();
  // server_time is the clock's current uptime reading plus 86400 seconds. It is formatted as a GMT
  // HTTP date for the answer's Date header.
  const time_t server_time = static_cast<time_t>(TVKClock::uptime()) + 86400;
  struct tm server_tm {};
  gmtime_r(&server_time, &server_tm);
  char server_date[64];
  strftime(server_date, sizeof server_date, "%a, %d %b %Y %H:%M:%S GMT", &server_tm);
  // The cache holds app version 2, web version 1 and an unrelated type. The answer raises app to
  // version 3, sends web with version -1 and empty content, adds a new type, and carries an opaque
  // entry with an IP. The checks below show that the -1 entry removes web from both the merged
  // config and the cache.
  WriteCache({{"rum_app_config", 2, R"({"enable":true})"},
              {"rum_web_config", 1, R"({"enable":true})"},
              {"other", 1, "{}"}});
  Script(200,
         Answer(Len(5, Entry("rum_app_config", 3, R"({"enable":true,"session":{"sampling":25}})")) +
                Len(5, Entry("rum_web_config", -1, "")) + Len(5, Entry("added", 1, R"({"enable":false})")) +
                Len(8, Opaque(1, 2, "127.0.0.1"))),
         {{"Date", server_date}});

  TVKConfigManager& m = TVKConfigManager::shared();
  m.initManager(Settings());
  auto first = std::make_shared<Listener>("first", &rec_);
  auto second = std::make_shared<Listener>("second", &rec_);
  m.registerConfigChanged(first);
  m.registerConfigChanged(second);
  auto started = m.start();
  ASSERT_NE(started, nullptr);
  // The cached app document has no session, so its sampling takes the default of 100.
  EXPECT_EQ(started->getAppConfig()->session()->sampling().AsDouble(), 100.0);  // the cached document
  ASSERT_NE(started->getWebConfig(), nullptr);

  PullAndWaitForLog(kDone);
  // The completion line alone does not prove the listeners ran, so both of their calls are awaited
  // as well.
  ASSERT_TRUE(rec_.WaitUntil([&] { return rec_.calls.size() == 2; }));

  // The request: a real HTTPS POST to /agentconfig with the API version.
  std::vector<tarvo_test::Request> requests = server_->ReceivedRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/agentconfig");
  EXPECT_EQ(requests[0].Header("x-log-apiversion"), "0.6.0");
  // The body's first two bytes are compared literally. The cached app entry, with version 2 and no
  // content, must appear in the body, which shows the request reports what is cached.
  EXPECT_EQ(requests[0].body.substr(0, 2), std::string("\x10\x01"));
  EXPECT_NE(requests[0].body.find(Len(11, Entry("rum_app_config", 2, nullptr))), std::string::npos);

  {
  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"first", "second"}));
  // Both listeners run in registration order on one shared thread, which is not the test thread.
  for (std::thread::id id : rec_.threads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(rec_.threads[0], rec_.threads[1]);
  const auto& config = rec_.configs[0];
  EXPECT_EQ(config->getAppConfig()->session()->sampling().AsDouble(), 25.0);
  EXPECT_EQ(config->getWebConfig(), nullptr);
  // A type the answer did not mention, such as "other", survives the merge.
  EXPECT_EQ(config->configs().count("other"), 1u);
  ASSERT_EQ(config->configs().count("added"), 1u);
  EXPECT_FALSE(config->configs().at("added")->isEnabled());
  EXPECT_EQ(rec_.local_ips, std::vector<std::string>{"127.0.0.1"});
  ASSERT_FALSE(rec_.published.empty());
  // The last published config is the same object the listeners received and that remoteConfig now
  // returns.
  EXPECT_EQ(rec_.published.back(), config);
  EXPECT_EQ(m.remoteConfig(), config);
  }

  // config.dat holds the merged set (read without the recorder's lock: the
  // reader logs into it).
  vyn_config_base* set = vyn_config_base_new();
  // The resulting order is app, then other, then added: the web entry is gone and the new type
  // follows the kept ones.
  ASSERT_EQ(vyn_config_persistent_read(cache_.c_str(), set), 1);
  std::vector<std::string> cached;
  for (int i = 0; i < set->count; ++i) cached.push_back(std::string(set->configs[i]->type) + "@" +
                                                        std::to_string(set->configs[i]->version));
  EXPECT_EQ(cached, (std::vector<std::string>{"rum_app_config@3", "other@1", "added@1"}));
  ASSERT_NE(set->opaque, nullptr);
  EXPECT_STREQ(set->opaque->text, "127.0.0.1");
  vyn_config_base_free(set);

  // The clock took the collector's time from "Date".
  EXPECT_TRUE(TVKClock::isTimeCalibratedForTest());
  // After calibration, now() must lie within 5 seconds of server_time, which is about a day ahead
  // of the local reading.
  EXPECT_NEAR(TVKClock::now(), static_cast<double>(server_time), 5.0);
  // Resetting again keeps the calibration from carrying into later tests.
  TVKClock::ResetForTest();
}

// A second start after a pull must answer the pulled app document, with flush_interval 42, rather
// than the cached or default one.
TEST_F(TVKConfigManagerTest, LaterStartAnswersThePulledConfiguration) {
  Script(200, Answer(Len(5, Entry("rum_app_config", 5, R"({"report":{"flush_interval":42}})"))));
  TVKConfigManager& m = TVKConfigManager::shared();
  m.initManager(Settings());
  ASSERT_NE(m.start(), nullptr);
  PullAndWaitForLog(kDone);
  auto again = m.start();  // a repeated start only logs in the client
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->getAppConfig()->report()->flushInterval(), 42);
}

TEST_F(TVKConfigManagerTest, FailedPullsLeaveCacheByteIdentical) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* line;
  };
  // The padding makes the body exceed TVK_CONFIG_RESPONSE_LIMIT. The case expects this to be
  // reported as status code 0, not as a parse failure.
  const std::string oversized = "{\"pad\":\"" + std::string(TVK_CONFIG_RESPONSE_LIMIT, 'p') + "\"}";
  const Case cases[] = {
      {"server error", 500, Answer(Len(5, Entry("rum_app_config", 9, "{}"))),
       "[pull_config] HTTP request failed with status code: 500"},
      {"answer not starting with 0A", 200, Num(3, 7) + Len(5, Entry("rum_app_config", 9, "{}")),
       "[pull_config] Failed to parse config response"},
      {"answer cut short after its first whole entry", 200,
       Answer(Len(5, Entry("rum_app_config", 9, "{}"))) + Tag(5, 2) + Varint(40) + Len(1, "rum_web_config"),
       "[pull_config] Failed to parse config response"},
      {"answer longer than the size limit", 200,
       Answer(Len(5, Entry("rum_app_config", 9, oversized.c_str()))),
       "[pull_config] HTTP request failed with status code: 0"},
  };
  WriteCache({{"rum_app_config", 2, R"({"enable":true})"}});
  const std::string before = ReadFile(cache_);
  TVKConfigManager& m = TVKConfigManager::shared();
  m.initManager(Settings());
  m.registerConfigChanged(std::make_shared<Listener>("l", &rec_));
  m.start();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Script(tc.status, tc.body);
    // Waiting for this case's own failure line ensures the next scripted answer is consumed by the
    // next pull.
    PullAndWaitForLog(tc.line);
    EXPECT_EQ(ReadFile(cache_), before);
  }
  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_TRUE(rec_.calls.empty());
}

// Without a usable agent folder the agent runs without the cache file and
// says so once; nothing is written relative to the host's working folder.
// (An unwritable folder is not among the cases: the tests run as root, whom
// permission bits do not stop.)
TEST_F(TVKConfigManagerTest, WithoutAUsableFolderRunsWithoutTheCacheAndNeverWritesToTheWorkingFolder) {
  struct Case {
    const char* name;
    std::function<void(const std::string& data_home)> spoil;
  };
  const Case cases[] = {
      {"the data folder is a regular file", [](const std::string& data_home) { std::ofstream(data_home) << "x"; }},
      {"a file where the agent's folder goes",
       [](const std::string& data_home) {
         // Points the data root at data_home so that ApplicationSupportDirectory yields the folder
         // where the agent's folder would be made. A plain file named TarvoRUM then occupies that
         // place.
         plat::SetFolderRootsForTesting(data_home, std::nullopt);
         std::optional<std::string> support = plat::ApplicationSupportDirectory(true);
         ASSERT_TRUE(support.has_value());
         std::ofstream(*support + "/TarvoRUM") << "x";
       }},
  };
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVKConfigManager::shared().TestOnlyReset();
    // &c - cases is the case's index (0 or 1), so each case gets its own root under the temporary
    // folder.
    const std::string root = dir_ + "/" + std::to_string(&c - cases);
    const std::string work = root + "/work";
    const std::string data_home = root + "/data";
    ASSERT_TRUE(std::filesystem::create_directories(work));
    c.spoil(data_home);
    // Redirects the platform folders into the case's root and makes work the current folder, so
    // any relative write would land inside work.
    plat::SetFolderRootsForTesting(data_home, root + "/cache");
    ASSERT_EQ(chdir(work.c_str()), 0);
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      rec_.log.clear();
    }
    auto count = [&](const char* piece) {
      std::lock_guard<std::mutex> lock(rec_.mu);
      return std::count_if(rec_.log.begin(), rec_.log.end(),
                           [&](const std::string& line) { return line.find(piece) != std::string::npos; });
    };
    constexpr const char* kSaid = "no usable folder for the configuration cache; running without it";
    TVKConfigManagerSettings settings = Settings();
    // With cacheDirectory empty, the manager must find its folder through the redirected roots,
    // which the case has spoiled.
    settings.cacheDirectory.clear();
    TVKConfigManager& m = TVKConfigManager::shared();
    m.initManager(settings);
    ASSERT_NE(m.start(), nullptr);
    EXPECT_EQ(count(kSaid), 1);
    // Versions 5 and 6 give flush intervals 42 and 43. The later start must return 43, which shows
    // the pulled config is kept in memory even though nothing is cached.
    for (int version : {5, 6}) {
      const std::string content = "{\"report\":{\"flush_interval\":" + std::to_string(37 + version) + "}}";
      Script(200, Answer(Len(5, Entry("rum_app_config", version, content.c_str()))));
      PullAndWaitForLog(kDone);  // clears the log first
      EXPECT_EQ(count(kSaid), 0) << "said more than once";
      EXPECT_EQ(count("[persistence_"), 0) << "a cache file was read or written";
    }
    auto again = m.start();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->getAppConfig()->report()->flushInterval(), 43) << "the agent goes on without the cache";
    m.TestOnlyReset();
    ASSERT_EQ(chdir(cwd), 0);
    plat::SetFolderRootsForTesting(std::nullopt, std::nullopt);
    // Beyond work being empty, no config.dat may exist anywhere under the case root.
    EXPECT_TRUE(std::filesystem::is_empty(work)) << "written relative to the working folder";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      EXPECT_NE(entry.path().filename(), "config.dat") << entry.path();
    }
  }
}

// Time runs on the replaceable clock in 30 s steps; between steps the
// server's bytes (if any) arrive in real time.
TEST_F(TVKConfigManagerTest, PullEndsAtItsIdleOrTotalTimeLimit) {
  struct Case {
    const char* name;
    bool trickle;
    double ends_at;  // seconds of the clock
  };
  const Case cases[] = {
      {"silent answer ends at the request time-out", false, TVK_CONFIG_REQUEST_TIMEOUT},
      {"answer trickling in ends at the total limit", true, TVK_CONFIG_PULL_TIME_LIMIT},
  };
  constexpr const char* kFailed = "[pull_config] HTTP request failed with status code: 0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVKConfigManager::shared().TestOnlyReset();
    // Installs the replaceable clock for this case. Advance moves it forward by the given number
    // of seconds.
    plat::ScopedFakeClock clock;
    using Server = tarvo_test::MisbehavingHttpServer;
    // A silent server never answers. A trickling one keeps sending bytes, so only the total limit
    // can end that pull.
    Server stalling(c.trickle ? Server::Mode::kTrickle : Server::Mode::kSilent);
    TVKConfigManagerSettings settings = Settings();
    settings.endpoint = stalling.BaseURL();
    TVKConfigManager& m = TVKConfigManager::shared();
    m.initManager(settings);
    {
      std::lock_guard<std::mutex> lock(rec_.mu);
      rec_.log.clear();
    }
    m.start();
    m.updateConfig();
    // Waits until the server holds the request so the clock steps begin after the pull has
    // started.
    ASSERT_TRUE(tarvo_test::WaitUntil([&] { return stalling.requests() == 1; }));
    // The 150 ms of real time before and after each 30-second step lets the client notice the new
    // time. No failure line may appear while the total advance is still below ends_at; the final
    // Advance then takes the clock to or past it.
    for (double t = 30; t < c.ends_at; t += 30) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      clock->Advance(30);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      std::lock_guard<std::mutex> lock(rec_.mu);
      ASSERT_FALSE(rec_.LoggedLocked(kFailed)) << "ended at " << t << " s";
    }
    clock->Advance(30);
    EXPECT_TRUE(rec_.WaitUntil([&] { return rec_.LoggedLocked(kFailed); }));
    // Resets inside the loop so the stalled pull is dropped while its server and fake clock, which
    // both end with this iteration, still exist.
    TVKConfigManager::shared().TestOnlyReset();
  }
}

// An answer holding only a web document still yields a full app document, namely the default one
// with nine collectors.
TEST_F(TVKConfigManagerTest, WebOnlySetIsCompletedWithTheDefaultApplicationDocument) {
  Script(200, Answer(Len(5, Entry("rum_web_config", 1, R"({"enable":false})"))));
  TVKConfigManager& m = TVKConfigManager::shared();
  m.initManager(Settings());
  m.registerConfigChanged(std::make_shared<Listener>("l", &rec_));
  m.start();
  PullAndWaitForLog(kDone);
  ASSERT_TRUE(rec_.WaitUntil([&] { return rec_.calls.size() == 1; }));
  std::lock_guard<std::mutex> lock(rec_.mu);
  auto app = rec_.configs[0]->getAppConfig();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->collectors().has_value());
  EXPECT_EQ(app->collectors()->size(), 9u);  // the default resource's document
  EXPECT_FALSE(rec_.configs[0]->getWebConfig()->isEnabled());
}

// With isEnabled returning false, the pulled config is still published exactly once through
// setRemoteConfig, but no listener is called.
TEST_F(TVKConfigManagerTest, DisabledAgentPublishesButDoesNotNotify) {
  Script(200, Answer(Len(5, Entry("rum_app_config", 1, R"({"enable":true})"))));
  {
    std::lock_guard<std::mutex> lock(rec_.mu);
    rec_.enabled = false;
  }
  TVKConfigManager& m = TVKConfigManager::shared();
  m.initManager(Settings());
  m.registerConfigChanged(std::make_shared<Listener>("l", &rec_));
  m.start();
  size_t published_at_start = 0;
  {
    std::lock_guard<std::mutex> lock(rec_.mu);
    // Counted after start so that only the pull's publications are measured.
    published_at_start = rec_.published.size();
  }
  PullAndWaitForLog(kDone);
  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_EQ(rec_.published.size(), published_at_start + 1);
  EXPECT_TRUE(rec_.calls.empty());
}

// An answer holding only an opaque entry with empty text sets no local IP, and with nothing
// changed no listener is called.
TEST_F(TVKConfigManagerTest, UnchangedAnswerWithEmptyOpaqueChangesNothing) {
  Script(200, Answer(Len(8, Opaque(1, 1, ""))));
  TVKConfigManager& m = TVKConfigManager::shared();
  m.initManager(Settings());
  m.registerConfigChanged(std::make_shared<Listener>("l", &rec_));
  m.start();
  PullAndWaitForLog(kDone);
  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_TRUE(rec_.local_ips.empty());
  EXPECT_TRUE(rec_.calls.empty());
}

// Duplicate registrations are kept and fire in registration order. removeConfigChanged drops every
// copy, so the second notify reaches only "once". The expected call list is checked immediately
// afterwards, with no wait.
TEST_F(TVKConfigManagerTest, ListenersRegisteredTwiceAreCalledTwiceAndRemovedTogether) {
  TVKConfigManager& m = TVKConfigManager::shared();
  m.initManager(Settings());
  auto twice = std::make_shared<Listener>("twice", &rec_);
  auto once = std::make_shared<Listener>("once", &rec_);
  m.registerConfigChanged(twice);
  m.registerConfigChanged(once);
  m.registerConfigChanged(twice);
  m.registerConfigChanged(nullptr);  // ignored with a warning
  // loadDefault builds the default config without any pull, giving notifyConfigChanged something
  // to pass.
  auto config = m.loadDefault();
  ASSERT_NE(config, nullptr);
  m.notifyConfigChanged(config);
  m.removeConfigChanged(twice);
  m.notifyConfigChanged(config);
  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"twice", "once", "twice", "once"}));
}

// loadFromVynConfig returns null for a null package. For two entries it builds one document per
// type, and even unparseable text still yields a document.
TEST_F(TVKConfigManagerTest, LoadingPackages) {
  TVKConfigManager& m = TVKConfigManager::shared();
  EXPECT_EQ(m.loadFromVynConfig(nullptr, 0), nullptr);
  vyn_config_s entries[] = {
      {const_cast<char*>("rum_app_config"), 1, const_cast<char*>("not json")},
      {const_cast<char*>("rum_web_config"), 1, const_cast<char*>(R"({"enable":false})")},
  };
  vyn_config_package_s package{nullptr, entries, 2};
  auto config = m.loadFromVynConfig(&package, 2);
  ASSERT_NE(config, nullptr);
  // Text that is not JSON gives an invalid, disabled document under its type.
  EXPECT_TRUE(config->getAppConfig()->isInvalid());
  EXPECT_FALSE(config->getAppConfig()->isEnabled());
  EXPECT_FALSE(config->getWebConfig()->isEnabled());
}

// After a pull that enables tracing, the view the plugin's class method received exactly once
// equals getNetworkTraceConfig's result. The rule without sampling shows 100.
TEST_F(TVKConfigManagerTest, CrossPlatformPluginGetsTheTraceView) {
  {
    std::lock_guard<std::mutex> lock(TarvoRUMFlutterPlugin::mu);
    TarvoRUMFlutterPlugin::received.clear();
  }
  ASSERT_NE(TarvoRUMFlutterPlugin::StaticClass(), nullptr);
  Script(200, Answer(Len(5, Entry("rum_app_config", 1,
                                  R"({"tracing":{"enable":true,"rules":[{"enable":true,"match":"api"}]}})"))));
  TVKConfigManager& m = TVKConfigManager::shared();
  m.initManager(Settings());
  m.registerConfigChanged(std::make_shared<Listener>("l", &rec_));
  m.start();
  PullAndWaitForLog(kDone);
  ASSERT_TRUE(rec_.WaitUntil([&] { return rec_.calls.size() == 1; }));
  auto view = m.getNetworkTraceConfig();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ((*view)["rules"].At(0)["match"], plat::Value("api"));
  EXPECT_EQ((*view)["rules"].At(0)["sampling"], plat::Value(100));
  std::lock_guard<std::mutex> lock(TarvoRUMFlutterPlugin::mu);
  ASSERT_EQ(TarvoRUMFlutterPlugin::received.size(), 1u);
  EXPECT_EQ(TarvoRUMFlutterPlugin::received[0], *view);
}

}  // namespace
