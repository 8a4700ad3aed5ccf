// The platform's web view: pages run in a real JavaScript engine (ES5,
// Duktape) with a small browser surface (window,
// document, location and history, console, timers on the main run loop,
// XMLHttpRequest on the platform URL layer, performance timing).
//
// Classes of the object runtime (hookable methods are thin sends):
// - WKWebView: "loadRequest:", "loadHTMLString:baseURL:",
//   "loadFileURL:allowingReadAccessToURL:",
//   "loadData:MIMEType:characterEncodingName:baseURL:", "reload",
//   "evaluateJavaScript:completionHandler:" and "dealloc" (sent by the
//   destructor: an implementation must not keep or share `self`).
// - WKUserContentController: "addUserScript:", "removeAllUserScripts",
//   "addScriptMessageHandler:name:", "removeScriptMessageHandlerForName:".
// - A script message handler is any object answering
//   "userContentController:didReceiveScriptMessage:"
//   void(std::shared_ptr<WKUserContentController>, std::shared_ptr<WKScriptMessage>).
//
// A load starts at once and is committed by a task of the main run loop:
// the page's engine starts, the controller's document-start user scripts
// run (main frame: the only frame), then the document's inline <script>
// elements in order, then DOMContentLoaded and load. Pages post with
// window.webkit.messageHandlers.<name>.postMessage(body); each message is
// delivered to the controller's handler by its own main-run-loop task,
// never from inside the page's script. A string body stays a string; any
// other body arrives as the JSON value it serialises to.
//
// Every evaluation (user scripts, page scripts, timer and request
// callbacks, evaluateJavaScript) runs under the view's ScriptBudget: a page
// in an endless loop is stopped and the main thread goes on.
//
// Thread safety: web views and their pages are main-thread objects (loads,
// evaluation, delivery). A user content controller may be read and changed
// from any thread (its lists are guarded).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/value.h"
#include "Platform/foundation/visibility.h"
#include "Platform/net/url.h"
#include "Platform/net/url_request.h"
#include "Platform/runtime/runtime.h"
#include "Platform/webview/script_budget.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

class WKWebView;
namespace webview {
class WebPage;
}

enum class WKUserScriptInjectionTime { kAtDocumentStart = 0, kAtDocumentEnd = 1 };

class WKUserScript : public Object {
  PLAT_OBJECT(WKUserScript)
  WKUserScript(std::string source, WKUserScriptInjectionTime injection_time, bool for_main_frame_only,
               Class* cls = nullptr)
      : Object(cls), source_(std::move(source)), injection_time_(injection_time),
        for_main_frame_only_(for_main_frame_only) {}
  const std::string& source() const { return source_; }
  WKUserScriptInjectionTime injectionTime() const { return injection_time_; }
  bool isForMainFrameOnly() const { return for_main_frame_only_; }

 private:
  const std::string source_;
  const WKUserScriptInjectionTime injection_time_;
  const bool for_main_frame_only_;
};

class WKScriptMessage : public Object {
  PLAT_OBJECT(WKScriptMessage)
  WKScriptMessage(std::string name, plat::Value body, std::weak_ptr<WKWebView> web_view)
      : name_(std::move(name)), body_(std::move(body)), web_view_(std::move(web_view)) {}
  const std::string& name() const { return name_; }
  const plat::Value& body() const { return body_; }
  // The web view whose page posted the message; null once it is gone.
  std::shared_ptr<WKWebView> webView() const { return web_view_.lock(); }

 private:
  const std::string name_;
  const plat::Value body_;
  const std::weak_ptr<WKWebView> web_view_;
};

// The selector a script message handler answers.
extern const char* const kWKDidReceiveScriptMessageSelector;

class WKUserContentController : public Object {
  PLAT_OBJECT(WKUserContentController)
  explicit WKUserContentController(Class* cls = nullptr) : Object(cls) {}

  void addUserScript(std::shared_ptr<WKUserScript> script);  // "addUserScript:"
  void removeAllUserScripts();                                // "removeAllUserScripts"
  // "addScriptMessageHandler:name:": the handler is kept alive until
  // removed. A name already taken is refused with a log line.
  void addScriptMessageHandler(std::shared_ptr<Object> handler, std::string name);
  void removeScriptMessageHandlerForName(std::string name);  // "removeScriptMessageHandlerForName:"

  std::vector<std::shared_ptr<WKUserScript>> userScripts() const;
  std::shared_ptr<Object> scriptMessageHandlerForName(const std::string& name) const;
  std::vector<std::string> scriptMessageHandlerNames() const;

  // The built-in behaviour (what the runtime methods run by default).
  void BuiltInAddUserScript(std::shared_ptr<WKUserScript> script);
  void BuiltInRemoveAllUserScripts();
  void BuiltInAddScriptMessageHandler(std::shared_ptr<Object> handler, std::string name);
  void BuiltInRemoveScriptMessageHandler(const std::string& name);

 private:
  mutable Mutex mu_;
  std::vector<std::shared_ptr<WKUserScript>> scripts_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<Object>>> handlers_ GUARDED_BY(mu_);
};

class WKWebViewConfiguration : public Object {
  PLAT_OBJECT(WKWebViewConfiguration)
  explicit WKWebViewConfiguration(Class* cls = nullptr)
      : Object(cls), controller_(std::make_shared<WKUserContentController>()) {}
  std::shared_ptr<WKUserContentController> userContentController() const { return controller_; }
  void setUserContentController(std::shared_ptr<WKUserContentController> controller) {
    controller_ = std::move(controller);
  }

 private:
  std::shared_ptr<WKUserContentController> controller_;
};

class WKNavigation : public Object {
  PLAT_OBJECT(WKNavigation)
  WKNavigation() = default;
};

// result (null when the script's value cannot be represented), error text
// (absent on success).
using WKEvaluateCompletion = std::function<void(plat::Value result, std::optional<std::string> error)>;

class WKWebView : public Object {
  PLAT_OBJECT(WKWebView)
  // The configuration is shared, not copied: web views made with one
  // configuration share its user content controller.
  explicit WKWebView(std::shared_ptr<WKWebViewConfiguration> configuration, Class* cls = nullptr);
  ~WKWebView() override;

  std::shared_ptr<WKWebViewConfiguration> configuration() const { return configuration_; }

  std::shared_ptr<WKNavigation> loadRequest(URLRequest request);
  std::shared_ptr<WKNavigation> loadHTMLString(std::string html, std::optional<URL> base_url);
  std::shared_ptr<WKNavigation> loadFileURL(URL url, URL read_access_url);
  std::shared_ptr<WKNavigation> loadData(std::string data, std::string mime_type, std::string encoding,
                                         std::optional<URL> base_url);
  std::shared_ptr<WKNavigation> reload();
  // Runs `script` in the current page on the main thread; the completion
  // runs when it has finished (at once when called on the main thread).
  void evaluateJavaScript(std::string script, WKEvaluateCompletion completion);

  // Whether a load has started and not yet been committed.
  bool isLoading() const { return loading_; }
  std::optional<URL> url() const { return url_; }
  const std::string& title() const { return title_; }
  // Answers true when the page's engine stopped for good (a fatal error).
  bool webContentTerminated() const;

  void setScriptBudget(webview::ScriptBudget budget) { budget_ = budget; }
  const webview::ScriptBudget& scriptBudget() const { return budget_; }

  // The built-in behaviour of the runtime methods.
  std::shared_ptr<WKNavigation> BuiltInLoadDocument(std::string html, std::optional<URL> url);
  std::shared_ptr<WKNavigation> BuiltInLoadRequest(const URLRequest& request);
  std::shared_ptr<WKNavigation> BuiltInLoadFileURL(const URL& url);
  std::shared_ptr<WKNavigation> BuiltInReload();
  void BuiltInEvaluateJavaScript(const std::string& script, const WKEvaluateCompletion& completion);
  void BuiltInDealloc();

  // Page side: delivers a message the page posted (main thread).
  void DeliverScriptMessage(const std::string& name, plat::Value body);
  // Page side: the document of load `generation` arrived.
  void CommitDocument(uint64_t generation, std::string html, std::optional<URL> url);

 private:
  std::shared_ptr<WKWebViewConfiguration> configuration_;
  webview::ScriptBudget budget_;
  std::shared_ptr<webview::WebPage> page_;
  uint64_t generation_ = 0;
  bool loading_ = false;
  std::optional<URL> url_;
  std::string title_;
  // What reload() loads again.
  std::optional<URLRequest> last_request_;
  std::optional<std::string> last_html_;
};

}  // namespace tarvo::plat
PLAT_VISIBLE_END
