/*
 * Implements WKUserContentController and WKWebView. Each public method sends its selector, and the
 * class definitions map those selectors to the BuiltIn methods that do the work. The controller
 * keeps user scripts and named message handlers under mu_ and hands out copies. Every load bumps
 * generation_ and commits through CommitDocument on the main loop, which drops a commit that is no
 * longer current. A commit replaces page_ with a new WebPage and runs the prelude, document-start
 * user scripts, inline scripts, the interactive step, document-end user scripts and the complete
 * step, in that order. Messages the page posts come back through DeliverScriptMessage to the
 * handler registered under their name.
 */
#include "Platform/webview/wk_web_view.h"

#include <algorithm>
#include <utility>

#include "Platform/foundation/log_sink.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/net/platform_session.h"
#include "Platform/net/url_session.h"
#include "Platform/net/url_session_configuration.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/system/file.h"
#include "Platform/webview/web_page.h"

namespace plat {

// The selector sent to a message handler, with the controller and the WKScriptMessage as its
// arguments.
const char* const kWKDidReceiveScriptMessageSelector = "userContentController:didReceiveScriptMessage:";

// These classes register no selectors of their own.
PLAT_DEFINE_CLASS(WKUserScript, Object) {}
PLAT_DEFINE_CLASS(WKScriptMessage, Object) {}
PLAT_DEFINE_CLASS(WKNavigation, Object) {}
PLAT_DEFINE_CLASS(WKWebViewConfiguration, Object) {}

// ---- WKUserContentController ----

void WKUserContentController::addUserScript(std::shared_ptr<WKUserScript> script) {
  // Dispatches by selector; the WKUserContentController class definition below maps it to
  // BuiltInAddUserScript.
  Send<void>(this, "addUserScript:", std::move(script));
}
void WKUserContentController::removeAllUserScripts() { Send<void>(this, "removeAllUserScripts"); }
void WKUserContentController::addScriptMessageHandler(std::shared_ptr<Object> handler, std::string name) {
  Send<void>(this, "addScriptMessageHandler:name:", std::move(handler), std::move(name));
}
void WKUserContentController::removeScriptMessageHandlerForName(std::string name) {
  Send<void>(this, "removeScriptMessageHandlerForName:", std::move(name));
}

// Answers a copy taken under the lock, so the caller iterates without holding mu_.
std::vector<std::shared_ptr<WKUserScript>> WKUserContentController::userScripts() const {
  MutexLock lock(mu_);
  return scripts_;
}

std::shared_ptr<Object> WKUserContentController::scriptMessageHandlerForName(const std::string& name) const {
  MutexLock lock(mu_);
  // handlers_ is a list of (name, handler) pairs in registration order; names are unique because
  // BuiltInAddScriptMessageHandler refuses duplicates.
  for (const auto& [n, h] : handlers_)
    if (n == name) return h;
  return nullptr;
}

std::vector<std::string> WKUserContentController::scriptMessageHandlerNames() const {
  MutexLock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [n, h] : handlers_) names.push_back(n);
  return names;
}

void WKUserContentController::BuiltInAddUserScript(std::shared_ptr<WKUserScript> script) {
  // A null script is ignored.
  if (!script) return;
  MutexLock lock(mu_);
  scripts_.push_back(std::move(script));
}

void WKUserContentController::BuiltInRemoveAllUserScripts() {
  // gone is declared before the lock, so it is destroyed after the lock is released; the scripts'
  // destructors run outside mu_.
  std::vector<std::shared_ptr<WKUserScript>> gone;
  MutexLock lock(mu_);
  gone.swap(scripts_);
}

void WKUserContentController::BuiltInAddScriptMessageHandler(std::shared_ptr<Object> handler, std::string name) {
  // A null handler or an empty name is refused with an error log.
  if (!handler || name.empty()) {
    plat::Log(plat::LogLevel::kError, "webview", "addScriptMessageHandler: a handler and a name are required");
    return;
  }
  MutexLock lock(mu_);
  for (const auto& [n, h] : handlers_) {
    // A second handler under an existing name is refused and the first is kept; it must be removed
    // before it can be replaced.
    if (n == name) {
      plat::Logf(plat::LogLevel::kError, "webview", "a script message handler named '%s' already exists",
                      name.c_str());
      return;
    }
  }
  handlers_.emplace_back(std::move(name), std::move(handler));
}

void WKUserContentController::BuiltInRemoveScriptMessageHandler(const std::string& name) {
  std::shared_ptr<Object> gone;  // released outside the lock
  MutexLock lock(mu_);
  auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& e) { return e.first == name; });
  // An unknown name does nothing.
  if (it == handlers_.end()) return;
  gone = std::move(it->second);
  handlers_.erase(it);
}

PLAT_DEFINE_CLASS(WKUserContentController, Object) {
  builder.Method("addUserScript:", [](WKUserContentController* self, std::shared_ptr<WKUserScript> s) {
    self->BuiltInAddUserScript(std::move(s));
  });
  builder.Method("removeAllUserScripts", [](WKUserContentController* self) { self->BuiltInRemoveAllUserScripts(); });
  builder.Method("addScriptMessageHandler:name:",
                 [](WKUserContentController* self, std::shared_ptr<Object> h, std::string name) {
                   self->BuiltInAddScriptMessageHandler(std::move(h), std::move(name));
                 });
  builder.Method("removeScriptMessageHandlerForName:", [](WKUserContentController* self, std::string name) {
    self->BuiltInRemoveScriptMessageHandler(name);
  });
}

// ---- WKWebView ----

WKWebView::WKWebView(std::shared_ptr<WKWebViewConfiguration> configuration, Class* cls)
    : Object(cls),
      configuration_(configuration ? std::move(configuration) : std::make_shared<WKWebViewConfiguration>()) {}

// Sends dealloc, so BuiltInDealloc drops the page and invalidates pending commits.
WKWebView::~WKWebView() { Send<void>(this, "dealloc"); }

std::shared_ptr<WKNavigation> WKWebView::loadRequest(URLRequest request) {
  return Send<std::shared_ptr<WKNavigation>>(this, "loadRequest:", std::move(request));
}
std::shared_ptr<WKNavigation> WKWebView::loadHTMLString(std::string html, std::optional<URL> base_url) {
  return Send<std::shared_ptr<WKNavigation>>(this, "loadHTMLString:baseURL:", std::move(html), std::move(base_url));
}
std::shared_ptr<WKNavigation> WKWebView::loadFileURL(URL url, URL read_access_url) {
  return Send<std::shared_ptr<WKNavigation>>(this, "loadFileURL:allowingReadAccessToURL:", std::move(url),
                                             std::move(read_access_url));
}
std::shared_ptr<WKNavigation> WKWebView::loadData(std::string data, std::string mime_type, std::string encoding,
                                                  std::optional<URL> base_url) {
  return Send<std::shared_ptr<WKNavigation>>(this, "loadData:MIMEType:characterEncodingName:baseURL:",
                                             std::move(data), std::move(mime_type), std::move(encoding),
                                             std::move(base_url));
}
std::shared_ptr<WKNavigation> WKWebView::reload() { return Send<std::shared_ptr<WKNavigation>>(this, "reload"); }
void WKWebView::evaluateJavaScript(std::string script, WKEvaluateCompletion completion) {
  Send<void>(this, "evaluateJavaScript:completionHandler:", std::move(script), std::move(completion));
}

// False before any page has committed; true once the current page's engine has died from a fatal
// error.
bool WKWebView::webContentTerminated() const { return page_ && !page_->engine().alive(); }

std::shared_ptr<WKNavigation> WKWebView::BuiltInLoadDocument(std::string html, std::optional<URL> url) {
  // Kept for reload, and the request is cleared so reload replays this document instead of an
  // older request.
  last_html_ = html;
  last_request_.reset();
  const uint64_t generation = ++generation_;
  loading_ = true;
  std::weak_ptr<WKWebView> weak = std::static_pointer_cast<WKWebView>(shared_from_this());
  // Committed from a task, so the load call returns before any page script runs. A view gone by
  // then commits nothing, and a later load's generation makes CommitDocument drop this one.
  RunLoop::Main().PostTask([weak, generation, html = std::move(html), url = std::move(url)]() mutable {
    if (auto self = weak.lock()) self->CommitDocument(generation, std::move(html), std::move(url));
  });
  // A new WKNavigation, not tied to the load's progress.
  return std::make_shared<WKNavigation>();
}

std::shared_ptr<WKNavigation> WKWebView::BuiltInLoadRequest(const URLRequest& request) {
  const uint64_t generation = ++generation_;
  last_request_ = request;
  last_html_.reset();
  loading_ = true;
  std::weak_ptr<WKWebView> weak = std::static_pointer_cast<WKWebView>(shared_from_this());
  // One session per document fetch, of the platform's own loaders (the
  // application's URL-session hooks do not see web content); its completion
  // runs on the main loop.
  auto session = net::MakePlatformSession(URLSessionConfiguration::ephemeralSessionConfiguration(),
                                          [](std::function<void()> f) { RunLoop::Main().PostTask(std::move(f)); });
  URLRequest fetch = request;
  fetch.setMaximumResponseBodyLength(webview::kMaxPageResponseBytes);
  const URL url = request.URL();
  URLSession& loader = *session;
  net::StartPlatformDataTask(
      loader, fetch, [weak, generation, url, session](const std::optional<Data>& data,
                                               const std::optional<HTTPURLResponse>& response,
                                               const std::optional<NetError>& error) mutable {
        // The session is kept by its own completion; let it go from a
        // task of its own, outside its transfer's delivery.
        RunLoop::Main().PostTask([s = std::move(session)] {});
        // The view may be gone by the time the fetch completes; then nothing happens.
        auto self = weak.lock();
        if (!self) return;
        if (error) {
          Logf(LogLevel::kWarn, "webview", "load of %s failed: %s", url.absoluteString().c_str(),
                    error->description.c_str());
          // Only the current load clears loading_, so a failed superseded load leaves a newer
          // load's state alone. The page already shown stays.
          if (self->generation_ == generation) self->loading_ = false;
          return;
        }
        (void)response;
        // Any response is committed as the document whatever its status; with no data, an empty
        // document is committed at the request URL.
        self->CommitDocument(generation, data.value_or(std::string()), url);
      });
  return std::make_shared<WKNavigation>();
}

std::shared_ptr<WKNavigation> WKWebView::BuiltInLoadFileURL(const URL& url) {
  std::string html;
  // Read synchronously, up to kMaxPageResponseBytes, then committed as an HTML string with the
  // file URL as its address.
  file::FileStatus status = file::ReadFile(url.path(), static_cast<size_t>(webview::kMaxPageResponseBytes), &html);
  if (!status.ok()) {
    Logf(LogLevel::kWarn, "webview", "%s", status.message().c_str());
    // No load starts on a read failure: generation_ and the page stay as they were.
    return nullptr;
  }
  return BuiltInLoadDocument(std::move(html), url);
}

std::shared_ptr<WKNavigation> WKWebView::BuiltInReload() {
  // A request reload fetches again; an HTML reload commits under url_, the address the last commit
  // set. With neither, it answers nullptr.
  if (last_request_) return BuiltInLoadRequest(URLRequest(*last_request_));
  if (last_html_) return BuiltInLoadDocument(*last_html_, url_);
  return nullptr;
}

void WKWebView::CommitDocument(uint64_t generation, std::string html, std::optional<URL> url) {
  if (generation != generation_) return;  // a later load replaced this one
  // The previous document's address becomes the referrer; it is empty for the first document or
  // one without a URL.
  const std::string referrer = url_ ? url_->absoluteString() : std::string();
  url_ = std::move(url);
  const std::string href = url_ ? url_->absoluteString() : std::string("about:blank");
  auto controller = configuration_->userContentController();
  // Drops the view's reference to the old page before the new one is made, so if nothing else
  // holds it, its timers and requests stop before the new engine starts.
  page_.reset();
  auto page = std::make_shared<webview::WebPage>(budget_, std::static_pointer_cast<WKWebView>(shared_from_this()));
  page_ = page;
  loading_ = false;
  // If Begin fails, the new page stays as page_ but nothing of the document runs, and title_ keeps
  // its previous value.
  if (!page->Begin(href, referrer, controller->scriptMessageHandlerNames())) return;
  webview::ParsedDocument doc = webview::ParseDocument(html);
  title_ = doc.title;
  page->CallSurface("__wk.setTitle", {doc.title});
  const auto scripts = controller->userScripts();
  // Numbered over all user scripts in both passes. With [start A, end B], A is user-script:1 and B
  // is user-script:2.
  int n = 0;
  for (const auto& s : scripts) {
    ++n;
    if (s->injectionTime() == WKUserScriptInjectionTime::kAtDocumentStart)
      page->RunScript(s->source(), "user-script:" + std::to_string(n), false);
  }
  n = 0;
  // Inline scripts are named by page address and position, such as about:blank#script1. Their
  // uncaught errors reach the page's listeners; user scripts' errors do not.
  for (const auto& source : doc.scripts) page->RunScript(source, href + "#script" + std::to_string(++n), true);
  page->CallSurface("__wk.interactive", {});
  n = 0;
  for (const auto& s : scripts) {
    ++n;
    if (s->injectionTime() == WKUserScriptInjectionTime::kAtDocumentEnd)
      page->RunScript(s->source(), "user-script:" + std::to_string(n), false);
  }
  page->CallSurface("__wk.complete", {});
}

void WKWebView::BuiltInEvaluateJavaScript(const std::string& script, const WKEvaluateCompletion& completion) {
  // Off the main thread the call is reposted to the main loop, so the completion then runs there.
  // If the view is gone by then, the completion gets an error instead.
  if (!IsMainThread()) {
    std::weak_ptr<WKWebView> weak = std::static_pointer_cast<WKWebView>(shared_from_this());
    RunLoop::Main().PostTask([weak, script, completion] {
      if (auto self = weak.lock()) {
        self->BuiltInEvaluateJavaScript(script, completion);
      } else if (completion) {
        completion(Value(), std::string("the web view is gone"));
      }
    });
    return;
  }
  if (!page_ || !page_->engine().alive()) {
    if (completion) completion(Value(), std::string("no page is loaded"));
    return;
  }
  // Runs under the page's default time budget; a script past it answers "RangeError: execution
  // timeout".
  webview::ScriptResult r = page_->engine().Evaluate(script, "evaluateJavaScript");
  if (!completion) return;
  if (r.ok) {
    completion(std::move(r.value), std::nullopt);
  } else {
    completion(Value(), r.ErrorText());
  }
}

void WKWebView::BuiltInDealloc() {
  // The generation bump makes any queued commit for this view drop out in CommitDocument.
  ++generation_;
  page_.reset();
}

void WKWebView::DeliverScriptMessage(const std::string& name, Value body) {
  auto controller = configuration_->userContentController();
  // Looked up at delivery, not when the message was posted, so a handler removed in between drops
  // the message with a debug log.
  auto handler = controller->scriptMessageHandlerForName(name);
  if (!handler) {
    Logf(LogLevel::kDebug, "webview", "no script message handler named '%s'", name.c_str());
    return;
  }
  auto message = std::make_shared<WKScriptMessage>(name, std::move(body),
                                                   std::static_pointer_cast<WKWebView>(shared_from_this()));
  Send<void>(handler.get(), kWKDidReceiveScriptMessageSelector, controller, message);
}

// Maps each selector the public methods send to its BuiltIn implementation.
PLAT_DEFINE_CLASS(WKWebView, Object) {
  builder.Method("loadRequest:", [](WKWebView* self, URLRequest request) { return self->BuiltInLoadRequest(request); });
  builder.Method("loadHTMLString:baseURL:", [](WKWebView* self, std::string html, std::optional<URL> base) {
    return self->BuiltInLoadDocument(std::move(html), std::move(base));
  });
  builder.Method("loadFileURL:allowingReadAccessToURL:",
                 [](WKWebView* self, URL url, URL) { return self->BuiltInLoadFileURL(url); });
  builder.Method("loadData:MIMEType:characterEncodingName:baseURL:",
                 [](WKWebView* self, std::string data, std::string, std::string, std::optional<URL> base) {
                   return self->BuiltInLoadDocument(std::move(data), std::move(base));
                 });
  builder.Method("reload", [](WKWebView* self) { return self->BuiltInReload(); });
  builder.Method("evaluateJavaScript:completionHandler:",
                 [](WKWebView* self, std::string script, WKEvaluateCompletion completion) {
                   self->BuiltInEvaluateJavaScript(script, completion);
                 });
  builder.Method("dealloc", [](WKWebView* self) { self->BuiltInDealloc(); });
}

}  // namespace plat
