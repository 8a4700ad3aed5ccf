// The page agent ("tvk_rum") in a page that loads, changes route, makes a
// request to a local HTTPS server and throws: its reports become view,
// resource, action and exception events, and a request whose URL a tracing
// rule matches carries trace headers.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/net/tls_trust.h"
#include "Platform/runloop/run_loop.h"
#include "capture/network/TVKCaptureURLSessionService.h"
#include "capture/webview/TVKCaptureWKWebViewService.h"
#include "core/config/TVKModuleConfig.h"
#include "core/config/TVKRemoteConfig.h"
#include "core/event/TVKActivityData.h"
#include "core/event/TVKTelemetry.h"
#include "core/event/VynEvent.h"
#include "core/options/TVKOptions.h"
#include "tests/support/trusted_https_server.h"
#include "tests/support/recording_telemetry.h"

namespace {

using Attributes = std::map<std::string, std::string>;

using tarvo_test::RecordingTelemetry;

// A recording hub and options holding the application configuration `app`.
struct Agent {
  explicit Agent(const char* app) {
    hub->setActivityData(&activity);
    hub->initTelemetry(std::nullopt);
    auto doc = plat::Value::ParseJson(app);
    options->setRemoteConfig(TVKRemoteConfig::config(&*doc));
  }
  TVKActivityData activity;
  std::shared_ptr<RecordingTelemetry> hub = std::make_shared<RecordingTelemetry>();
  std::shared_ptr<TVKOptions> options = TVKOptions::options();
};

TEST(WebViewPageAgentTest, APageReportsItsViewRouteRequestActionAndError) {
  std::string error;
  std::mutex mu;
  std::map<std::string, std::string> traceparent_by_path;
  tarvo_test::TrustedHttpsServer trusted;
  ASSERT_TRUE(trusted.Start(
      [&](const tarvo_test::Request& r) {
        std::lock_guard<std::mutex> lock(mu);
        traceparent_by_path[r.path] = r.Header("traceparent");
        tarvo_test::Response out;
        out.body = "ok";
        return out;
      },
      &error))
      << error;
  tarvo_test::HttpsTestServer& server = *trusted.server;

  Agent agent(R"({"enable":true,"tracing":{"enable":true,"rules":[
      {"enable":true,"sampling":100,"match":"localhost","match_exp":"prefix","protocols":["w3c"]}]}})");
  auto& hub = agent.hub;
  auto& options = agent.options;
  auto service = std::static_pointer_cast<TVKCaptureWKWebViewService>(
      TVKCaptureWKWebViewService::captureService(options, hub));
  service->captureHandler()->onInstalled();
  service->onInstall(nullptr);

  const std::string base = server.BaseURL("localhost");
  auto view = std::make_shared<plat::WKWebView>(nullptr);
  view->loadHTMLString(
      "<script>"
      "window.addEventListener('load', function () {"
      "  history.pushState({}, '', '/checkout');"
      "  function get(url) { var x = new XMLHttpRequest(); x.open('GET', url); x.send(); }"
      "  get('/traced');"
      "  get('https://127.0.0.1:" + std::to_string(server.port()) + "/untraced');"
      "  document.body.click();"
      "  setTimeout(function () { throw new TypeError('broken cart'); }, 0);"
      "});"
      "</script>",
      plat::URL::URLWithString(base + "/shop"));
  auto kinds = [&] {
    std::map<std::string, int> n;
    for (auto r : hub->recorded()) n[r.attributes["event_type"]]++;
    return n;
  };
  ASSERT_TRUE(plat::RunLoop::Main().RunUntil(
      [&] {
        auto n = kinds();
        return n["view"] >= 2 && n["resource"] >= 2 && n["action"] >= 1 && n["exception"] >= 1;
      },
      10.0));
  std::map<std::string, RecordingTelemetry::Recorded> resources;
  int initial = 0;
  bool route = false, action = false, exception = false;
  for (auto r : hub->recorded()) {
    auto& a = r.attributes;
    if (a["event_type"] == "view" && a["view.loading_type"] == "initial_load") {
      ++initial;
      EXPECT_EQ(a["view.view_type"], "h5");
      EXPECT_EQ(a["view.url"], base + "/shop");
    }
    if (a["event_type"] == "view" && a["view.loading_type"] == "route_change") {
      route = true;
      EXPECT_EQ(a["view.name"], "/checkout");
    }
    if (a["event_type"] == "resource") resources[a["resource.name"]] = r;
    if (a["event_type"] == "action") {
      action = true;
      EXPECT_EQ(r.name, "Action: BODY");
      EXPECT_EQ(a["action.type"], "click");
    }
    if (a["event_type"] == "exception") {
      exception = true;
      EXPECT_EQ(a["exception.message"], "TypeError: broken cart");
      EXPECT_EQ(a["exception.name"], "TypeError");
    }
  }
  EXPECT_EQ(initial, 1) << "one view event for the page's load";
  EXPECT_TRUE(route);
  EXPECT_TRUE(action);
  EXPECT_TRUE(exception);
  ASSERT_EQ(resources.count("/traced"), 1u);
  ASSERT_EQ(resources.count("/untraced"), 1u);
  auto traced = resources["/traced"].attributes;
  EXPECT_EQ(traced["resource.method"], "GET");
  EXPECT_EQ(traced["resource.status_code"], "200");
  EXPECT_EQ(traced["resource.domain"], "localhost");
  EXPECT_EQ(traced["resource.trace_id"].size(), 32u);
  EXPECT_EQ(resources["/untraced"].attributes.count("resource.trace_id"), 0u);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(traceparent_by_path["/traced"], "00-" + traced["resource.trace_id"] + "-" +
                                                traceparent_by_path["/traced"].substr(36, 16) + "-01");
  EXPECT_EQ(traceparent_by_path["/untraced"], "");
  view.reset();
  service->captureHandler()->onUninstall();
  server.Stop();
  plat::ClearTrustedCAFiles();
}

// One page load is one page view: the page agent's report of the view and
// of its timings arrive as one "view" event that carries both (the loading
// type and the load timings), not as a second view of the same page. The
// page holds its load up for 30 ms, so its load timing cannot be 0; its
// script error, thrown after the load, marks the end of what the load sends.
TEST(WebViewPageAgentTest, APageLoadIsOneViewEventWithItsTimings) {
  Agent agent(R"({"enable":true})");
  auto service = std::static_pointer_cast<TVKCaptureWKWebViewService>(
      TVKCaptureWKWebViewService::captureService(agent.options, agent.hub));
  service->captureHandler()->onInstalled();
  service->onInstall(nullptr);
  auto view = std::make_shared<plat::WKWebView>(nullptr);
  view->loadHTMLString(
      "<script>"
      "document.addEventListener('DOMContentLoaded', function () {"
      "  var t = Date.now(); while (Date.now() - t < 30) {}"
      "});"
      "window.addEventListener('load', function () {"
      "  setTimeout(function () { throw new Error('after the load'); }, 0);"
      "});"
      "</script>",
      plat::URL::URLWithString("https://app.example/cart"));
  auto of_type = [&](const std::string& type) {
    std::vector<RecordingTelemetry::Recorded> out;
    for (auto r : agent.hub->recorded()) {
      if (r.attributes["event_type"] == type) out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(plat::RunLoop::Main().RunUntil([&] { return !of_type("exception").empty(); }, 10.0));
  const auto views = of_type("view");
  ASSERT_EQ(views.size(), 1u);
  auto a = views[0].attributes;
  EXPECT_EQ(views[0].name, "/cart");
  EXPECT_EQ(a["view.view_type"], "h5");
  EXPECT_EQ(a["view.name"], "/cart");
  EXPECT_EQ(a["view.type"], "pv");
  EXPECT_EQ(a["view.loading_type"], "initial_load");
  EXPECT_EQ(a["view.url"], "https://app.example/cart");
  EXPECT_GE(std::stoll(a["view.load_event"]), 30);
  EXPECT_GE(std::stoll(a["view.dom_complete"]), 30);
  EXPECT_GE(std::stoll(a["view.dom_content_loaded"]), 30);
  view.reset();
  service->captureHandler()->onUninstall();
}

constexpr const char* kPageTraceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// With URL-session capture installed beside the bridge (as the default
// configuration has them), a page's traffic reaches the agent through the
// page agent only: the document load and each request give no native event,
// each request gives one "resource" event, and the trace header the server
// saw is the one the page agent set (or the page's own, left as the page set
// it), whose trace id the event carries.
TEST(WebViewPageAgentTest, WithNetworkCaptureTooEachPageRequestIsOneEventWithTheServersTraceId) {
  std::string error;
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> traceparents_by_path;
  tarvo_test::TrustedHttpsServer trusted;
  ASSERT_TRUE(trusted.Start([&](const tarvo_test::Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    traceparents_by_path[r.path].push_back(r.Header("traceparent"));
    tarvo_test::Response out;
    if (r.path == "/page") {
      out.headers = {{"Content-Type", "text/html"}};
      out.body =
          "<script>"
          "window.addEventListener('load', function () {"
          "  function get(url, tp) {"
          "    var x = new XMLHttpRequest(); x.open('GET', url);"
          "    if (tp) x.setRequestHeader('traceparent', tp);"
          "    x.send();"
          "  }"
          "  get('/api/one'); get('/api/two'); get('/api/own', '" + std::string(kPageTraceparent) + "');"
          "});"
          "</script>";
    } else {
      out.body = "ok";
    }
    return out;
  }, &error)) << error;
  tarvo_test::HttpsTestServer& server = *trusted.server;

  Agent agent(R"({"enable":true,"tracing":{"enable":true,"rules":[
      {"enable":true,"sampling":100,"match":"localhost","match_exp":"equals","protocols":["tracecontext"]}]}})");
  auto& hub = agent.hub;
  auto& options = agent.options;
  options->setEnable(true);
  auto network = TVKCaptureURLSessionService::captureService(options, hub);
  network->install(TVKModuleConfig::moduleWithVynConfig(plat::Value::MakeObject({{"name", "network"}, {"enable", true}})));
  auto service = std::static_pointer_cast<TVKCaptureWKWebViewService>(
      TVKCaptureWKWebViewService::captureService(options, hub));
  service->captureHandler()->onInstalled();
  service->onInstall(nullptr);

  auto view = std::make_shared<plat::WKWebView>(nullptr);
  view->loadRequest(plat::URLRequest(*plat::URL::URLWithString(server.BaseURL("localhost") + "/page")));
  auto resources = [&] {
    std::vector<RecordingTelemetry::Recorded> out;
    for (auto r : hub->recorded()) {
      if (r.attributes["event_type"] == "resource") out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(plat::RunLoop::Main().RunUntil([&] { return resources().size() >= 3; }, 10.0));
  // Anything more (a native event of a page request) would have come by now:
  // the page's requests have all ended.
  plat::RunLoop::Main().RunFor(0.3);
  std::map<std::string, RecordingTelemetry::Recorded> by_name;
  for (auto& r : resources()) {
    EXPECT_EQ(by_name.count(r.attributes["resource.name"]), 0u) << "twice: " << r.attributes["resource.name"];
    by_name[r.attributes["resource.name"]] = r;
  }
  EXPECT_EQ(by_name.size(), 3u);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(traceparents_by_path["/api/own"].size(), 1u);
  EXPECT_EQ(traceparents_by_path["/api/own"][0], kPageTraceparent);
  for (const char* path : {"/api/one", "/api/two", "/api/own"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(by_name.count(path), 1u);
    auto& a = by_name[path].attributes;
    EXPECT_EQ(a["resource.type"], "api");
    ASSERT_EQ(traceparents_by_path[path].size(), 1u);
    const std::string& seen = traceparents_by_path[path][0];
    ASSERT_EQ(seen.size(), 55u) << seen;
    EXPECT_EQ(a["resource.trace_id"], seen.substr(3, 32));
  }
  EXPECT_EQ(traceparents_by_path["/page"].size(), 1u);
  EXPECT_EQ(traceparents_by_path["/page"][0], "") << "the document load is not traced by the agent";
  view.reset();
  service->captureHandler()->onUninstall();
  network->uninstall(TVKModuleConfig::moduleWithVynConfig(plat::Value::MakeObject({{"name", "network"}, {"enable", false}})));
  server.Stop();
  plat::ClearTrustedCAFiles();
}

}  // namespace
