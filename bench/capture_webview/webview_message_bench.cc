// Main-thread cost of one page message of the web-view bridge: an "event"
// message of ten items (view, resource, action, exception) handled, its
// items recorded as events of a sampled session, processed and encoded
// into the upload client's open log group (a real upload bridge, whose
// client "sends" to a transport that answers at once), and the reply
// evaluated in the page. Floors, in the same run: parsing the same body as
// JSON, evaluating a reply of the same size in the page, and adding the
// message's logs (the pairs its events export) straight to an upload
// client: the parts of the work that no bridge can skip.
//   capture_webview_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "Platform/foundation/log_sink.h"
#include "bench/support/bench_bridge.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/webview/wk_web_view.h"
#include "capture/webview/TVKScriptMessageHandler.h"
#include "core/event/TVKActivityData.h"
#include "core/event/TVKTelemetry.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKUUID.h"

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
  std::shared_ptr<tarvo_bench::BenchBridge> bridge = std::make_shared<tarvo_bench::BenchBridge>();
  std::shared_ptr<TVKTelemetry> otel = TVKTelemetry::telemetry();
  std::shared_ptr<TVKOptions> options = TVKOptions::options();
  std::shared_ptr<plat::WKWebViewConfiguration> config = std::make_shared<plat::WKWebViewConfiguration>();
  std::shared_ptr<plat::WKWebView> view = std::make_shared<plat::WKWebView>(config);
  std::shared_ptr<TVKScriptMessageHandler> handler;
  World() {
    plat::SetLogSink([](plat::LogLevel, const std::string&) {});
    activity.setSessionId(TVKUUID::uuid() + "-01");  // sampled: every event is exported
    otel->setActivityData(&activity);
    otel->setProducerFactory([this](const std::string&) { return bridge; });
    otel->initTelemetry("https://collector.bench.test/rum/mobile/upload");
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

// The events one message records: ten items; the two timing items of view
// "pv1" are one page view, and the long task is not recorded.
constexpr uint64_t kEventsPerMessage = 8;

void BM_EventMessage(benchmark::State& state) {
  World& w = TheWorld();
  auto message = std::make_shared<plat::WKScriptMessage>("TVKBridge", plat::Value(Body()), w.view);
  const uint64_t accepted = w.bridge->accepted();
  for (auto _ : state) w.handler->userContentController(w.config->userContentController(), message);
  if (w.bridge->accepted() - accepted != static_cast<uint64_t>(state.iterations()) * kEventsPerMessage) {
    state.SkipWithError("not every event reached the upload client");
  }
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

// The logs of one message, as its events export them.
std::vector<std::unique_ptr<tarvo_bench::ClientLog>> MessageLogs() {
  World& w = TheWorld();
  auto message = std::make_shared<plat::WKScriptMessage>("TVKBridge", plat::Value(Body()), w.view);
  w.bridge->Keep(true);
  w.handler->userContentController(w.config->userContentController(), message);
  w.bridge->Keep(false);
  std::vector<std::unique_ptr<tarvo_bench::ClientLog>> logs;
  for (const auto& pairs : w.bridge->kept()) logs.push_back(std::make_unique<tarvo_bench::ClientLog>(pairs));
  return logs;
}

void BM_FloorAddLogs(benchmark::State& state) {
  World& w = TheWorld();
  std::vector<std::unique_ptr<tarvo_bench::ClientLog>> logs = MessageLogs();
  if (logs.size() != kEventsPerMessage) {
    state.SkipWithError(("the message exported " + std::to_string(logs.size()) + " events").c_str());
    return;
  }
  for (auto _ : state) {
    bool ok = true;
    for (auto& log : logs) ok = log->AddTo(w.bridge->bridge().client()) && ok;
    if (!ok) {
      state.SkipWithError("the client refused a log");
      break;
    }
  }
}
BENCHMARK(BM_FloorAddLogs);

// A script message handler that does nothing but note the last message.
class NoOpHandler : public plat::Object {
  PLAT_OBJECT(NoOpHandler)
  NoOpHandler() = default;
  bool done = false;
};
PLAT_DEFINE_CLASS(NoOpHandler, plat::Object) {
  builder.Method(plat::kWKDidReceiveScriptMessageSelector,
                 [](NoOpHandler* self, std::shared_ptr<plat::WKUserContentController>,
                    std::shared_ptr<plat::WKScriptMessage> message) {
                   if (message->body().is_string() && message->body().str() == "done") self->done = true;
                 });
}

void BM_PageMessageFlood(benchmark::State& state) {
  constexpr int kMessages = 100000;
  const bool agent = state.range(0) != 0;
  World& w = TheWorld();
  for (auto _ : state) {
    state.PauseTiming();
    auto config = std::make_shared<plat::WKWebViewConfiguration>();
    auto view = std::make_shared<plat::WKWebView>(config);
    view->setScriptBudget({30.0, 64u << 20});
    auto end_mark = std::make_shared<NoOpHandler>();
    config->userContentController()->addScriptMessageHandler(end_mark, "End");
    if (agent) {
      config->userContentController()->addScriptMessageHandler(
          std::make_shared<TVKScriptMessageHandler>(w.options, w.otel, view), "TVKBridge");
    } else {
      config->userContentController()->addScriptMessageHandler(std::make_shared<NoOpHandler>(), "TVKBridge");
    }
    view->loadHTMLString("<script>window.__TVKBridge = { handleMessageFromNative: function (t) { JSON.parse(t); } };</script>",
                         std::nullopt);
    plat::RunLoop::Main().RunUntil([&] { return !view->isLoading(); }, 5.0);
    state.ResumeTiming();
    view->evaluateJavaScript(
        "var h = window.webkit.messageHandlers.TVKBridge;"
        "for (var i = 0; i < " + std::to_string(kMessages) + "; i++) {"
        "  h.postMessage(JSON.stringify({type: 'event', data: {user: {}, view: {id: 'pv1', name: '/shop'},"
        "    events: [{event_type: 'action', type: 'click', name: 'Buy ' + i, target_name: 'BUTTON',"
        "              snapshots: '', duration: 0, times: 1}]}}));"
        "}"
        "window.webkit.messageHandlers.End.postMessage('done');",
        nullptr);
    if (!plat::RunLoop::Main().RunUntil([&] { return end_mark->done; }, 120.0)) state.SkipWithError("not delivered");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_PageMessageFlood)->Arg(0)->Arg(1)->ArgName("agent")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
