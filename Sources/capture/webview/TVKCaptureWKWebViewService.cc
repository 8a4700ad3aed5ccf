/*
 * Injects a page agent into WKWebView pages and bridges its messages back to native code.
 * TVKUserScript builds the injected source from a bundled script plus the remote configuration's
 * web config. The service's onInstall publishes its pipeline process-wide and hooks the WKWebView
 * load methods and dealloc. Loads route through the pipeline, which adds the script and message
 * handler to each user content controller once and tracks which live web views share that
 * controller. Dealloc drops a view from that table and unregisters the handler with the last view,
 * while configuration changes are pushed to every tracked live view.
 */
#include "capture/webview/TVKCaptureWKWebViewService.h"

#include <algorithm>

#include "Platform/foundation/no_destructor.h"
#include "Platform/system/resources.h"
#include "capture/webview/TVKScriptMessageHandler.h"
#include "capture/webview/TVKWebConfig.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKSwizzle.h"

// ---- TVKUserScript ----

TVKUserScript::TVKUserScript(std::string source)
    : plat::WKUserScript(std::move(source), plat::WKUserScriptInjectionTime::kAtDocumentStart, true) {}

// The function-local static is initialised once, so the bundle is read once per process; a missing
// resource is cached as nullopt too, logged once and never retried.
const TVKOptionalString& TVKUserScript::readScriptFromFile() {
  static const TVKOptionalString text = [] {
    TVKOptionalString t = plat::BundleResource("tvk_rum", "js");
    if (!t) {
      TVKLogger::debug("[CaptureWKWebView] [UserScript] readScriptFromFile]. error reading js file. file path: %s, error: %s",
                       "tvk_rum.js", "no such resource");
    }
    return t;
  }();
  return text;
}

// Falls back to the default config text when `config` is null or its web config is not a non-empty
// object. If the conversion's JSON is {"a":1} and the agent is X, the result is
// window.__webview_rum={"a":1};X, so the config global is set before the agent code runs.
std::string TVKUserScript::sourceFor(const std::shared_ptr<const TVKRemoteConfig>& config, const std::string& agent) {
  std::string config_text;
  if (config) {
    plat::Value web = TVKToWebConfig(config.get());
    if (web.is_object() && !web.empty()) {
      config_text = web.ToJson();
    } else {
      TVKLogger::warn("[CaptureWKWebView] [UserScript] <init> toWebConfig returned empty or nil");
    }
  }
  if (config_text.empty()) {
    TVKLogger::warn("[CaptureWKWebView] [UserScript] <init> default config");
    config_text = TVKDefaultWebConfigText();
  }
  return "window.__webview_rum=" + config_text + ";" + agent;
}

// Null only when the agent text is missing; a missing config still yields a script with the
// default config.
std::shared_ptr<TVKUserScript> TVKUserScript::userScript(const std::shared_ptr<const TVKRemoteConfig>& config) {
  const auto& agent = readScriptFromFile();
  if (!agent) return nullptr;
  return std::make_shared<TVKUserScript>(sourceFor(config, *agent));
}

// ---- pipeline ----

void TVKCaptureWKWebViewPipeline::onLoad(const char* method, plat::Object* webView,
                                         const std::function<void()>& invokeOrigin, bool addScript) {
  // In both branches the original load is called exactly once. When enabled, the script is added
  // before it, so it is in place before the load the original starts.
  TVKLogger::verbose("[CaptureWKWebView] [CaptureHandler] <%s>.<%p> start", method, static_cast<void*>(webView));
  if (enabled()) {
    if (addScript) addUserScript(static_cast<plat::WKWebView*>(webView));
    invokeOrigin();
    TVKLogger::verbose("[CaptureWKWebView] [CaptureHandler] <%s>.<%p> end", method, static_cast<void*>(webView));
  } else {
    TVKLogger::verbose("[CaptureWKWebView] [CaptureHandler] <%s>.<%p> disabled", method, static_cast<void*>(webView));
    invokeOrigin();
  }
}

// The user content controller's associated handler marks whether it is already bridged, so the
// script is never added twice to a controller shared by several web views.
void TVKCaptureWKWebViewPipeline::addUserScript(plat::WKWebView* webView) {
  TVKLogger::verbose("[CaptureWKWebView] [CaptureHandler] <addUserScript>.<%p> start", static_cast<void*>(webView));
  auto controller = webView->configuration()->userContentController();
  // The owning shared pointer is needed because the handler holds the view weakly.
  auto view = std::static_pointer_cast<plat::WKWebView>(webView->weak_from_this().lock());
  if (!view) return;  // not held by a shared pointer: nothing to bridge
  auto existing = controller->GetAssociatedObject<TVKScriptMessageHandler>(TVK_WKWEBVIEW_MESSAGE_HANDLER_KEY);
  // Records the controller and this view under the lock, skipping a view already listed by raw
  // pointer (repeated loads), and returns how many controllers are tracked.
  auto remember = [&] {
    plat::MutexLock lock(mu_);
    Entry& e = controllers_[controller.get()];
    e.controller = controller;
    bool known = std::any_of(e.webViews.begin(), e.webViews.end(), [&](const auto& p) { return p.first == webView; });
    if (!known) e.webViews.emplace_back(webView, view);
    return controllers_.size();
  };
  if (existing) {
    // Bridged before; a controller whose last web view went lost only its
    // handler registration (its user script stays), so register it again.
    if (!controller->scriptMessageHandlerForName(kTVKBridgeHandlerName))
      controller->addScriptMessageHandler(existing, kTVKBridgeHandlerName);
    remember();
    TVKLogger::verbose("[CaptureWKWebView] [CaptureHandler] <addUserScript>.<%p> user script already exists",
                       static_cast<void*>(webView));
    return;
  }
  // A null config here makes the script carry the default page configuration.
  auto script = TVKUserScript::userScript(options() ? options()->remoteConfig() : nullptr);
  if (!script) {
    TVKLogger::warn("[CaptureWKWebView] [CaptureHandler] <addUserScript>.<%p> failed to create user script",
                    static_cast<void*>(webView));
    return;
  }
  // The handler is retained as an associated object of the controller, keeping it alive and
  // marking the controller as bridged for later loads.
  auto handler = TVKScriptMessageHandler::scriptMessageHandler(options(), otel(), view);
  controller->addUserScript(script);
  controller->addScriptMessageHandler(handler, kTVKBridgeHandlerName);
  (void)controller->SetAssociatedObject(TVK_WKWEBVIEW_MESSAGE_HANDLER_KEY, handler, plat::AssociationPolicy::kRetain);
  const size_t count = remember();
  TVKLogger::verbose("[CaptureWKWebView] [CaptureHandler] <addUserScript>.<%p> handlers count: %d",
                     static_cast<void*>(webView), static_cast<int>(count));
}

// Reads the configuration before the original dealloc, which runs last. The view is removed by raw
// pointer, since its weak pointer is likely already expired; other views whose weak pointers
// expired are pruned too. Example: views A and B share a controller; A's dealloc leaves [B] and
// the handler stays, then B's empties the list, erases the entry and unregisters the handler
// outside the lock.
void TVKCaptureWKWebViewPipeline::onDealloc(plat::Object* object, const std::function<void()>& invokeOrigin) {
  auto* webView = static_cast<plat::WKWebView*>(object);
  TVKLogger::verbose("[CaptureWKWebView] [CaptureHandler] <onDealloc>.<%p> start", static_cast<void*>(webView));
  auto controller = webView->configuration()->userContentController();
  bool last = false;
  size_t count = 0;
  {
    plat::MutexLock lock(mu_);
    auto it = controllers_.find(controller.get());
    if (it != controllers_.end()) {
      auto& views = it->second.webViews;
      views.erase(std::remove_if(views.begin(), views.end(),
                                 [&](const auto& p) { return p.first == webView || p.second.expired(); }),
                  views.end());
      if (views.empty()) {
        controllers_.erase(it);
        last = true;
      }
    }
    count = controllers_.size();
  }
  // The handler stays while another web view still shows pages of this controller.
  if (last) controller->removeScriptMessageHandlerForName(kTVKBridgeHandlerName);
  TVKLogger::verbose("[CaptureWKWebView] [CaptureHandler] <onDealloc>.<%p> controllers count: %d",
                     static_cast<void*>(webView), static_cast<int>(count));
  TVKLogger::verbose("[CaptureWKWebView] [CaptureHandler] <onDealloc>.<%p> end", static_cast<void*>(webView));
  invokeOrigin();
}

// Snapshots each live controller's handler and live views under the lock, then calls the handlers
// after releasing it. Each call evaluates script through a synchronous dispatch to the main
// thread, and a main-thread hook waiting on mu_ meanwhile would deadlock. Controllers that are
// gone or have no handler are skipped.
void TVKCaptureWKWebViewPipeline::onModuleConfigChanged(const std::shared_ptr<const TVKModuleConfig>&) {
  std::vector<std::pair<std::shared_ptr<TVKScriptMessageHandler>, std::vector<std::shared_ptr<plat::WKWebView>>>> targets;
  {
    plat::MutexLock lock(mu_);
    for (auto& [key, entry] : controllers_) {
      auto controller = entry.controller.lock();
      if (!controller) continue;
      auto handler = controller->GetAssociatedObject<TVKScriptMessageHandler>(TVK_WKWEBVIEW_MESSAGE_HANDLER_KEY);
      if (!handler) continue;
      std::vector<std::shared_ptr<plat::WKWebView>> views;
      for (auto& [raw, weak] : entry.webViews)
        if (auto v = weak.lock()) views.push_back(std::move(v));
      targets.emplace_back(std::move(handler), std::move(views));
    }
  }
  for (auto& [handler, views] : targets) handler->onModuleConfigChanged(views);
}

size_t TVKCaptureWKWebViewPipeline::controllerCount() const {
  plat::MutexLock lock(mu_);
  return controllers_.size();
}

// ---- service ----

TVKCaptureWKWebViewService::TVKCaptureWKWebViewService(std::shared_ptr<TVKOptions> options,
                                                       std::shared_ptr<TVKTelemetry> otel)
    : TVKCaptureBase(options, otel, std::make_shared<TVKCaptureWKWebViewPipeline>(options, otel)) {}

std::shared_ptr<TVKCaptureBase> TVKCaptureWKWebViewService::captureService(std::shared_ptr<TVKOptions> options,
                                                                           std::shared_ptr<TVKTelemetry> otel) {
  return std::make_shared<TVKCaptureWKWebViewService>(std::move(options), std::move(otel));
}

// The static cast relies on the constructor having passed a TVKCaptureWKWebViewPipeline as the
// pipeline.
std::shared_ptr<TVKCaptureWKWebViewPipeline> TVKCaptureWKWebViewService::captureHandler() const {
  return std::static_pointer_cast<TVKCaptureWKWebViewPipeline>(pipeline());
}

namespace {

using Nav = std::shared_ptr<plat::WKNavigation>;

// The hooks are placed once per process and serve the pipeline of the
// service installed last (a restarted agent makes a new one).
class CurrentPipeline {
 public:
  // Only a weak pointer is held, so the hooks never keep a pipeline alive; once the service's
  // pipeline is gone, Get returns null and the hooks just call the originals.
  void Set(std::weak_ptr<TVKCaptureWKWebViewPipeline> pipeline) {
    plat::MutexLock lock(mu_);
    pipeline_ = std::move(pipeline);
  }
  std::shared_ptr<TVKCaptureWKWebViewPipeline> Get() {
    plat::MutexLock lock(mu_);
    return pipeline_.lock();
  }

 private:
  plat::Mutex mu_;
  std::weak_ptr<TVKCaptureWKWebViewPipeline> pipeline_ GUARDED_BY(mu_);
};
CurrentPipeline& Current() {
  static plat::NoDestructor<CurrentPipeline> current;
  return *current;
}
std::shared_ptr<TVKCaptureWKWebViewPipeline> CurrentPipelineOrNull() { return Current().Get(); }

// Args are the selector's argument types. The replacement forwards them unchanged to the original
// implementation and returns the navigation it produced.
template <typename... Args>
void HookLoad(const char* selector, const char* method, bool addScript) {
  TVKSwizzle::swizzleInstanceMethod(
      selector, plat::WKWebView::StaticClass(),
      [method, addScript](std::shared_ptr<TVKSwizzleInfo> info) {
        return plat::ImpWithBlock([info, method, addScript](plat::Object* self, Args... args) -> Nav {
          Nav result;
          // `result` is captured by reference; onLoad calls `origin` synchronously in both
          // branches, so it is set before the block returns.
          auto origin = [&] { result = plat::Invoke<Nav>(info->getOriginalImplementation(), self, info->selector(), args...); };
          if (auto pipeline = CurrentPipelineOrNull()) {
            pipeline->onLoad(method, self, origin, addScript);
          } else {
            origin();
          }
          return result;
        });
      },
      TVKSwizzleModeOncePerClass, plat::Selector(selector).key());
}

}  // namespace

// The pipeline is published before the hooks are placed, so the first hooked call already finds
// it. Reload passes false: it reuses the controller already set up by an earlier load and adds no
// script.
void TVKCaptureWKWebViewService::onInstall(const std::shared_ptr<const TVKModuleConfig>&) {
  Current().Set(captureHandler());
  HookLoad<plat::URLRequest>("loadRequest:", "onLoadRequest", true);
  HookLoad<std::string, std::optional<plat::URL>>("loadHTMLString:baseURL:", "onLoadHTMLString", true);
  HookLoad<plat::URL, plat::URL>("loadFileURL:allowingReadAccessToURL:", "onLoadFileURL", true);
  HookLoad<std::string, std::string, std::string, std::optional<plat::URL>>(
      "loadData:MIMEType:characterEncodingName:baseURL:", "onLoadData", true);
  HookLoad<>("reload", "onReload", false);
  // Dealloc goes through the pipeline so the shared-controller bookkeeping runs before the view is
  // destroyed.
  TVKSwizzle::swizzleInstanceMethod(
      "dealloc", plat::WKWebView::StaticClass(),
      [](std::shared_ptr<TVKSwizzleInfo> info) {
        return plat::ImpWithBlock([info](plat::Object* self) {
          auto origin = [&] { plat::Invoke<void>(info->getOriginalImplementation(), self, info->selector()); };
          if (auto pipeline = CurrentPipelineOrNull()) {
            pipeline->onDealloc(self, origin);
          } else {
            origin();
          }
        });
      },
      TVKSwizzleModeOncePerClass, plat::Selector("dealloc").key());
}
