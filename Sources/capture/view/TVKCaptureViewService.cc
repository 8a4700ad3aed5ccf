/*
 * Captures view-controller page views by hooking the lifecycle methods of controller classes,
 * found from the root controller, from the configured frameworks and from the images those classes
 * come from. Each hooked call reaches a pipeline handler that keeps per-controller state in
 * associated objects: an event builder, a screen id, phase timestamps, the open view event, an
 * in-flight guard and re-entry bits. A view event opens at did-appear and ends at did-disappear
 * with load and screen durations. The pipeline also keeps a stack of shown controllers so
 * resign-active ends every open view and become-active reopens them, and it keeps the telemetry's
 * current screen pointing at the view on top. The service separately records Flutter page views,
 * keyed by page id under its mutex.
 */
#include "capture/view/TVKCaptureViewService.h"

#include <algorithm>
#include <cstring>

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/system/process_info.h"
#include "Platform/ui/application.h"
#include "Platform/ui/ui_window.h"
#include "capture/base/TVKLastInstance.h"
#include "capture/view/TVKSubClassFinder.h"
#include "capture/view/TVKViewMetrics.h"
#include "capture/view/UIViewController+Capture.h"
#include "core/event/TVKClock.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/TVKTelemetry.h"
#include "core/images/TVKBinaryImageCache.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKDispatchQueue.h"
#include "core/utils/NSNumber+TVK.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKSwizzle.h"
#include "core/utils/TVKUUID.h"

namespace {

using Controller = plat::UIViewController;
using Block = TVKCaptureViewPipeline::Block;

// Every association here is retaining, so each controller owns its builder, id, metrics, span,
// guard and bit set.
constexpr auto kRetain = plat::AssociationPolicy::kRetainNonatomic;

// The hook keys now running on one controller, as bits.
struct SpansInExecution {
  // One bit per hook key. It is set while that key's handler runs on this controller and cleared
  // when the handler returns.
  unsigned bits = 0;
};
// Bits for the keys passed to limitOverride. The appear and disappear keys carry an "on" prefix,
// while the loadView, viewDidLoad and viewWillAppear keys do not.
enum : unsigned {
  kKeyLoadView = 1u << 0,
  kKeyViewDidLoad = 1u << 1,
  kKeyViewWillAppear = 1u << 2,
  kKeyOnViewDidAppear = 1u << 3,
  kKeyOnViewWillDisappear = 1u << 4,
  kKeyOnViewDidDisappear = 1u << 5,
};
// Linear string lookup, e.g. "viewWillAppear" gives 4. An unknown key gives 0, which makes
// limitOverride's test always false, so its handler always runs with no re-entry limit.
unsigned KeyBit(const char* key) {
  static const std::pair<const char*, unsigned> kKeys[] = {
      {"loadView", kKeyLoadView},
      {"viewDidLoad", kKeyViewDidLoad},
      {"viewWillAppear", kKeyViewWillAppear},
      {"onViewDidAppear", kKeyOnViewDidAppear},
      {"onViewWillDisappear", kKeyOnViewWillDisappear},
      {"onViewDidDisappear", kKeyOnViewDidDisappear},
  };
  for (const auto& [name, bit] : kKeys)
    if (std::strcmp(name, key) == 0) return bit;
  return 0;
}

// Removes a controller from the pipeline's in-flight list when the
// controller is freed while its view is still open.
class InFlightGuard {
 public:
  // Holds the token registered with addProcessingData. The pipeline is held weakly so a
  // controller's guard never keeps the pipeline alive.
  InFlightGuard(std::weak_ptr<TVKCaptureViewPipeline> pipeline, std::shared_ptr<const void> token)
      : pipeline_(std::move(pipeline)), token_(std::move(token)) {}
  // Runs when the controller frees its associations, i.e. when the controller is freed while its
  // view is still open.
  ~InFlightGuard() { Release(); }
  // Idempotent: the token is moved out first, so a destructor running after an explicit Release
  // finds nothing and removes nothing twice.
  void Release() {
    std::shared_ptr<const void> token = std::move(token_);
    token_.reset();
    if (!token) return;
    // If the pipeline is already gone there is no list to remove from.
    if (auto p = pipeline_.lock()) p->removeProcessingData(token);
  }

 private:
  std::weak_ptr<TVKCaptureViewPipeline> pipeline_;
  std::shared_ptr<const void> token_;
};
// Not an exported key: the guard is this file's own business.
const char kInFlightGuardKey[] = "TVK_UX_VIEW_IN_FLIGHT";

// Each of these accessors returns null when the controller has no such association, e.g. before
// startViewEvent or after endViewEvent.
std::shared_ptr<VynEventBuilder> BuilderOf(Controller* c) {
  return c->GetAssociatedObject<VynEventBuilder>(TVK_UX_VIEW_SPAN_BUILDER);
}
std::shared_ptr<VynEvent> SpanOf(Controller* c) { return c->GetAssociatedObject<VynEvent>(TVK_UX_VIEW_SPAN); }
std::shared_ptr<TVKViewMetrics> MetricsOf(Controller* c) {
  return c->GetAssociatedObject<TVKViewMetrics>(TVK_UX_VIEW_METRICS);
}
// Writes the current event-clock date into the chosen metrics field through a member pointer; a
// controller without metrics is left untouched.
void Stamp(Controller* c, std::optional<TVKDate> TVKViewMetrics::*field) {
  if (auto m = MetricsOf(c)) (*m).*field = TVKClock::date();
}

// Whole milliseconds as text, truncated by the cast: 1250.7 ms becomes "1250". A missing start
// gives "0", and so does a start without an end.
std::string Millis(const std::optional<TVKDate>& from, const std::optional<TVKDate>& to) {
  if (!from) return "0";
  const double ms = to ? from->timeIntervalInMilliSecond(*to) : 0.0;
  return std::to_string(static_cast<long>(ms));
}


// Found through the last created service. With no service the hooks below run only the host's
// method.
std::shared_ptr<TVKCaptureViewPipeline> CurrentPipeline() {
  auto service = TVKCaptureViewService::shared();
  return service ? service->viewPipeline() : nullptr;
}

using Handler = void (TVKCaptureViewPipeline::*)(Controller*, const Block&);

// The hook of a void() lifecycle method.
TVKSwizzleImpFactory PlainHook(Handler handler) {
  // For each hooked class the factory makes an implementation that wraps the replaced
  // implementation in `origin` and passes it to the pipeline handler selected by the member
  // pointer.
  return [handler](std::shared_ptr<TVKSwizzleInfo> info) {
    return plat::ImpWithBlock([info, handler](Controller* self) {
      // The implementation keeps `info` alive; the block only borrows it.
      const TVKSwizzleInfo* borrowed = info.get();
      Block origin = [borrowed, self] {
        plat::Invoke<void>(borrowed->getOriginalImplementation(), self, borrowed->selector());
      };
      if (auto p = CurrentPipeline()) {
        ((*p).*handler)(self, origin);
      } else {
        // No pipeline: only the host's method runs, so the app behaves as if unhooked.
        origin();
      }
    });
  };
}

// The hook of a void(bool animated) appearance method.
TVKSwizzleImpFactory AnimatedHook(Handler handler) {
  return [handler](std::shared_ptr<TVKSwizzleInfo> info) {
    // `animated` is captured by value so the handler can run the host's method later with the
    // caller's argument.
    return plat::ImpWithBlock([info, handler](Controller* self, bool animated) {
      const TVKSwizzleInfo* borrowed = info.get();
      Block origin = [borrowed, self, animated] {
        plat::Invoke<void, bool>(borrowed->getOriginalImplementation(), self, borrowed->selector(), animated);
      };
      if (auto p = CurrentPipeline()) {
        ((*p).*handler)(self, origin);
      } else {
        origin();
      }
    });
  };
}

// The hook of a layout method: capture does nothing there, so it only runs
// the replaced implementation (the pipeline's handlers do the same).
TVKSwizzleImpFactory PassThroughHook() {
  // Calls the replaced implementation directly without looking up the pipeline.
  return [](std::shared_ptr<TVKSwizzleInfo> info) {
    return plat::ImpWithBlock([info](Controller* self) {
      plat::Invoke<void>(info->getOriginalImplementation(), self, info->selector());
    });
  };
}

// Uses the selector's own key as the swizzle key. Callers ignore the returned result.
bool Hook(const char* sel, plat::Class* cls, TVKSwizzleImpFactory factory, TVKSwizzleMode mode) {
  plat::Selector selector(sel);
  return TVKSwizzle::swizzleInstanceMethod(selector, cls, std::move(factory), mode, selector.key());
}

}  // namespace

// ---- Pipeline ----

std::shared_ptr<TVKCaptureViewPipeline> TVKCaptureViewPipeline::pipeline(std::shared_ptr<TVKOptions> options,
                                                                        std::shared_ptr<TVKTelemetry> otel) {
  // The observers are added after make_shared so they can capture a weak pointer, which keeps the
  // notification center from holding the pipeline alive. The destructor removes them.
  auto p = std::make_shared<TVKCaptureViewPipeline>(std::move(options), std::move(otel));
  std::weak_ptr<TVKCaptureViewPipeline> weak = p;
  auto& center = plat::NotificationCenter::Default();
  p->observers_.push_back(center.AddObserver(std::string(plat::kUIApplicationWillResignActiveNotification), nullptr,
                                             nullptr, [weak](const plat::Notification&) {
                                               // Resign-active ends every open view, and
                                               // become-active reopens them.
                                               if (auto s = weak.lock()) s->applicationDidEnterBackground();
                                             }));
  p->observers_.push_back(center.AddObserver(std::string(plat::kUIApplicationDidBecomeActiveNotification), nullptr,
                                             nullptr, [weak](const plat::Notification&) {
                                               if (auto s = weak.lock()) s->applicationDidEnterForeground();
                                             }));
  return p;
}

TVKCaptureViewPipeline::TVKCaptureViewPipeline(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel)
    : TVKCapturePipelineBase(std::move(options), std::move(otel)) {}

TVKCaptureViewPipeline::~TVKCaptureViewPipeline() {
  // Removes the observers added in pipeline(), so no notification reaches a destroyed pipeline.
  for (const auto& o : observers_) plat::NotificationCenter::Default().RemoveObserver(o);
}

// Returns the controller's builder, creating it once per view. A disabled pipeline returns null
// and attaches nothing. Metrics are attached even when no builder could be made, so the Stamp
// calls in the handlers always have a target.
std::shared_ptr<VynEventBuilder> TVKCaptureViewPipeline::startViewEvent(Controller* controller) {
  if (!enabled()) {
    TVKLogger::verbose("[CaptureView] [CaptureHandler] <startViewEvent> disabled <controller#%p>",
                       static_cast<void*>(controller));
    return nullptr;
  }
  std::shared_ptr<VynEventBuilder> builder = BuilderOf(controller);
  if (!builder && otel()) {
    // Held by shared_ptr because it is stored as an associated object and read later as the
    // current screen id.
    auto view_id = std::make_shared<std::string>(TVKUUID::uuid());
    std::string referrer;
    if (auto parent = controller->parentViewController()) {
      // The referrer is the parent controller's screen id when the parent has one; otherwise it is
      // empty.
      if (auto parent_id = parent->GetAssociatedObject<std::string>(TVK_UX_VIEW_SCREEN_ID)) referrer = *parent_id;
    }
    const std::string name = UIViewControllerCapture::controllerName(*controller);
    builder = otel()->obtainEventBuilder(name, {{kTVKEventType, kTVKEventTypeView},
                                                {kTVKScreenName, name},
                                                {kTVKScreenId, *view_id},
                                                {kTVKScreenType, "pv"},
                                                {kTVKScreenViewType, "controller"},
                                                {kTVKScreenLastURL, referrer},
                                                {kTVKScreenLoadType, "initial_load"}});
    // Builder and id are attached only together. A failed attempt attaches neither, so the next
    // handler tries again.
    if (builder) {
      controller->SetAssociatedObject(TVK_UX_VIEW_SPAN_BUILDER, builder, kRetain);
      controller->SetAssociatedObject(TVK_UX_VIEW_SCREEN_ID, view_id, kRetain);
    }
  }
  if (!MetricsOf(controller)) {
    controller->SetAssociatedObject(TVK_UX_VIEW_METRICS, std::make_shared<TVKViewMetrics>(), kRetain);
  }
  return builder;
}

void TVKCaptureViewPipeline::MarkInFlight(Controller* controller) {
  // Only the token's identity matters: the same object is later passed to removeProcessingData,
  // which pairs the removal with this add.
  auto token = std::make_shared<int>(0);
  addProcessingData(token);
  // Keeping the guard on the controller ties the removal to the controller's lifetime if the view
  // never ends.
  controller->SetAssociatedObject(kInFlightGuardKey,
                                  std::make_shared<InFlightGuard>(weak_from_this(), std::move(token)), kRetain);
}

void TVKCaptureViewPipeline::DropInFlight(Controller* controller) {
  // Releases now, even if another reference keeps the guard alive. The later removal then triggers
  // no second removeProcessingData, because Release emptied the token.
  if (auto guard = controller->GetAssociatedObject<InFlightGuard>(kInFlightGuardKey)) guard->Release();
  controller->RemoveAssociatedObject(kInFlightGuardKey);
}

void TVKCaptureViewPipeline::endViewEvent(Controller* controller) {
  // Load duration runs from loadView, or from viewWillAppear when loadView was not stamped, to
  // viewDidAppear. Screen duration runs from viewDidAppear to viewDidDisappear. Example: loadView
  // at t=0, didAppear at t=300 and didDisappear at t=5300 give "300" and "5000".
  if (std::shared_ptr<VynEvent> event = SpanOf(controller)) {
    if (std::shared_ptr<TVKViewMetrics> m = MetricsOf(controller); m && otel()) {
      const std::optional<TVKDate>& load_start = m->loadView ? m->loadView : m->viewWillAppear;
      if (load_start) otel()->setAttribute(*event, kTVKScreenLoadDuration, Millis(load_start, m->viewDidAppear));
      if (m->viewDidAppear)
        otel()->setAttribute(*event, kTVKScreenDuration, Millis(m->viewDidAppear, m->viewDidDisappear));
    }
    if (otel()) otel()->endSpan(event);
  }
  // All per-view state goes, so the next appearance gets a fresh builder, screen id and metrics,
  // and with them a new view event.
  controller->RemoveAssociatedObject(TVK_UX_VIEW_SPAN);
  controller->RemoveAssociatedObject(TVK_UX_VIEW_SPAN_BUILDER);
  controller->RemoveAssociatedObject(TVK_UX_VIEW_SCREEN_ID);
  controller->RemoveAssociatedObject(TVK_UX_VIEW_METRICS);
  DropInFlight(controller);
}

// A nested call of the same key on the same controller, made while that key's handler runs, only
// runs the host's method. Each call chain is therefore handled by the pipeline once.
void TVKCaptureViewPipeline::limitOverride(const char* key, Controller* controller, const Block& invoke_origin,
                                           const Block& block) {
  const unsigned bit = KeyBit(key);
  // The bit set is made on first use and stays on the controller.
  auto spans = controller->AssociatedObjectOrInsert(TVK_UX_SPANS_IN_EXECUTION, std::make_shared<SpansInExecution>(),
                                                    kRetain);
  if (spans->bits & bit) {
    invoke_origin();
    return;
  }
  spans->bits |= bit;
  block();
  // Cleared after the handler, so the next separate call of this key is handled again.
  spans->bits &= ~bit;
}

namespace {
// Verbose start and end lines of a guarded handler.
struct HandlerLog {
  // The controller name is only computed at verbose level. The end line prints only if the start
  // line did, which is when the name is non-empty.
  HandlerLog(const char* arrows, Controller* c, const char* handler) : arrows_(arrows), handler_(handler) {
    if (TVKLogger::level() & TVKLogger::kVerbose) {
      name_ = UIViewControllerCapture::controllerName(*c);
      TVKLogger::verbose("[CaptureView] [CaptureHandler] %s <%s>.<%s> start", arrows_, name_.c_str(), handler_);
    }
  }
  ~HandlerLog() {
    if (!name_.empty())
      TVKLogger::verbose("[CaptureView] [CaptureHandler] %s <%s>.<%s> end", arrows_, name_.c_str(), handler_);
  }
  const char* arrows_;
  const char* handler_;
  std::string name_;
};
}  // namespace

void TVKCaptureViewPipeline::onLoadView(Controller* c, const Block& origin) {
  limitOverride("loadView", c, origin, [&] {
    HandlerLog log(">>>>", c, "onLoadView");
    // Stamped before the host's loadView runs, so the load duration includes it.
    if (startViewEvent(c)) Stamp(c, &TVKViewMetrics::loadView);
    origin();
  });
}

void TVKCaptureViewPipeline::onViewDidLoad(Controller* c, const Block& origin) {
  limitOverride("viewDidLoad", c, origin, [&] {
    HandlerLog log(">>>>", c, "onViewDidLoad");
    if (startViewEvent(c)) Stamp(c, &TVKViewMetrics::viewDidLoad);
    origin();
  });
}

void TVKCaptureViewPipeline::onViewWillAppear(Controller* c, const Block& origin) {
  limitOverride("viewWillAppear", c, origin, [&] {
    HandlerLog log(">>>>", c, "onViewWillAppear");
    // The builder is obtained before the host's method, but the stamp is taken after it.
    auto builder = startViewEvent(c);
    origin();
    if (builder) Stamp(c, &TVKViewMetrics::viewWillAppear);
  });
}

void TVKCaptureViewPipeline::onViewDidAppear(Controller* c, const Block& origin) {
  limitOverride("onViewDidAppear", c, origin, [&] {
    HandlerLog log(">>>>", c, "onViewDidAppear");
    handleViewDidAppear(c, true, origin);
  });
}

void TVKCaptureViewPipeline::onViewWillDisappear(Controller* c, const Block& origin) {
  limitOverride("onViewWillDisappear", c, origin, [&] {
    HandlerLog log("<<<<", c, "onViewWillDisappear");
    // Read before the host's method: the stamp is taken only when a view was open as the call
    // began.
    auto event = SpanOf(c);
    origin();
    if (event) Stamp(c, &TVKViewMetrics::viewWillDisappear);
  });
}

void TVKCaptureViewPipeline::onViewDidDisappear(Controller* c, const Block& origin) {
  limitOverride("onViewDidDisappear", c, origin, [&] {
    HandlerLog log("<<<<", c, "onViewDidDisappear");
    handleViewDidDisAppear(c, true, origin);
  });
}

// Layout handlers add nothing and only run the host's method.
void TVKCaptureViewPipeline::onViewWillLayoutSubviews(Controller*, const Block& origin) { origin(); }
void TVKCaptureViewPipeline::onViewDidLayoutSubviews(Controller*, const Block& origin) { origin(); }

// origin_call is true for a real appearance from the hook and false for a become-active replay.
// Only a real appearance adds the controller to the stack, never twice.
void TVKCaptureViewPipeline::handleViewDidAppear(Controller* c, bool origin_call, const Block& origin) {
  if (origin_call) {
    // The stack holds a strong reference, so a shown controller stays alive until it disappears.
    auto self = std::static_pointer_cast<Controller>(c->shared_from_this());
    if (std::find(controller_stack_.begin(), controller_stack_.end(), self) == controller_stack_.end())
      controller_stack_.push_back(std::move(self));
  }
  std::shared_ptr<VynEventBuilder> builder = startViewEvent(c);
  // Without a builder, or with a view already open (a second did-appear
  // without a disappearance), only the host's method runs.
  if (!builder || SpanOf(c) || !otel()) {
    origin();
    return;
  }
  auto view_id = c->GetAssociatedObject<std::string>(TVK_UX_VIEW_SCREEN_ID);
  const std::string name = UIViewControllerCapture::controllerName(*c);
  TVKActivityData& activity = otel()->activityData();
  std::shared_ptr<VynEvent> event =
      otel()->recordEvent(builder, true, false, nullptr, [&](const std::shared_ptr<VynEvent>&) {
        activity.setScreenId(view_id ? *view_id : std::string());
        activity.setScreenName(name);
      });
  if (event) {
    c->SetAssociatedObject(TVK_UX_VIEW_SPAN, event, kRetain);
    // Marked in flight only when an event was actually recorded and stored.
    MarkInFlight(c);
  }
  origin();
  // Stamped after the host's viewDidAppear, so that method counts toward the load duration.
  Stamp(c, &TVKViewMetrics::viewDidAppear);
}

void TVKCaptureViewPipeline::handleViewDidDisAppear(Controller* c, bool origin_call, const Block& origin) {
  // Whether the view leaving is the current one (read before it ends).
  std::shared_ptr<std::string> view_id = c->GetAssociatedObject<std::string>(TVK_UX_VIEW_SCREEN_ID);
  // Only a real disappearance of the controller that is the current screen moves the current
  // screen elsewhere. The screen id is read before endViewEvent removes it.
  const bool was_current = origin_call && view_id && otel() && SpanOf(c) &&
                           otel()->activityData().screenId() == std::optional<std::string>(*view_id);
  // In both branches the host's method runs first. With an open view, the disappearance is stamped
  // and then the view ends.
  if (SpanOf(c)) {
    origin();
    Stamp(c, &TVKViewMetrics::viewDidDisappear);
    endViewEvent(c);
  } else {
    origin();
  }
  // A controller that left the screen leaves the stack even when its view
  // was already ended (at resign-active), so become-active does not reopen
  // a view that is no longer shown.
  if (origin_call) {
    // Removed by raw pointer, since only the controller pointer is at hand.
    controller_stack_.erase(std::remove_if(controller_stack_.begin(), controller_stack_.end(),
                                           [c](const std::shared_ptr<Controller>& s) { return s.get() == c; }),
                            controller_stack_.end());
  }
  // was_current requires otel(), which MakeCurrentAfterLeaving uses unchecked.
  if (was_current) MakeCurrentAfterLeaving(c);
}

void TVKCaptureViewPipeline::MakeCurrentAfterLeaving(Controller* c) {
  // The controller that presented the one leaving is shown again; without
  // one, the newest view still open is.
  Controller* next = nullptr;
  // The presenter is chosen only when it still has an open view.
  if (std::shared_ptr<Controller> presenter = c->presentingViewController(); presenter && SpanOf(presenter.get())) {
    next = presenter.get();
  } else {
    // Walks from the stack top, so the most recently shown open view wins.
    for (auto it = controller_stack_.rbegin(); it != controller_stack_.rend() && next == nullptr; ++it) {
      if (SpanOf(it->get())) next = it->get();
    }
  }
  if (next == nullptr) return;
  auto view_id = next->GetAssociatedObject<std::string>(TVK_UX_VIEW_SCREEN_ID);
  TVKActivityData& activity = otel()->activityData();
  activity.setScreenId(view_id ? *view_id : std::string());
  activity.setScreenName(UIViewControllerCapture::controllerName(*next));
}

// Ends views newest first without touching the stack or running host methods (origin_call false,
// empty block). The stack survives for become-active, and iteration runs over a copy.
void TVKCaptureViewPipeline::applicationDidEnterBackground() {
  TVKLogger::verbose("[CaptureView] [CaptureHandler] <applicationDidEnterBackground> start");
  const auto stack = controller_stack_;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) handleViewDidDisAppear(it->get(), false, [] {});
  TVKLogger::verbose("[CaptureView] [CaptureHandler] <applicationDidEnterBackground> end");
}

// Replays oldest first, only for controllers whose view was ended. Each recorded view sets the
// current screen, so the newest shown ends up current.
void TVKCaptureViewPipeline::applicationDidEnterForeground() {
  TVKLogger::verbose("[CaptureView] [CaptureHandler] <applicationDidEnterForeground> start");
  const auto stack = controller_stack_;
  for (const auto& c : stack) {
    if (!BuilderOf(c.get())) handleViewDidAppear(c.get(), false, [] {});
  }
  TVKLogger::verbose("[CaptureView] [CaptureHandler] <applicationDidEnterForeground> end");
}

// ---- Service ----

TVKCaptureViewService::TVKCaptureViewService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel)
    : TVKCaptureBase(options, otel, TVKCaptureViewPipeline::pipeline(options, otel)) {}

// Registering as the last instance lets shared() and the hooks find this service's pipeline.
std::shared_ptr<TVKCaptureBase> TVKCaptureViewService::captureService(std::shared_ptr<TVKOptions> options,
                                                                      std::shared_ptr<TVKTelemetry> otel) {
  auto service = std::make_shared<TVKCaptureViewService>(std::move(options), std::move(otel));
  TVKLastInstance<TVKCaptureViewService>::set(service);
  return service;
}

std::shared_ptr<TVKCaptureViewService> TVKCaptureViewService::shared() {
  return TVKLastInstance<TVKCaptureViewService>::get();
}

std::shared_ptr<TVKCaptureViewPipeline> TVKCaptureViewService::viewPipeline() const {
  return std::static_pointer_cast<TVKCaptureViewPipeline>(pipeline());
}

// Returns a copy taken under the lock, so callers never see the set change.
std::set<std::string> TVKCaptureViewService::uiViewControllersOfSubclassesOfImages() const {
  plat::MutexLock lock(mu_);
  return searched_images_;
}

// Searches the configured frameworks' images now and finds the root controller later on the main
// thread. The base class's loadView is hooked synchronously on the installing thread.
void TVKCaptureViewService::onInstall(const std::shared_ptr<const TVKModuleConfig>&) {
  if (options()) {
    for (const std::string& framework : options()->includeFrameworks()) {
      auto paths = TVKBinaryImageCache::shared().imagePathsFromImageName(framework);
      // A framework with no matching image is skipped.
      if (!paths) continue;
      for (const std::string& path : *paths) swizzleUIViewControllersOfImage(path);
    }
  }
  // The application's controller tree is read on the main thread only, also
  // when a configuration change installs the service on the pull thread.
  std::weak_ptr<TVKCaptureBase> weak = weak_from_this();
  TVKDispatchQueue::dispatchAsyncOnMainQueue([weak] {
    if (auto self = std::static_pointer_cast<TVKCaptureViewService>(weak.lock())) self->InstallOnMainThread();
  });
  swizzleUIViewControllerForLoadView();
}

// Tries the app delegate's window first. Failing that, on OS 13 or later it waits for a scene to
// connect. Swapping the observer under the lock and removing the old one outside it leaves at most
// one scene observer after repeated installs.
void TVKCaptureViewService::InstallOnMainThread() {
  std::shared_ptr<plat::UIApplication> app = findApplication();
  if (!app) return;
  if (swizzleRootUIViewControllerFromApplication(app)) return;
  if (plat::IsPlatformVersionAtLeast({13, 0, 0})) {
    TVKLogger::verbose(
        "[CaptureView] <onInstall> failed to find root UIViewController. trying to use "
        "UISceneWillConnectNotifivation find root");
    std::weak_ptr<TVKCaptureBase> weak = weak_from_this();
    auto observer = plat::NotificationCenter::Default().AddObserver(
        std::string(plat::kUISceneWillConnectNotification), nullptr, nullptr, [weak](const plat::Notification& n) {
          if (auto self = std::static_pointer_cast<TVKCaptureViewService>(weak.lock()))
            self->swizzleRootViewControllerFromSceneDelegateNotification(n);
        });
    std::shared_ptr<plat::NotificationObserver> previous;
    {
      plat::MutexLock lock(mu_);
      previous = std::exchange(scene_observer_, observer);
    }
    plat::NotificationCenter::Default().RemoveObserver(previous);
  } else {
    TVKLogger::verbose("[CaptureView] <onInstall> iOS version is older than 13");
  }
}

std::shared_ptr<plat::UIApplication> TVKCaptureViewService::findApplication() {
  // sharedApplication is a class method, so it is looked up on the metaclass. Both failures return
  // null after a debug line.
  if (!plat::UIApplication::StaticClass()->metaClass()->InstancesRespondToSelector("sharedApplication")) {
    TVKLogger::debug("[CaptureView] <findApplication> UIApplication does not respond to sharedApplication");
    return nullptr;
  }
  auto app = plat::UIApplication::sharedApplication();
  if (!app) TVKLogger::debug("[CaptureView] <findApplication> UIApplication.sharedApplication is nil");
  return app;
}

bool TVKCaptureViewService::swizzleRootUIViewControllerFromApplication(
    const std::shared_ptr<plat::UIApplication>& application) {
  TVKLogger::verbose("[CaptureView] <swizzleRootUIViewControllerFromApplication> start swizzle root UIViewController");
  static const plat::Selector kWindow("window");
  std::shared_ptr<plat::Object> delegate = application ? application->delegate() : nullptr;
  // A delegate without a window getter returns false, which makes the caller fall back to scene
  // notifications.
  if (!delegate || !plat::RespondsToSelector(delegate.get(), kWindow)) return false;
  auto window = plat::Send<std::shared_ptr<plat::UIWindow>>(delegate.get(), kWindow);
  std::shared_ptr<plat::UIViewController> root = window ? window->rootViewController() : nullptr;
  if (!root) return false;
  TVKLogger::verbose("[CaptureView] <swizzleRootUIViewControllerFromApplication> root UIViewController, class: %s",
                     UIViewControllerCapture::controllerName(*root).c_str());
  swizzleRootUIViewController(root);
  TVKLogger::verbose("[CaptureView] <swizzleRootUIViewControllerFromApplication> end swizzle root UIViewController");
  return true;
}

void TVKCaptureViewService::swizzleRootUIViewController(const std::shared_ptr<plat::UIViewController>& root) {
  if (!root) return;
  const std::string root_name = UIViewControllerCapture::controllerName(*root);
  TVKLogger::verbose("[CaptureView] <swizzleRootUIViewController> start, class: %s", root_name.c_str());
  // Hooks each controller class found from the root, then searches that class's image for further
  // subclasses.
  for (const auto& controller : UIViewControllerCapture::subClassOfViewController(root)) {
    plat::Class* cls = controller->GetClass();
    swizzleUIViewController(cls);
    // A class made at run time has no image to search.
    if (!cls->imagePath().empty()) swizzleUIViewControllersOfImage(cls->imagePath());
  }
  TVKLogger::verbose("[CaptureView] <swizzleRootUIViewController> end, class: %s", root_name.c_str());
}

void TVKCaptureViewService::swizzleRootViewControllerFromSceneDelegateNotification(
    const plat::Notification& notification) {
  TVKLogger::verbose("[CaptureView] <swizzleRootViewControllerFromSceneDelegateNotification> start");
  if (!plat::IsPlatformVersionAtLeast({13, 0, 0})) {
    TVKLogger::debug(
        "[CaptureView] <swizzleRootViewControllerFromSceneDelegateNotification> iOS version is older than 13");
    return;
  }
  // The observer is removed on the first connecting scene, so only that scene's windows are
  // searched.
  if (notification.name == plat::kUISceneWillConnectNotification) {
    std::shared_ptr<plat::NotificationObserver> observer;
    {
      plat::MutexLock lock(mu_);
      observer = std::move(scene_observer_);
      scene_observer_.reset();
    }
    plat::NotificationCenter::Default().RemoveObserver(observer);
    // Scenes post themselves (a plat::Object) as the notification's object.
    auto* scene = const_cast<plat::Object*>(static_cast<const plat::Object*>(notification.object));
    static const plat::Selector kWindows("windows");
    if (scene != nullptr && plat::RespondsToSelector(scene, kWindows)) {
      for (const auto& window : plat::Send<std::vector<std::shared_ptr<plat::UIWindow>>>(scene, kWindows)) {
        if (window && window->rootViewController()) swizzleRootUIViewController(window->rootViewController());
      }
    }
  }
  TVKLogger::verbose("[CaptureView] <swizzleRootViewControllerFromSceneDelegateNotification> end");
}

void TVKCaptureViewService::swizzleUIViewControllersOfImage(const TVKOptionalString& imagePath) {
  if (!imagePath) {
    TVKLogger::warn("[CaptureView] <swizzleUIViewControllersOfImage> imageName should not be nil");
    return;
  }
  // Matched by substring, so any path containing the name is skipped.
  if (imagePath->find("UIKitCore") != std::string::npos) {
    TVKLogger::verbose("[CaptureView] <swizzleUIViewControllersOfImage> skip UIKitCore");
    return;
  }
  {
    plat::MutexLock lock(mu_);
    // Each image path is searched once; a duplicate insert returns false.
    if (!searched_images_.insert(*imagePath).second) {
      TVKLogger::verbose("[CaptureView] <swizzleUIViewControllersOfImage> already contains image: %s",
                         imagePath->c_str());
      return;
    }
  }
  // The finder is given the options' dispatch queue, or null without options. Each subclass it
  // reports is hooked while the service still exists.
  auto finder = TVKSubClassFinder::finder(options() ? options()->dispatchQueue() : nullptr);
  std::weak_ptr<TVKCaptureBase> weak = weak_from_this();
  finder->findSubClassAsync(*imagePath, plat::UIViewController::StaticClass(), [weak](plat::Class* cls) {
    if (auto self = std::static_pointer_cast<TVKCaptureViewService>(weak.lock())) self->swizzleUIViewController(cls);
  });
}

void TVKCaptureViewService::swizzleUIViewController(plat::Class* cls) {
  // Hooks loadView conditionally plus seven lifecycle selectors, each once per class. The two
  // layout selectors only pass through.
  if (cls == nullptr) return;
  TVKLogger::verbose("[CaptureView] <swizzleUIViewController> start swizzle class: %s", cls->name().c_str());
  swizzleLoadView(cls);
  using P = TVKCaptureViewPipeline;
  constexpr TVKSwizzleMode kOnce = TVKSwizzleModeOncePerClass;
  Hook("viewDidLoad", cls, PlainHook(&P::onViewDidLoad), kOnce);
  Hook("viewWillAppear:", cls, AnimatedHook(&P::onViewWillAppear), kOnce);
  Hook("viewDidAppear:", cls, AnimatedHook(&P::onViewDidAppear), kOnce);
  Hook("viewWillDisappear:", cls, AnimatedHook(&P::onViewWillDisappear), kOnce);
  Hook("viewDidDisappear:", cls, AnimatedHook(&P::onViewDidDisappear), kOnce);
  Hook("viewWillLayoutSubviews", cls, PassThroughHook(), kOnce);
  Hook("viewDidLayoutSubviews", cls, PassThroughHook(), kOnce);
  TVKLogger::verbose("[CaptureView] <swizzleUIViewController> end swizzle class: %s", cls->name().c_str());
}

void TVKCaptureViewService::swizzleLoadView(plat::Class* cls) {
  static const plat::Selector kLoadView("loadView");
  plat::Class* super = cls->superclass();
  // A class whose loadView is the superclass's own implementation is skipped, so the same
  // implementation is not hooked again through a subclass.
  if (super != nullptr && cls->MethodImplementation(kLoadView) == super->MethodImplementation(kLoadView)) {
    TVKLogger::debug("[CaptureView] <swizzleLoadView> parent and child has the same loadView method, class: %s",
                     cls->name().c_str());
    return;
  }
  TVKLogger::verbose("[CaptureView] <swizzleLoadView> start swizzle class: %s", cls->name().c_str());
  Hook("loadView", cls, PlainHook(&TVKCaptureViewPipeline::onLoadView), TVKSwizzleModeOncePerClass);
  TVKLogger::verbose("[CaptureView] <swizzleLoadView> end swizzle class: %s", cls->name().c_str());
}

void TVKCaptureViewService::swizzleUIViewControllerForLoadView() {
  // Hooks the base controller class's loadView with the superclass-inclusive mode, covering
  // controllers whose classes are never found.
  Hook("loadView", plat::UIViewController::StaticClass(), PlainHook(&TVKCaptureViewPipeline::onLoadView),
       TVKSwizzleModeOncePerClassAndSuperclasses);
}

// ---- Cross-platform page views ----

void TVKCaptureViewService::EndFlutterView(const FlutterView& view) {
  // An empty slot, e.g. the default value of a newly made map entry, has no event and is ignored.
  // The screen duration runs from entry to now.
  if (!otel() || !view.event) return;
  otel()->setAttribute(*view.event, kTVKScreenDuration,
                       NSNumberTVK::tvk_decimalText(view.entered.timeIntervalInMilliSecond(TVKClock::date())));
  otel()->endSpan(view.event);
}

// Entering records a view with the caller's load time and the current screen as referrer, makes it
// current, and stores it by page id. Leaving ends the stored view, and an unknown id does nothing.
// A missing viewId is treated as the page "".
void TVKCaptureViewService::flutterReportView(const TVKOptionalString& viewId, int64_t loadTime, bool enter,
                                              const TVKOptionalString& name, const TVKOptionalString& method) {
  (void)method;  // not part of the event
  if (!otel()) return;
  const std::string page_id = viewId.value_or("");
  if (enter) {
    TVKActivityData& activity = otel()->activityData();
    const std::string referrer = activity.screenId().value_or("");
    const std::string page_name = name.value_or("");
    auto builder = otel()->obtainEventBuilder(page_name, {{kTVKEventType, kTVKEventTypeView},
                                                          {kTVKScreenName, page_name},
                                                          {kTVKScreenId, page_id},
                                                          {kTVKScreenLoadDuration, std::to_string(loadTime)},
                                                          {kTVKScreenType, "pv"},
                                                          {kTVKScreenViewType, "flutter"},
                                                          {kTVKScreenLastURL, referrer},
                                                          {kTVKScreenLoadType, "initial_load"}});
    std::shared_ptr<VynEvent> event = otel()->recordEvent(builder, true, false, nullptr, nullptr);
    if (!event) return;
    activity.setScreenId(page_id);
    activity.setScreenName(page_name);
    FlutterView replaced;
    {
      plat::MutexLock lock(mu_);
      FlutterView& slot = flutter_views_[page_id];
      // A new page id default-constructs its slot, so `replaced` is empty and EndFlutterView
      // ignores it.
      replaced = std::exchange(slot, FlutterView{event, TVKClock::date()});
    }
    // Entering a page that is already open ends the earlier view, so it is
    // neither lost nor left open.
    EndFlutterView(replaced);
    return;
  }
  FlutterView left;
  {
    plat::MutexLock lock(mu_);
    auto it = flutter_views_.find(page_id);
    if (it == flutter_views_.end()) return;
    left = std::move(it->second);
    flutter_views_.erase(it);
  }
  // The view is ended outside the lock, since only the map needs guarding.
  EndFlutterView(left);
}

void TVKCaptureViewService::flutterReportViewShared(const TVKOptionalString& viewId, int64_t loadTime, bool enter,
                                                    const TVKOptionalString& name, const TVKOptionalString& method) {
  // With no service instance the report is dropped.
  if (auto service = shared()) service->flutterReportView(viewId, loadTime, enter, name, method);
}
