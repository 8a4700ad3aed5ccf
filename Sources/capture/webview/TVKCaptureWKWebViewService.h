// The web-view bridge: hooks the load methods and "dealloc" of WKWebView,
// adds to each web view's user content controller (once) the user script
// that defines window.__webview_rum and runs the page agent, and the script
// message handler "TVKBridge". Registered under the collector type "h5".
//
// A controller shared by several web views keeps its handler while any of
// them lives; the handler goes when the last one is deallocated, and a later
// load on that controller registers it again.
//
// Thread safety: hooks run on the main thread; the pipeline's table is
// guarded, so configuration pushes may start on any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "Platform/webview/wk_web_view.h"
#include "capture/base/TVKCaptureBase.h"
#include "capture/base/TVKCapturePipelineBase.h"
#include "core/event/TVKEventKeys.h"  // TVK_WKWEBVIEW_MESSAGE_HANDLER_KEY
#include "core/utils/TVKTypes.h"

class TVKRemoteConfig;


class TVKUserScript : public plat::WKUserScript {
 public:
  // A user script for `config` (null: the default page configuration), or
  // null when the page agent cannot be read.
  static std::shared_ptr<TVKUserScript> userScript(const std::shared_ptr<const TVKRemoteConfig>& config);
  // The page agent text, read once per process; nullopt when missing.
  static const TVKOptionalString& readScriptFromFile();
  // "window.__webview_rum=<config>;<agent>".
  static std::string sourceFor(const std::shared_ptr<const TVKRemoteConfig>& config, const std::string& agent);
  explicit TVKUserScript(std::string source);
};

class TVKCaptureWKWebViewPipeline : public TVKCapturePipelineBase {
 public:
  using TVKCapturePipelineBase::TVKCapturePipelineBase;

  void onLoad(const char* method, plat::Object* webView, const std::function<void()>& invokeOrigin, bool addScript);
  void addUserScript(plat::WKWebView* webView);
  void onDealloc(plat::Object* webView, const std::function<void()>& invokeOrigin);
  void onModuleConfigChanged(const std::shared_ptr<const TVKModuleConfig>& module) override;

  size_t controllerCount() const;

 private:
  struct Entry {
    std::weak_ptr<plat::WKUserContentController> controller;
    std::vector<std::pair<const void*, std::weak_ptr<plat::WKWebView>>> webViews;
  };
  mutable plat::Mutex mu_;
  // userContentControllers: bridged controllers and the web views using them.
  std::map<const void*, Entry> controllers_ GUARDED_BY(mu_);
};

class TVKCaptureWKWebViewService : public TVKCaptureBase {
 public:
  static std::shared_ptr<TVKCaptureBase> captureService(std::shared_ptr<TVKOptions> options,
                                                        std::shared_ptr<TVKTelemetry> otel);
  TVKCaptureWKWebViewService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);

  std::string captureName() const override { return "wkwebview"; }
  TVKOptionalString captureType() const override { return "h5"; }
  void onInstall(const std::shared_ptr<const TVKModuleConfig>& module) override;

  std::shared_ptr<TVKCaptureWKWebViewPipeline> captureHandler() const;
};
