// The real agent, started on the main thread with TarvoRUMSDK::start, against
// the real in-process collector over HTTPS (CA made at run time, host
// mapping to its loopback port). The agent starts once per process, so
// every case runs in a process of its own (CTest runs each discovered case
// alone); run directly, the binary runs the first case and skips the rest.
//
// The sampling case seeds the configuration cache the way a previous run of
// the host would: it runs this binary again as a child (--seed-config-cache)
// that starts the agent, which pulls the collector's configuration and
// caches it; the case's own start then reads it from the cache.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/foundation/no_destructor.h"
#include "c_producer/src/log_producer_client.h"
#include "c_producer/src/log_producer_manager.h"
#include "capture/custom/TVKCaptureCustomServices.h"
#include "core/bridge/VynProducer.h"
#include "core/utils/TVKFileSystem.h"
#include "tarvo/TarvoRUMSDK.h"
#include "tests/e2e/e2e_support.h"

extern char** environ;

namespace {

using collector::ReceivedLog;
using namespace std::chrono_literals;
using tarvo_e2e::AgentHarness;
using tarvo_e2e::AgentLogCapture;
using tarvo_e2e::PumpMainUntil;

constexpr const char* kWorkspace = "ws-e2e";
constexpr const char* kService = "svc-e2e";
// Upper bound for an upload to arrive: a group closes after 3 s, the flusher
// looks every second; the rest is slack for slow sanitizer builds.
constexpr double kArrivalLimit = 20;

std::atomic<bool> g_agent_started_in_process{false};

// The newest upload bridge made in this process (the hub keeps it for the
// process, so the pointer stays valid).
std::atomic<VynProducer*> g_bridge{nullptr};

bool StartAgent() {
  g_agent_started_in_process = true;
  return TarvoRUMSDK::start(std::string(tarvo_e2e::kCollectorHost), std::string(kWorkspace), std::string(kService));
}

std::vector<ReceivedLog> CustomLogs(const std::vector<ReceivedLog>& logs) {
  std::vector<ReceivedLog> out;
  for (const ReceivedLog& l : logs) {
    const std::string* type = l.Content("event_type");
    if (type && *type == "custom") out.push_back(l);
  }
  return out;
}

const ReceivedLog* FindByName(const std::vector<ReceivedLog>& logs, const std::string& name) {
  for (const ReceivedLog& l : logs) {
    const std::string* n = l.Content("custom.name");
    if (n && *n == name) return &l;
  }
  return nullptr;
}

// Adds a log straight to the upload client behind the agent and closes the
// open group with it ("flush"): it travels in the same groups as the
// agent's events, so once it arrived, every event exported before it has
// arrived too, without waiting out the 3 s a group may stay open.
bool AddSentinel(const std::string& id) {
  VynProducer* bridge = g_bridge.load();
  if (bridge == nullptr) return false;
  std::string k1 = "event_type", v1 = "sentinel", k2 = "sentinel.id", v2 = id;
  char* keys[] = {k1.data(), k2.data()};
  char* values[] = {v1.data(), v2.data()};
  size_t key_lens[] = {k1.size(), k2.size()};
  size_t value_lens[] = {v1.size(), v2.size()};
  return log_producer_client_add_log_with_len(bridge->client(), 2, keys, key_lens, values, value_lens,
                                              /*flush=*/1) == LOG_PRODUCER_OK;
}

bool SentinelArrived(collector::Collector& c, const std::string& id) {
  for (const ReceivedLog& l : c.Logs()) {
    const std::string* s = l.Content("sentinel.id");
    if (s && *s == id) return true;
  }
  return false;
}

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_agent_started_in_process) GTEST_SKIP() << "the agent starts once per process; run this case alone";
    VynProducer::SetCreatedObserverForTesting([](VynProducer& p) { g_bridge = &p; });
  }
  void TearDown() override { VynProducer::SetCreatedObserverForTesting(nullptr); }

  bool SetUpHarness(tarvo_e2e::HarnessOptions options = {}) {
    std::string error;
    bool ok = harness_.SetUp(options, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  AgentLogCapture log_;
  AgentHarness harness_;
};

TEST_F(AgentE2ETest, CustomLogEventAndMetricArriveAsOneLogGroup) {
  ASSERT_TRUE(SetUpHarness());
  TarvoRUMSDK::setAppVersion(std::string("3.1.4"));
  TarvoRUMSDK::setChannel(std::string("beta"));
  ASSERT_TRUE(StartAgent());
  const std::string device_id = TarvoRUMSDK::deviceId();
  ASSERT_FALSE(device_id.empty());
  const double before = plat::GetClock().Now();

  TarvoRUMSDK::setCustomLog(std::string("user signed in"), std::string("login"), std::string("auth"),
                            std::string("snap-1"), std::string("WARN"), plat::Value::MakeObject({{"k", "v"}}));
  TarvoRUMSDK::setCustomEvent(std::string("checkout"), std::string("shop"), std::string("g1"), std::nullopt, 12.5,
                              plat::Value::MakeObject({{"cart", 3}}));
  TarvoRUMSDK::setCustomMetric(std::string("fps"), 7, std::nullopt);

  collector::Collector& c = harness_.collector();
  ASSERT_TRUE(PumpMainUntil([&] { return CustomLogs(c.Logs()).size() >= 3; }, kArrivalLimit))
      << "custom logs received: " << CustomLogs(c.Logs()).size();
  PumpMainUntil([] { return false; }, 0.2);  // a duplicate would show up now
  const std::vector<ReceivedLog> logs = CustomLogs(c.Logs());
  ASSERT_EQ(logs.size(), 3u) << "each report arrives exactly once";

  // One log group: one upload, source "iOS", a pack id, the upload address.
  EXPECT_EQ(logs[0].upload, logs[1].upload);
  EXPECT_EQ(logs[0].upload, logs[2].upload);
  std::set<std::string> event_ids;
  for (const ReceivedLog& l : logs) {
    SCOPED_TRACE(l.ToJsonLine());
    EXPECT_EQ(l.source, "iOS");
    ASSERT_NE(l.Tag("__pack_id__"), nullptr);
    EXPECT_FALSE(l.Tag("__pack_id__")->empty());
    ASSERT_NE(l.Query("deviceId"), nullptr);
    EXPECT_EQ(*l.Query("deviceId"), device_id);
    EXPECT_EQ(*l.Query("version"), "2.0.2");
    EXPECT_EQ(*l.Query("workspace"), kWorkspace);
    EXPECT_EQ(*l.Query("service_id"), kService);

    // Common attributes.
    struct Expect {
      const char* key;
      std::string value;
    };
    const Expect common[] = {
        {"event_type", "custom"}, {"user.id", device_id},  {"_v", "2.0.2"},        {"app.type", "ios"},
        {"app.version", "3.1.4"}, {"app.channel", "beta"}, {"app.env", "prod"},    {"device.id", device_id},
        {"device.brand", "Apple"}, {"device.type", "mobile"}, {"workspace", kWorkspace}, {"service_id", kService},
    };
    for (const Expect& e : common) {
      SCOPED_TRACE(e.key);
      ASSERT_NE(l.Content(e.key), nullptr);
      EXPECT_EQ(*l.Content(e.key), e.value);
    }
    for (const char* key : {"os.type", "os.version", "os.user_agent", "device.model", "app.package", "app.framework",
                            "os.container", "os.container_version", "device.name", "device.sr"}) {
      EXPECT_NE(l.Content(key), nullptr) << key;
    }
    const std::string* session = l.Content("session.id");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->size(), 39u) << *session;
    EXPECT_TRUE(session->ends_with("-01")) << *session;
    const std::string* event_id = l.Content("event_id");
    ASSERT_NE(event_id, nullptr);
    EXPECT_EQ(event_id->size(), 16u);
    EXPECT_EQ(event_id->find_first_not_of("0123456789abcdef"), std::string::npos) << *event_id;
    event_ids.insert(*event_id);
    const std::string* timestamp = l.Content("timestamp");
    ASSERT_NE(timestamp, nullptr);
    ASSERT_EQ(timestamp->find_first_not_of("0123456789"), std::string::npos) << *timestamp;
    const double ms = std::stod(*timestamp);
    EXPECT_GE(ms, (before - 60) * 1000);
    EXPECT_LE(ms, (plat::GetClock().Now() + 60) * 1000);
    EXPECT_EQ(l.Content("custom.extra_info"), nullptr) << "merged into properties, never exported";
  }
  EXPECT_EQ(event_ids.size(), 3u);

  struct Custom {
    const char* key;
    const char* value;
  };
  struct Case {
    const char* name;
    std::vector<Custom> attributes;
    const char* property;  // key that "properties" must hold, or nullptr
  };
  const Case cases[] = {
      {"login",
       {{"custom.parent_type", "log"}, {"custom.type", "auth"}, {"custom.log_content", "user signed in"},
        {"custom.snapshots", "snap-1"}, {"custom.log_level", "WARN"}},
       "k"},
      {"checkout",
       {{"custom.parent_type", "event"}, {"custom.type", "shop"}, {"custom.group", "g1"}, {"custom.snapshots", ""},
        {"custom.value", "12.5"}},
       "cart"},
      {"fps", {{"custom.parent_type", "metric"}, {"custom.value", "7"}, {"custom.snapshots", ""}}, nullptr},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const ReceivedLog* l = FindByName(logs, cs.name);
    ASSERT_NE(l, nullptr);
    for (const Custom& a : cs.attributes) {
      SCOPED_TRACE(a.key);
      ASSERT_NE(l->Content(a.key), nullptr);
      EXPECT_EQ(*l->Content(a.key), a.value);
    }
    if (cs.property) {
      ASSERT_NE(l->Content("properties"), nullptr);
      std::optional<plat::Value> props = plat::Value::ParseJson(*l->Content("properties"));
      ASSERT_TRUE(props && props->is_object()) << *l->Content("properties");
      EXPECT_TRUE(props->Contains(cs.property)) << *l->Content("properties");
    }
  }
  EXPECT_EQ(c.Stats().uploads_rejected, 0u) << "the collector found nothing to reject";
}

// A custom event with a group and a nested info object, recorded while the
// host's extra and user information are set: its log holds exactly these
// pairs in this order. The info reaches the wire only merged into
// "properties" (its entries over the host's of the same key, nested values
// and texts as the host gave them), never as a pair of its own.
TEST_F(AgentE2ETest, CustomEventWithGroupAndNestedInfoHasItsPairsInOrder) {
  ASSERT_TRUE(SetUpHarness());
  TarvoRUMSDK::setAppVersion(std::string("3.1.4"));
  TarvoRUMSDK::setChannel(std::string("beta"));
  TarvoRUMSDK::setExtraInfo(plat::Value::MakeObject({{"plan", "pro"}, {"cart", "host's"}, {"zone", 7}}));
  TarvoRUMSDK::setUserExtraInfo(plat::Value::MakeObject({{"vip", "1"}}));
  ASSERT_TRUE(StartAgent());
  const std::string device_id = TarvoRUMSDK::deviceId();

  const plat::Value info = plat::Value::MakeObject({
      {"cart", plat::Value::MakeObject({{"items", plat::Value(plat::Value::Array{1, 2.5, "x", nullptr, true})},
                                        {"note", "say \"hi\"\n\t\\ caf\xc3\xa9 \xe2\x80\xa8 \x01"}})},
      {"coupon", "X"},
      {"empty", plat::Value::MakeObject()},
      {"list", plat::Value::MakeArray()},
      {"ratio", 0.1},
      {"big", 1e21},
      {"whole", 3.0},
      {"negative", -0.0},
      {"count", -42},
      {"\"quoted\" key", false},
      {"a", nullptr},
  });
  TarvoRUMSDK::setCustomEvent(std::string("checkout"), std::string("purchase"), std::string("shop"), std::nullopt,
                              42.5, info);

  collector::Collector& c = harness_.collector();
  ASSERT_TRUE(PumpMainUntil([&] { return !CustomLogs(c.Logs()).empty(); }, kArrivalLimit));
  const std::vector<ReceivedLog> logs = CustomLogs(c.Logs());
  ASSERT_EQ(logs.size(), 1u);
  const ReceivedLog& log = logs[0];
  SCOPED_TRACE(log.ToJsonLine());

  // Values that differ from run to run or from machine to machine: checked
  // by form (nullptr: any text).
  const std::string* os_version = log.Content("os.version");
  ASSERT_NE(os_version, nullptr);
  const std::string* model = log.Content("device.model");
  ASSERT_NE(model, nullptr);
  const auto any = [](const std::string&) { return true; };
  const auto is = [](std::string expected) { return [expected](const std::string& v) { return v == expected; }; };
  const auto hex = [](size_t n) {
    return [n](const std::string& v) {
      return v.size() == n && v.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
  };
  const std::string properties =
      R"({"\"quoted\" key":false,"a":null,"big":1e21,"cart":{"items":[1,2.5,"x",null,true],)"
      R"("note":"say \"hi\"\n\t\\ caf)" "\xc3\xa9 \xe2\x80\xa8" R"( \u0001"},"count":-42,"coupon":"X",)"
      R"("empty":{},"list":[],"negative":-0.0,"plan":"pro","ratio":0.1,"whole":3.0,"zone":7})";
  const std::vector<std::pair<std::string, std::function<bool(const std::string&)>>> expected = {
      // The resource, sorted by key.
      {"_v", is("2.0.2")},
      {"app.channel", is("beta")},
      {"app.env", is("prod")},
      {"app.framework", is("")},
      {"app.package", any},
      {"app.type", is("ios")},
      {"app.version", is("3.1.4")},
      {"device.brand", is("Apple")},
      {"device.id", is(device_id)},
      {"device.model", any},
      {"device.name", is(*model)},
      {"device.sr", is("0x0")},
      {"device.type", is("mobile")},
      {"os.container", any},
      {"os.container_version", any},
      {"os.type", is("Linux")},
      {"os.user_agent", [&](const std::string& v) { return v.ends_with("; Linux " + *os_version + ")"); }},
      {"os.version", any},
      {"service_id", is(kService)},
      {"workspace", is(kWorkspace)},
      // The event's own pairs, sorted by key, then the envelope.
      {"custom.group", is("shop")},
      {"custom.name", is("checkout")},
      {"custom.parent_type", is("event")},
      {"custom.snapshots", is("")},
      {"custom.type", is("purchase")},
      {"custom.value", is("42.5")},
      {"event_type", is("custom")},
      {"properties", is(properties)},
      {"event_id", hex(16)},
      {"timestamp", [](const std::string& v) { return !v.empty() && v.find_first_not_of("0123456789") == std::string::npos; }},
      // The common attributes every event carries.
      {"session.id", [](const std::string& v) { return v.size() == 39 && v.ends_with("-01"); }},
      {"user.id", is(device_id)},
      {"user.tags", is("vip=1")},
      {"net.ip", any},
      {"net.model", any},
      {"times", is("1")},
  };
  ASSERT_EQ(log.contents.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log.contents[i].key, expected[i].first);
    EXPECT_TRUE(expected[i].second(log.contents[i].value)) << expected[i].first << " = " << log.contents[i].value;
  }
}

// The child half of the sampling case: start the agent against the collector
// named by the environment, wait until the pulled configuration is cached,
// exit. Answers the process exit status.
int SeedConfigCache() {
  const char* root = std::getenv("TARVO_E2E_ROOT");
  const char* ca = std::getenv("TARVO_E2E_CA");
  const char* port = std::getenv("TARVO_E2E_PORT");
  if (!root || !ca || !port) return 2;
  tarvo_e2e::UsePrivateFolders(root);
  if (!tarvo_e2e::ReachCollector(ca, std::atoi(port))) return 3;
  if (!StartAgent()) return 4;
  std::optional<std::string> dir = TVKFileSystem::cacheDirectoryURL(kService);
  if (!dir) return 5;
  const std::string cache = *dir + "/config.dat";
  bool cached = PumpMainUntil([&] { return std::filesystem::exists(cache); }, kArrivalLimit);
  return cached ? 0 : 6;
}

std::string g_self_path;

TEST_F(AgentE2ETest, SamplingZeroInTheConfigurationUploadsNothing) {
  tarvo_e2e::HarnessOptions options;
  options.config_entries = {tarvo_e2e::AppConfigEntry(0)};
  ASSERT_TRUE(SetUpHarness(options));
  collector::Collector& c = harness_.collector();

  // A previous run of the host pulled the configuration and cached it.
  const std::string port = std::to_string(harness_.port());
  std::vector<std::string> env_strings = {"TARVO_E2E_ROOT=" + harness_.root(), "TARVO_E2E_CA=" + c.ca_file(),
                                          "TARVO_E2E_PORT=" + port};
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = g_self_path, arg1 = "--seed-config-cache";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, g_self_path.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "seeding child failed, status " << status;
  ASSERT_GE(c.Stats().config_pulls, 1u);

  // This run starts from the cached configuration: its session is drawn
  // with sampling 0.
  ASSERT_TRUE(StartAgent());
  TarvoRUMSDK::setCustomLog(std::string("not sampled"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            plat::Value());
  TarvoRUMSDK::setCustomEvent(std::string("dropped"), std::nullopt, std::nullopt, std::nullopt, 1, plat::Value());
  TarvoRUMSDK::setCustomMetric(std::string("dropped.metric"), 1, std::nullopt);
  EXPECT_GE(log_.Count("is not sampled(NO), skip event"), 3u) << "the events must reach the processor";

  ASSERT_TRUE(AddSentinel("after-unsampled"));
  ASSERT_TRUE(PumpMainUntil([&] { return SentinelArrived(c, "after-unsampled"); }, kArrivalLimit));
  EXPECT_TRUE(CustomLogs(c.Logs()).empty()) << "an unsampled session uploads nothing";
  for (const ReceivedLog& l : c.Logs()) {
    EXPECT_NE(l.Content("sentinel.id"), nullptr) << "unexpected upload: " << l.ToJsonLine();
  }
}

// Parks the upload client's sender in its back-off so the test can change
// the collector between attempts: each back-off is recorded and waits until
// the test releases it.
class BackoffGate {
 public:
  static void Sleep(void* user, int32_t sleep_ms) { static_cast<BackoffGate*>(user)->OnSleep(sleep_ms); }

  void OnSleep(int32_t sleep_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    sleeps_.push_back(sleep_ms);
    cv_.notify_all();
    const size_t mine = sleeps_.size();
    // Bounded, so a failing test never strands the sender.
    cv_.wait_for(lock, 30s, [&] { return released_ >= mine; });
  }
  // Waits (pumping the main loop) until the sender is parked in back-off
  // number `n` (1-based).
  bool WaitParked(size_t n) {
    return PumpMainUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mu_);
          return sleeps_.size() >= n;
        },
        kArrivalLimit);
  }
  void Release(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = n;
    cv_.notify_all();
  }
  void ReleaseAll() { Release(SIZE_MAX); }
  std::vector<int32_t> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int32_t> sleeps_;
  size_t released_ = 0;
};

TEST_F(AgentE2ETest, CollectorOutageEveryLogArrivesOnceAfterBackoff) {
  ASSERT_TRUE(SetUpHarness());
  static plat::NoDestructor<BackoffGate> gate;  // outlives the sender thread
  VynProducer::SetCreatedObserverForTesting([](VynProducer& p) {
    g_bridge = &p;
    log_producer_manager_set_backoff_sleeper_for_testing(log_producer_client_manager_for_testing(p.client()),
                                                         &BackoffGate::Sleep, gate.get());
  });
  collector::Collector& c = harness_.collector();
  c.SetUploadStatus(500);
  ASSERT_TRUE(StartAgent());

  // Recording calls return at once whatever the collector does.
  double slowest_call = 0;
  auto timed = [&](const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    slowest_call = std::max(slowest_call, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  timed([] {
    TarvoRUMSDK::setCustomLog(std::string("outage log"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              plat::Value());
  });
  timed([] {
    TarvoRUMSDK::setCustomEvent(std::string("outage event"), std::nullopt, std::nullopt, std::nullopt, 2,
                                plat::Value());
  });
  timed([] { TarvoRUMSDK::setCustomMetric(std::string("outage metric"), 3, std::nullopt); });

  // 500, then 503, then refused connections (twice), then normal service.
  ASSERT_TRUE(gate->WaitParked(1)) << "no upload attempt";
  EXPECT_EQ(c.Stats().uploads_failed, 1u);
  c.SetUploadStatus(503);
  gate->Release(1);
  ASSERT_TRUE(gate->WaitParked(2));
  EXPECT_EQ(c.Stats().uploads_failed, 2u);
  ASSERT_TRUE(c.SetRefuseConnections(true));
  gate->Release(2);
  ASSERT_TRUE(gate->WaitParked(3));

  // The only sender is parked while the collector is down: the host keeps
  // recording without waiting for it.
  constexpr int kDuringOutage = 40;
  for (int i = 0; i < kDuringOutage; ++i) {
    timed([i] {
      TarvoRUMSDK::setCustomEvent("during outage " + std::to_string(i), std::nullopt, std::nullopt, std::nullopt, i,
                                  plat::Value());
    });
  }
  gate->Release(3);
  ASSERT_TRUE(gate->WaitParked(4));
  EXPECT_EQ(c.Stats().uploads_accepted, 0u);
  ASSERT_TRUE(c.SetRefuseConnections(false));
  c.SetUploadStatus(200);
  gate->ReleaseAll();

  const size_t expected = 3 + kDuringOutage;
  ASSERT_TRUE(PumpMainUntil([&] { return CustomLogs(c.Logs()).size() >= expected; }, kArrivalLimit))
      << "received " << CustomLogs(c.Logs()).size() << " of " << expected;
  ASSERT_TRUE(AddSentinel("after-outage"));
  ASSERT_TRUE(PumpMainUntil([&] { return SentinelArrived(c, "after-outage"); }, kArrivalLimit));

  const std::vector<ReceivedLog> logs = CustomLogs(c.Logs());
  EXPECT_EQ(logs.size(), expected) << "every log exactly once";
  std::set<std::string> names, ids;
  for (const ReceivedLog& l : logs) {
    names.insert(*l.Content("custom.name"));
    ids.insert(*l.Content("event_id"));
  }
  EXPECT_EQ(names.size(), expected);
  EXPECT_EQ(ids.size(), expected);
  EXPECT_EQ(c.Stats().uploads_failed, 2u);

  // The back-off doubled across the failures (500 and 503 are server
  // errors, refused connections network errors: one retry class).
  const std::vector<int32_t> sleeps = gate->sleeps();
  ASSERT_GE(sleeps.size(), 4u);
  EXPECT_EQ(std::vector<int32_t>(sleeps.begin(), sleeps.begin() + 4), (std::vector<int32_t>{300, 600, 1200, 2400}));
  // A generous range: a call that waited for the network would take seconds.
  EXPECT_LT(slowest_call, 0.5) << "slowest recording call " << slowest_call << " s";
  RecordProperty("slowest_recording_call_seconds", std::to_string(slowest_call));
}

TEST_F(AgentE2ETest, AfterStopEventsAreDroppedAtExport) {
  ASSERT_TRUE(SetUpHarness());
  ASSERT_TRUE(StartAgent());
  collector::Collector& c = harness_.collector();
  TarvoRUMSDK::setCustomEvent(std::string("before stop"), std::nullopt, std::nullopt, std::nullopt, 1, plat::Value());
  ASSERT_TRUE(PumpMainUntil([&] { return FindByName(CustomLogs(c.Logs()), "before stop") != nullptr; },
                            kArrivalLimit));

  ASSERT_TRUE(TarvoRUMSDK::stop());
  EXPECT_FALSE(TarvoRUMSDK::isSDKActive());
  // The facade refuses reports once stopped...
  TarvoRUMSDK::setCustomEvent(std::string("refused"), std::nullopt, std::nullopt, std::nullopt, 1, plat::Value());
  EXPECT_TRUE(log_.Contains("[RUM] <setCustomEvent> SDK is not started or has been stopped"));
  // ...but a capture service whose module stays enabled stays installed and
  // keeps recording: its events are dropped at export.
  auto service = TVKCaptureCustomEventService::shared();
  ASSERT_NE(service, nullptr);
  const size_t drops_before = log_.Count("[Exporter] <exportEvent> agent is stopped, drop event");
  service->setCustomEvent(std::string("after stop"), std::nullopt, std::nullopt, std::nullopt, 1, plat::Value());
  EXPECT_EQ(log_.Count("[Exporter] <exportEvent> agent is stopped, drop event"), drops_before + 1);

  ASSERT_TRUE(AddSentinel("after-stop"));
  ASSERT_TRUE(PumpMainUntil([&] { return SentinelArrived(c, "after-stop"); }, kArrivalLimit));
  const std::vector<ReceivedLog> logs = CustomLogs(c.Logs());
  EXPECT_NE(FindByName(logs, "before stop"), nullptr);
  EXPECT_EQ(FindByName(logs, "refused"), nullptr);
  EXPECT_EQ(FindByName(logs, "after stop"), nullptr) << "nothing recorded after stop is uploaded";
  EXPECT_FALSE(TarvoRUMSDK::stop()) << "stop answers NO the second time";
}

}  // namespace

int main(int argc, char** argv) {
  g_self_path = std::filesystem::canonical("/proc/self/exe").string();
  if (argc > 1 && std::string(argv[1]) == "--seed-config-cache") return SeedConfigCache();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
