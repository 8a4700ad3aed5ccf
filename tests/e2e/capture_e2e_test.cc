// A host built in the tree, as a host of the platform layer would be: it
// starts the real agent against the real in-process collector, becomes
// active, makes requests with the platform's URL session and shows a web
// page whose script makes requests of its own, then reads what the
// collector received. The collector's clock runs 30 days ahead of the
// host's, and its configuration traces requests to the pages' server with
// the W3C trace context. The agent starts once per process: one case.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/utf8.h"
#include "Platform/net/tls_trust.h"
#include "Platform/net/url_session.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/ui/application.h"
#include "Platform/webview/wk_web_view.h"
#include "core/event/TVKClock.h"
#include "tarvo/TarvoRUMSDK.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/trusted_https_server.h"

namespace {

using collector::ReceivedLog;
using tarvo_e2e::PumpMainUntil;

constexpr double kArrivalLimit = 20;
constexpr double kCollectorAheadSeconds = 30 * 86400.0;
const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600

// The collector's Date headers: the system's wall clock 30 days ahead.
class AheadClock : public plat::Clock {
 public:
  double Now() override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() + kCollectorAheadSeconds;
  }
  int64_t MonotonicNanos() override {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  }
  double BootSeconds() override { return static_cast<double>(MonotonicNanos()) / 1e9; }
};

collector::ConfigEntry TracingAppConfig() {
  collector::ConfigEntry entry = tarvo_e2e::AppConfigEntry(100);
  const std::string off = R"("tracing":{"enable":false,"rules":[]})";
  const std::string on =
      R"("tracing":{"enable":true,"rules":[{"enable":true,"sampling":100,"match":"localhost",)"
      R"("match_exp":"equals","protocols":["tracecontext"]}]})";
  entry.content->replace(entry.content->find(off), off.size(), on);
  return entry;
}

std::vector<ReceivedLog> OfType(const std::vector<ReceivedLog>& logs, const std::string& type) {
  std::vector<ReceivedLog> out;
  for (const ReceivedLog& l : logs) {
    const std::string* t = l.Content("event_type");
    if (t && *t == type) out.push_back(l);
  }
  return out;
}

std::string ContentOr(const ReceivedLog& l, const std::string& key) {
  const std::string* v = l.Content(key);
  return v ? *v : std::string("<absent>");
}

const char kPage[] =
    "<script>"
    "window.addEventListener('load', function () {"
    "  function get(url) { var x = new XMLHttpRequest(); x.open('GET', url); x.send(); }"
    "  get('/api/one'); get('/api/two');"
    // A page string with a character beyond U+FFFF (written as JSON escapes)
    // and a lone surrogate, straight to the bridge.
    "  window.webkit.messageHandlers.TVKBridge.postMessage(JSON.stringify({type: 'event', data: {user: {},"
    "    view: {id: 'pv1', name: '/page'}, events: [{event_type: 'action', type: 'click',"
    "    name: JSON.parse('\"\\\\uD83D\\\\uDE00 \\\\uD83D\"'), target_name: 'BUTTON', duration: 0, times: 1}]}}));"
    "});"
    "</script>";

TEST(CaptureE2ETest, AHostsRequestsPagesAndLaunchArriveAsTheyHappened) {
  AheadClock ahead;
  tarvo_e2e::HarnessOptions options;
  options.config_entries = {TracingAppConfig()};
  options.collector_clock = &ahead;
  tarvo_e2e::AgentHarness harness;
  std::string error;
  ASSERT_TRUE(harness.SetUp(options, &error)) << error;

  // The host's own server, for its requests and its page.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> traceparents;  // by path
  tarvo_test::TrustedHttpsServer trusted;
  ASSERT_TRUE(trusted.Start([&](const tarvo_test::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    traceparents[r.path].push_back(r.Header("traceparent"));
    tarvo_test::Response out;
    if (r.path == "/page") {
      out.headers = {{"Content-Type", "text/html"}};
      out.body = kPage;
    } else {
      out.body = "ok";
    }
    return out;
  }, &error)) << error;
  tarvo_test::HttpsTestServer& server = *trusted.server;
  const std::string base = server.BaseURL("localhost");

  ASSERT_TRUE(TarvoRUMSDK::start(std::string(tarvo_e2e::kCollectorHost), std::string("ws-capture"),
                                 std::string("svc-capture")));
  // The collector's configuration (with the tracing rule) and its Date,
  // 30 days ahead, have been taken.
  ASSERT_TRUE(PumpMainUntil(
      [] {
        const plat::Value config = TarvoRUMSDK::getNetworkTraceConfig();
        const plat::Value* rules = config.is_object() ? config.Find("rules") : nullptr;
        return rules && rules->is_array() && !rules->array().empty() && TVKClock::isTimeCalibratedForTest();
      },
      kArrivalLimit));
  EXPECT_NEAR(TVKClock::serverOffset(), kCollectorAheadSeconds, 60);

  // The first activation: the launch.
  plat::Application::Shared().DidBecomeActive();

  // Requests of the host: one through dataTaskWithURL: (the platform's
  // own version offers it), one whose URL holds a byte that is not UTF-8.
  auto session = plat::URLSession::sessionWithConfiguration(plat::URLSessionConfiguration::ephemeralSessionConfiguration());
  int done = 0;
  auto count = [&done](const std::optional<plat::Data>&, const std::optional<plat::HTTPURLResponse>&,
                       const std::optional<plat::NetError>&) {
    plat::RunLoop::Main().PostTask([&done] { ++done; });
  };
  session->dataTaskWithURL(*plat::URL::URLWithString(base + "/by-url"), count)->resume();
  auto raw = plat::URL::URLWithString(base + "/caf\xE9");
  ASSERT_TRUE(raw) << "the URL layer takes the raw byte";
  session->dataTaskWithURL(*raw, count)->resume();
  ASSERT_TRUE(PumpMainUntil([&] { return done == 2; }, kArrivalLimit));

  // Custom text that is not UTF-8.
  TarvoRUMSDK::setCustomEvent(std::string("bad\xFFname"), std::string("shop"), std::nullopt, std::nullopt, 1.0,
                              plat::Value());

  // A web view showing the page, which makes two requests of its own.
  auto view = std::make_shared<plat::WKWebView>(nullptr);
  view->loadRequest(plat::URLRequest(*plat::URL::URLWithString(base + "/page")));

  collector::Collector& c = harness.collector();
  auto arrived = [&] {
    const std::vector<ReceivedLog> logs = c.Logs();
    std::map<std::string, int> resources;
    for (const ReceivedLog& l : OfType(logs, "resource")) resources[ContentOr(l, "resource.name")]++;
    return resources["/api/one"] >= 1 && resources["/api/two"] >= 1 && resources["/by-url"] >= 1 &&
           OfType(logs, "action").size() >= 1 && OfType(logs, "custom").size() >= 1 && !OfType(logs, "application").empty();
  };
  ASSERT_TRUE(PumpMainUntil(arrived, kArrivalLimit));
  PumpMainUntil([] { return false; }, 1.0);  // a second event of a request would have come by now
  const std::vector<ReceivedLog> logs = c.Logs();

  // Every field the collector received is UTF-8.
  for (const ReceivedLog& l : logs) {
    for (const auto& [key, value] : l.contents) {
      EXPECT_TRUE(plat::IsValidUtf8(key) && plat::IsValidUtf8(value)) << l.ToJsonLine();
    }
  }

  // Requests: one event each; a page's request has the trace id the server
  // saw; the page document itself is no request event.
  std::map<std::string, std::vector<ReceivedLog>> resources;
  for (const ReceivedLog& l : OfType(logs, "resource")) resources[ContentOr(l, "resource.name")].push_back(l);
  std::lock_guard<std::mutex> lock(mu);
  for (const char* path : {"/api/one", "/api/two"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(resources[path].size(), 1u);
    ASSERT_EQ(traceparents[path].size(), 1u);
    ASSERT_EQ(traceparents[path][0].size(), 55u) << traceparents[path][0];
    EXPECT_EQ(ContentOr(resources[path][0], "resource.trace_id"), traceparents[path][0].substr(3, 32));
  }
  EXPECT_EQ(resources["/page"].size(), 0u);
  ASSERT_EQ(resources["/by-url"].size(), 1u);
  EXPECT_EQ(ContentOr(resources["/by-url"][0], "resource.status_code"), "200");
  // The host's own requests carry the agent's trace header.
  ASSERT_EQ(traceparents["/by-url"].size(), 1u);
  EXPECT_EQ(ContentOr(resources["/by-url"][0], "resource.trace_id"), traceparents["/by-url"][0].substr(3, 32));
  ASSERT_EQ(resources["/caf" + kFFFD].size(), 1u);
  EXPECT_EQ(ContentOr(resources["/caf" + kFFFD][0], "resource.url"), base + "/caf" + kFFFD);
  // "os.version" stays the kernel's release.
  EXPECT_EQ(ContentOr(resources["/by-url"][0], "os.version").find("17."), std::string::npos);

  // The page's text and the host's custom text, repaired.
  const std::vector<ReceivedLog> actions = OfType(logs, "action");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(ContentOr(actions[0], "action.name"), kEmoji + " " + kFFFD);
  const std::vector<ReceivedLog> customs = OfType(logs, "custom");
  ASSERT_EQ(customs.size(), 1u);
  EXPECT_EQ(ContentOr(customs[0], "custom.name"), "bad" + kFFFD + "name");

  // The launch: seconds since the process started, however far the
  // collector's clock is ahead; its time stamp on the collector's clock.
  const std::vector<ReceivedLog> launches = OfType(logs, "application");
  const ReceivedLog* start = nullptr;
  for (const ReceivedLog& l : launches) {
    if (ContentOr(l, "application.state") == "cold_launch") start = &l;
  }
  ASSERT_NE(start, nullptr);
  const long long duration = std::stoll(ContentOr(*start, "application.duration"));
  EXPECT_GE(duration, 0);
  EXPECT_LT(duration, 120000) << "milliseconds";
  const double stamp = std::stod(ContentOr(*start, "timestamp")) / 1000;
  EXPECT_NEAR(stamp, ahead.Now(), 300);

  view.reset();
  server.Stop();
}

}  // namespace
