// Fuzzes the native handler of page messages: any body a page can post
// (the input as a string, and as the JSON value it parses to) must neither
// crash the host nor produce a reply the page cannot read. Every reply that
// reaches the page must parse there as a native message (an object with a
// text "type" and "callback_id").
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "Platform/foundation/log_sink.h"
#include "Platform/webview/wk_web_view.h"
#include "capture/webview/TVKScriptMessageHandler.h"
#include "core/event/TVKActivityData.h"
#include "core/event/TVKTelemetry.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKLogger.h"
#include "Platform/runloop/run_loop.h"

namespace {

// Set by the log sink when a reply's evaluation in the page failed.
bool g_reply_failed = false;

struct World {
  TVKActivityData activity;
  std::shared_ptr<TVKTelemetry> otel = TVKTelemetry::telemetry();
  std::shared_ptr<TVKOptions> options = TVKOptions::options();
  std::shared_ptr<plat::WKWebViewConfiguration> config = std::make_shared<plat::WKWebViewConfiguration>();
  std::shared_ptr<plat::WKWebView> view;
  std::shared_ptr<TVKScriptMessageHandler> handler;

  World() {
    plat::SetLogSink([](plat::LogLevel, const std::string&) {});
    // Every evaluation in the page reports its outcome here, as a host's
    // hook on the method would see it.
    plat::Class* cls = plat::WKWebView::StaticClass();
    static plat::Imp original;
    original = cls->ReplaceMethod(
        "evaluateJavaScript:completionHandler:",
        plat::ImpWithBlock([](plat::Object* self, std::string script, plat::WKEvaluateCompletion completion) {
          plat::Invoke<void>(original, self, plat::Selector("evaluateJavaScript:completionHandler:"), std::move(script),
                             plat::WKEvaluateCompletion([completion](plat::Value v, std::optional<std::string> e) {
                               if (e) g_reply_failed = true;
                               if (completion) completion(std::move(v), std::move(e));
                             }));
        }));
    otel->setActivityData(&activity);
    otel->initTelemetry(std::nullopt);
    view = std::make_shared<plat::WKWebView>(config);
    // The page's time budget is wall-clock time: on a busy machine a reply
    // the page reads well can run past the default half second and be
    // stopped, which this harness would take for a reply the page cannot
    // read. A long budget keeps the check about the reply's form.
    plat::webview::ScriptBudget budget = view->scriptBudget();
    budget.seconds = 60;
    view->setScriptBudget(budget);
    // The page reads every reply as a native message, or throws.
    view->loadHTMLString(
        "<script>window.__TVKBridge = { handleMessageFromNative: function (t) {"
        "  var m = JSON.parse(t);"
        "  if (typeof m.type !== 'string' || typeof m.callback_id !== 'string') throw new Error('bad reply');"
        "} };</script>",
        std::nullopt);
    plat::RunLoop::Main().RunUntil([this] { return !view->isLoading(); }, 5.0);
    handler = std::make_shared<TVKScriptMessageHandler>(options, otel, view);
  }
};

void Deliver(World& w, plat::Value body) {
  auto message = std::make_shared<plat::WKScriptMessage>("TVKBridge", std::move(body), w.view);
  g_reply_failed = false;
  w.handler->userContentController(w.config->userContentController(), message);
  if (g_reply_failed) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  std::string text(reinterpret_cast<const char*>(data), size);
  Deliver(*world, plat::Value(text));
  // As a parsed body too (short inputs only: the reader recurses per level).
  if (size <= 2048) {
    if (auto parsed = plat::Value::ParseJson(text)) Deliver(*world, std::move(*parsed));
  }
  return 0;
}
