// Helpers of the web view tests: a script message handler that records what
// pages post, and a wait on the main run loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/runloop/run_loop.h"
#include "Platform/runtime/runtime.h"
#include "Platform/webview/wk_web_view.h"

namespace webview_test {

class RecordingHandler : public plat::Object {
  PLAT_OBJECT(RecordingHandler)
  RecordingHandler() = default;
  struct Received {
    std::string name;
    plat::Value body;
    std::weak_ptr<plat::WKWebView> web_view;
  };
  std::vector<Received> received;
};

inline bool RunMainUntil(const std::function<bool()>& done, double seconds = 5.0) {
  return plat::RunLoop::Main().RunUntil(done, seconds);
}

inline bool LoadAndWait(const std::shared_ptr<plat::WKWebView>& view, const std::string& html,
                        const std::string& url = "https://app.example/index.html") {
  view->loadHTMLString(html, plat::URL::URLWithString(url));
  return RunMainUntil([&] { return !view->isLoading(); });
}

// Runs `script` and answers its value (null and a failure on error).
inline plat::Value Eval(const std::shared_ptr<plat::WKWebView>& view, const std::string& script,
                        std::optional<std::string>* error_out = nullptr) {
  plat::Value out;
  std::optional<std::string> error;
  view->evaluateJavaScript(script, [&](plat::Value v, std::optional<std::string> e) {
    out = std::move(v);
    error = std::move(e);
  });
  if (error_out) *error_out = error;
  return out;
}

}  // namespace webview_test
