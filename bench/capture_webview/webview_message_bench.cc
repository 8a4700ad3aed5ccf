// Main-thread cost of one page message of the web-view bridge: an "event"
// message of ten items (view, resource, action, exception) handled, its
// items recorded as events (into a hub without an exporter) and the reply
// evaluated in the page. Floors, in the same run: parsing the same body as
// JSON, and evaluating a reply of the same size in the page (the two parts
// of the work that no bridge can skip).
//   capture_webview_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Platform/foundation/log_sink.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/webview/wk_web_view.h"
#include "capture/webview/TVKScriptMessageHandler.h"
#include "core/event/TVKActivityData.h"
#include "core/event/TVKTelemetry.h"
#include "core/options/TVKOptions.h"

namespace {

const char kItems[] =
    R"({"event_type":"view","type":"perf","load_event":120.4,"dom_complete":99.5,"url":"https://shop.example/"},)"
    R"({"event_type":"resource","method":"GET","name":"/api/cart","url":"https://shop.example/api/cart","success":1,"status_code":200,"duration":42.5},)"
    R"({"event_type":"action","name":"Buy","type":"click","target_name":"BUTTON","duration":3},)"
    R"({"event_type":"exception","type":"error","name":"TypeError","message":"x is undefined","line":12,"column":4})";

std::string Body() {
  std::string events = std::string(kItems) + "," + kItems + "," + R"({"event_type":"view","type":"pv","id":"a","name":"/"},)" +
                       R"({"event_type":"longTask"})";
  return R"({"type":"event","callback_id":"cb1","data":{"user":{},"view":{"id":"pv1","name":"/"},"events":[)" + events +
         "]}}";
}

struct World {
  TVKActivityData activity;
  std::shared_ptr<TVKTelemetry> otel = TVKTelemetry::telemetry();
  std::shared_ptr<TVKOptions> options = TVKOptions::options();
  std::shared_ptr<plat::WKWebViewConfiguration> config = std::make_shared<plat::WKWebViewConfiguration>();
  std::shared_ptr<plat::WKWebView> view = std::make_shared<plat::WKWebView>(config);
  std::shared_ptr<TVKScriptMessageHandler> handler;
  World() {
    plat::SetLogSink([](plat::LogLevel, const std::string&) {});
    otel->setActivityData(&activity);
    otel->initTelemetry(std::nullopt);
    view->loadHTMLString("<script>window.__TVKBridge = { handleMessageFromNative: function (t) { JSON.parse(t); } };</script>",
                         std::nullopt);
    plat::RunLoop::Main().RunUntil([this] { return !view->isLoading(); }, 5.0);
    handler = std::make_shared<TVKScriptMessageHandler>(options, otel, view);
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

void BM_EventMessage(benchmark::State& state) {
  World& w = TheWorld();
  auto message = std::make_shared<plat::WKScriptMessage>("TVKBridge", plat::Value(Body()), w.view);
  for (auto _ : state) w.handler->userContentController(w.config->userContentController(), message);
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_EventMessage);

void BM_FloorParseBody(benchmark::State& state) {
  const std::string body = Body();
  for (auto _ : state) benchmark::DoNotOptimize(plat::Value::ParseJson(body));
}
BENCHMARK(BM_FloorParseBody);

void BM_FloorEvaluateReply(benchmark::State& state) {
  World& w = TheWorld();
  const std::string script = R"(window.__TVKBridge.handleMessageFromNative('{\"callback_id\":\"cb1\",\"type\":\"event\",\"data\":{}}'))";
  for (auto _ : state) w.view->evaluateJavaScript(script, nullptr);
}
BENCHMARK(BM_FloorEvaluateReply);

}  // namespace

BENCHMARK_MAIN();
