// WebPage: one committed document of a WKWebView: its script engine, the
// natives the browser surface is built on, and the page's timers and
// requests. Made by the web view when a load commits, dropped when the next
// load commits or the web view goes; dropping it stops its timers and
// cancels its requests, and late callbacks find it gone and do nothing.
//
// Thread safety: main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/foundation/value.h"
#include "Platform/foundation/visibility.h"
#include "Platform/webview/script_engine.h"

// Public classes, declared with the visibility of their definitions: the
// first declaration that the compiler sees sets a class's visibility.
PLAT_VISIBLE_BEGIN
namespace tarvo::plat {
class WKWebView;
class RunLoopTimer;
class URLSession;
class URLSessionDataTask;
}  // namespace tarvo::plat
PLAT_VISIBLE_END

namespace tarvo::plat::webview {

// The parts of a document the page runs: its title and inline scripts.
struct ParsedDocument {
  std::string title;
  std::vector<std::string> scripts;
};
ParsedDocument ParseDocument(const std::string& html);

// The largest response body a page's request accepts.
inline constexpr int64_t kMaxPageResponseBytes = 8 << 20;

class WebPage : public std::enable_shared_from_this<WebPage> {
 public:
  WebPage(ScriptBudget budget, std::weak_ptr<WKWebView> web_view);
  ~WebPage();
  WebPage(const WebPage&) = delete;
  WebPage& operator=(const WebPage&) = delete;

  // Installs the natives and the browser surface and sets the document's
  // address; answers false when the engine could not start.
  bool Begin(const std::string& href, const std::string& referrer, const std::vector<std::string>& handler_names);
  // Runs a top-level script; an uncaught error is reported to the page's
  // error listeners when `report_errors`, and logged.
  ScriptResult RunScript(const std::string& source, const std::string& file_name, bool report_errors);
  // Calls a function of the browser surface (ready-state steps, callbacks).
  ScriptResult CallSurface(const char* path, const std::vector<plat::Value>& args);

  ScriptEngine& engine() { return engine_; }

 private:
  void InstallNatives();
  void StartTimer(int64_t id, double ms, bool repeat);
  void StartRequest(int64_t id, const plat::Value& method, const plat::Value& url, const plat::Value& headers,
                    const plat::Value& body, double timeout_ms);

  ScriptEngine engine_;
  const std::weak_ptr<WKWebView> web_view_;
  std::map<int64_t, std::shared_ptr<RunLoopTimer>> timers_;
  std::shared_ptr<URLSession> session_;
  std::map<int64_t, std::shared_ptr<URLSessionDataTask>> requests_;
};

}  // namespace tarvo::plat::webview
