/*
 * Finds a document's title and inline scripts by plain text search, and drives one page's script
 * engine. Begin installs the natives and evaluates the prelude; the web view then runs scripts
 * through RunScript and surface steps through CallSurface. The natives the prelude calls turn the
 * page's requests into run-loop timers, URL-session data tasks and posted script messages. Timers
 * and requests are kept in timers_ and requests_ under ids the script chooses. Their callbacks
 * hold only weak pointers to the page and answer it through __wk.fireTimer and __wk.xhrDone, so a
 * page dropped before they run is never touched.
 */
#include "Platform/webview/web_page.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/log_sink.h"
#include "Platform/net/platform_session.h"
#include "Platform/net/url_session.h"
#include "Platform/net/url_session_configuration.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/webview/page_prelude.h"
#include "Platform/webview/wk_web_view.h"

namespace tarvo::plat::webview {

namespace {

// ASCII lowercasing that keeps the length, so an offset found in the lowered text indexes the
// original.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The content of every <tag ...>...</tag> element of `html`, with the text
// of its opening tag.
std::vector<std::pair<std::string, std::string>> Elements(const std::string& html, const std::string& lower,
                                                          const std::string& tag) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string open = "<" + tag;
  const std::string close = "</" + tag;
  size_t pos = 0;
  // Matching runs on the lowered text, so <SCRIPT> and <script> both match, but content is cut
  // from the original html to keep its case. For <script type="text/javascript">x</script> the
  // pair is ("<script type=\"text/javascript\"", "x").
  while ((pos = lower.find(open, pos)) != std::string::npos) {
    const size_t after = pos + open.size();
    // Skips longer names with the same prefix, such as <scripts> when looking for script.
    if (after < lower.size() && lower[after] != '>' && !std::isspace(static_cast<unsigned char>(lower[after]))) {
      pos = after;
      continue;
    }
    const size_t tag_end = lower.find('>', after);
    // An unterminated opening tag or a missing close tag ends the scan; elements found so far are
    // kept.
    if (tag_end == std::string::npos) break;
    const size_t end = lower.find(close, tag_end + 1);
    if (end == std::string::npos) break;
    out.emplace_back(lower.substr(pos, tag_end - pos), html.substr(tag_end + 1, end - tag_end - 1));
    // Resumes after the close tag, so an element's content is not searched again.
    pos = end + close.size();
  }
  return out;
}

}  // namespace

ParsedDocument ParseDocument(const std::string& html) {
  ParsedDocument doc;
  const std::string lower = Lower(html);
  auto titles = Elements(html, lower, "title");
  // Only the first title counts.
  if (!titles.empty()) doc.title = titles.front().second;
  for (auto& [open_tag, content] : Elements(html, lower, "script")) {
    // The opening tag is lowercase, so SRC is matched too.
    if (open_tag.find(" src") != std::string::npos) {
      plat::Log(plat::LogLevel::kDebug, "webview", "external scripts are not loaded; skipped one");
      continue;
    }
    const size_t type_at = open_tag.find("type=");
    if (type_at != std::string::npos) {
      // Everything after "type=" up to the end of the opening tag is searched.
      // type="text/javascript" and type="module" run, type="application/json" is skipped, and a
      // script with no type attribute runs.
      const std::string type = open_tag.substr(type_at + 5);
      if (type.find("javascript") == std::string::npos && type.find("module") == std::string::npos) continue;
    }
    doc.scripts.push_back(std::move(content));
  }
  return doc;
}

WebPage::WebPage(ScriptBudget budget, std::weak_ptr<WKWebView> web_view)
    : engine_(budget), web_view_(std::move(web_view)) {}

WebPage::~WebPage() {
  // Timers are invalidated first, so none fires into the page while it is destroyed.
  for (auto& [id, timer] : timers_) timer->Invalidate();
  requests_.clear();
  // The session exists only after the page's first request.
  if (session_) session_->invalidateAndCancel();
}

bool WebPage::Begin(const std::string& href, const std::string& referrer,
                    const std::vector<std::string>& handler_names) {
  if (!engine_.alive()) return false;
  // Natives must exist before the prelude is evaluated, since the prelude is written over them.
  InstallNatives();
  // The browser surface is ours, not the page's: it gets its own, larger
  // allowance, so a tight page budget cannot keep a page from starting.
  ScriptResult r = engine_.Evaluate(kPagePrelude, "webview:prelude", std::max(engine_.budget().seconds, 5.0));
  if (!r.ok) {
    plat::Logf(plat::LogLevel::kError, "webview", "the browser surface failed to start: %s", r.ErrorText().c_str());
    return false;
  }
  plat::Value names = plat::Value::MakeArray();
  for (const auto& n : handler_names) names.Push(n);
  // Failures of these two calls are only logged; Begin still answers true.
  CallSurface("__wk.setHandlers", {names});
  CallSurface("__wk.begin", {href, referrer});
  return true;
}

ScriptResult WebPage::RunScript(const std::string& source, const std::string& file_name, bool report_errors) {
  ScriptResult r = engine_.Evaluate(source, file_name);
  if (!r.ok) {
    plat::Logf(plat::LogLevel::kDebug, "webview", "uncaught in %s: %s", file_name.c_str(), r.ErrorText().c_str());
    // A timed-out script is only logged, not reported to the page's listeners.
    if (report_errors && !r.timed_out) CallSurface("__wk.uncaught", {r.error});
  }
  return r;
}

ScriptResult WebPage::CallSurface(const char* path, const std::vector<plat::Value>& args) {
  ScriptResult r = engine_.Call(path, args);
  if (!r.ok) plat::Logf(plat::LogLevel::kDebug, "webview", "%s failed: %s", path, r.ErrorText().c_str());
  return r;
}

void WebPage::InstallNatives() {
  engine_.DefineNative("log", [](const std::vector<plat::Value>& a) {
    // Arguments are [level, text]; missing ones default to "log" and empty text.
    const std::string level = a.size() > 0 ? a[0].AsString() : "log";
    const std::string text = a.size() > 1 ? a[1].AsString() : "";
    // The page's own diagnostics (its uncaught errors too): the host sees
    // them when it asks for debugging; they are no warning of its process.
    plat::Logf(plat::LogLevel::kDebug, "webview", "console.%s: %s", level.c_str(), text.c_str());
    return plat::Value();
  });
  std::weak_ptr<WebPage> weak = weak_from_this();
  engine_.DefineNative("postMessage", [this](const std::vector<plat::Value>& a) {
    // Expects [handler name, flag, payload]. With the flag true the string payload is delivered as
    // is; otherwise it is parsed as JSON, and bad JSON gives null. Answers false to the script on
    // malformed arguments, true once the message is queued.
    if (a.size() < 3 || !a[0].is_string() || !a[2].is_string()) return plat::Value(false);
    plat::Value body;
    if (a[1].AsBool()) {
      body = a[2];
    } else {
      body = plat::Value::ParseJson(a[2].str()).value_or(plat::Value());
    }
    // Delivered by a task of its own: the handler never runs inside the
    // page's script, and may evaluate script in the page.
    std::weak_ptr<WKWebView> view = web_view_;
    plat::RunLoop::Main().PostTask([view, name = a[0].str(), body = std::move(body)]() mutable {
      // Dropped quietly if the web view is gone by the time the task runs.
      if (auto v = view.lock()) v->DeliverScriptMessage(name, std::move(body));
    });
    return plat::Value(true);
  });
  engine_.DefineNative("setTimer", [this](const std::vector<plat::Value>& a) {
    if (a.size() < 3) return plat::Value();
    // Arguments are [id, ms, repeat], with the id chosen by the script.
    StartTimer(a[0].AsInt(), a[1].AsDouble(), a[2].AsBool());
    return plat::Value();
  });
  engine_.DefineNative("clearTimer", [this](const std::vector<plat::Value>& a) {
    if (a.empty()) return plat::Value();
    auto it = timers_.find(a[0].AsInt());
    if (it != timers_.end()) {
      // Invalidated before it is erased, so a pending fire does not happen.
      it->second->Invalidate();
      timers_.erase(it);
    }
    return plat::Value();
  });
  engine_.DefineNative("xhrSend", [this](const std::vector<plat::Value>& a) {
    if (a.size() < 6) return plat::Value();
    // Arguments are [id, method, url, headers, body, timeoutMs].
    StartRequest(a[0].AsInt(), a[1], a[2], a[3], a[4], a[5].AsDouble());
    return plat::Value();
  });
  engine_.DefineNative("xhrAbort", [this](const std::vector<plat::Value>& a) {
    if (a.empty()) return plat::Value();
    auto it = requests_.find(a[0].AsInt());
    if (it != requests_.end()) {
      auto task = it->second;
      // Erased before cancel, so the completion finds no entry for the id and does nothing; an
      // aborted request never reaches __wk.xhrDone.
      requests_.erase(it);
      task->cancel();
    }
    return plat::Value();
  });
  (void)weak;
}

void WebPage::StartTimer(int64_t id, double ms, bool repeat) {
  std::weak_ptr<WebPage> weak = weak_from_this();
  // Delays beyond what a browser keeps (2^31-1 ms) are clamped to it; NaN is 0.
  const double seconds = std::min(std::max(0.0, ms), 2147483647.0) / 1000.0;
  // A repeating timer of 0 ms would spin the loop; browsers clamp it too.
  const double interval = repeat ? std::max(seconds, 0.004) : 0.0;
  auto timer = plat::RunLoopTimer::Create(seconds, interval, [weak, id, repeat](plat::RunLoopTimer&) {
    auto page = weak.lock();
    if (!page) return;
    // A one-shot timer removes its entry before calling the page, so a clearTimer from the
    // callback finds nothing and the id can be reused.
    if (!repeat) page->timers_.erase(id);
    page->CallSurface("__wk.fireTimer", {id});
  });
  // An existing entry with the same id is replaced in the map.
  timers_[id] = timer;
  plat::RunLoop::Main().AddTimer(timer, plat::kRunLoopCommonModes);
}

void WebPage::StartRequest(int64_t id, const plat::Value& method, const plat::Value& url_text,
                           const plat::Value& headers, const plat::Value& body, double timeout_ms) {
  std::weak_ptr<WebPage> weak = weak_from_this();
  auto fail = [this, id](const std::string& message) {
    // Reported from a task, as a browser reports a failed request.
    std::weak_ptr<WebPage> w = weak_from_this();
    plat::RunLoop::Main().PostTask([w, id, message] {
      if (auto page = w.lock())
        page->CallSurface("__wk.xhrDone", {id, plat::Value::MakeObject({{"error", message}})});
    });
  };
  auto url = plat::URL::URLWithString(url_text.AsString());
  if (!url) {
    fail("bad URL");
    return;
  }
  plat::URLRequest request(*url);
  request.setHTTPMethod(method.AsString("GET"));
  if (headers.is_object()) {
    // Each header value is read as a string and set under its key.
    for (const auto& [k, v] : headers.object()) request.setValue(v.AsString(), k);
  }
  if (body.is_string() && !body.str().empty()) request.setHTTPBody(body.str());
  // Zero or a negative timeout keeps the request's default.
  if (timeout_ms > 0) request.setTimeoutInterval(std::min(timeout_ms, 2147483647.0) / 1000.0);
  request.setMaximumResponseBodyLength(kMaxPageResponseBytes);
  // Made on the first request and reused for the page's later ones; its completions are delivered
  // by posting to the main loop.
  if (!session_) {
    // A session of the platform's own loaders: the page's requests reach the
    // application's URL-session hooks no more than a browser's would.
    session_ = plat::net::MakePlatformSession(plat::URLSessionConfiguration::ephemeralSessionConfiguration(),
                                              [](std::function<void()> f) { plat::RunLoop::Main().PostTask(std::move(f)); });
  }
  const double started = plat::GetClock().Now();
  auto task = plat::net::StartPlatformDataTask(
      *session_, request, [weak, id, started](const std::optional<plat::Data>& data, const std::optional<plat::HTTPURLResponse>& response,
                                   const std::optional<plat::NetError>& error) {
        auto page = weak.lock();
        // A missing entry means the request was aborted or the page cleared it, so nothing is
        // reported.
        if (!page || page->requests_.erase(id) == 0) return;
        plat::Value r = plat::Value::MakeObject();
        if (error) {
          r.Set("error", error->description.empty() ? std::string("request failed") : error->description);
          r.Set("timedOut", error->code == plat::kURLErrorTimedOut);
        } else {
          r.Set("status", response ? response->statusCode() : 0);
          std::string lines;
          if (response) {
            // Headers are flattened into "Key: value\r\n" lines.
            for (const auto& [k, v] : response->allHeaderFields().fields()) lines += k + ": " + v + "\r\n";
          }
          r.Set("headers", lines);
          r.Set("body", data ? *data : std::string());
        }
        // Milliseconds from start to completion: 0.120 s of the clock gives 120.
        r.Set("responseStart", (plat::GetClock().Now() - started) * 1000.0);
        page->CallSurface("__wk.xhrDone", {id, r});
      });
  // Completions arrive by a posted main-loop task, so the entry exists before any completion can
  // look for it.
  requests_[id] = task;
}

}  // namespace tarvo::plat::webview
