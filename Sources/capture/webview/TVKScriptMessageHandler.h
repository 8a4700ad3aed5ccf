// TVKScriptMessageHandler answers the messages a page's agent posts to the
// handler "TVKBridge": configuration requests ("getConfig") and reports
// ("event", turned into agent events), and pushes configuration changes
// ("updateConfig"). One handler serves a user content controller, which
// several web views may share: a reply goes to the web view whose page
// posted the message, a push to every live web view of the controller.
//
// Page messages are outside input: the body must be a string of at most
// kTVKMaxScriptMessageBytes holding a JSON object nested at most
// kTVKMaxScriptMessageDepth deep; every level is
// type-checked ("InvalidArguments" on a structural error of an "event"),
// items that are not objects are skipped and scalars of a wrong type take
// their defaults.
//
// Thread safety: messages arrive on the main thread and are handled inside
// a synchronous dispatch on the agent's work queue; pushes may start on any
// thread and evaluate their replies on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/foundation/value.h"
#include "Platform/runtime/runtime.h"
#include "Platform/webview/wk_web_view.h"

class TVKOptions;
class TVKTelemetry;
class TVKModuleConfig;

inline constexpr size_t kTVKMaxScriptMessageBytes = 1u << 20;
// Deepest nesting of arrays and objects a page message may use.
inline constexpr int kTVKMaxScriptMessageDepth = 64;
inline constexpr const char kTVKBridgeHandlerName[] = "TVKBridge";

class TVKScriptMessageHandler : public plat::Object {
  PLAT_OBJECT(TVKScriptMessageHandler)
  static std::shared_ptr<TVKScriptMessageHandler> scriptMessageHandler(std::shared_ptr<TVKOptions> options,
                                                                       std::shared_ptr<TVKTelemetry> otel,
                                                                       const std::shared_ptr<plat::WKWebView>& webView);
  TVKScriptMessageHandler(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel,
                          std::weak_ptr<plat::WKWebView> webView);

  // "userContentController:didReceiveScriptMessage:" (main thread).
  void userContentController(const std::shared_ptr<plat::WKUserContentController>& controller,
                             const std::shared_ptr<plat::WKScriptMessage>& message);
  void handleGetConfig(const std::shared_ptr<plat::WKWebView>& webView, const std::string& callbackId);
  void handleEvent(const std::shared_ptr<plat::WKWebView>& webView, const std::string& callbackId,
                   const plat::Value& data);
  // Pushes "updateConfig" to each of `webViews`.
  void onModuleConfigChanged(const std::vector<std::shared_ptr<plat::WKWebView>>& webViews);

  // Builds the native message and evaluates it in `webView`.
  void callJavaScript(const std::shared_ptr<plat::WKWebView>& webView, const std::string& callbackId,
                      const plat::Value* data, const std::string& type, const plat::Value* error);
  static std::string escapeForScript(const std::string& text);
  // The script callJavaScript() evaluates: the page agent's entry called
  // with the native message's JSON text, escaped by escapeForScript().
  static std::string replyScript(const std::string& callbackId, const plat::Value* data, const std::string& type,
                                 const plat::Value* error);

  const std::shared_ptr<TVKOptions>& options() const { return options_; }
  std::shared_ptr<plat::WKWebView> webView() const { return web_view_.lock(); }

 private:
  const std::shared_ptr<TVKOptions> options_;
  const std::shared_ptr<TVKTelemetry> otel_;
  const std::weak_ptr<plat::WKWebView> web_view_;
};
