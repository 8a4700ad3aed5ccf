// View capture: one "view" event per appearance of a view controller,
// opened when its view has appeared and ended when it has disappeared, with
// the milliseconds the view took to load ("view.load_event") and stayed
// ("view.time_spent"). The service hooks the lifecycle methods of the
// controller classes of the application's own images and of the controller
// tree under the root controller; the pipeline keeps the stack of shown
// controllers, ends their views when the application resigns active and
// opens new ones when it becomes active again. Page views reported by a
// cross-platform host (flutterReportView) are recorded here too.
//
// Per-controller state lives in associated objects of the controller (the
// keys are the TVK_UX_VIEW_* constants of core/event/TVKEventKeys.h).
//
// In flight: a controller counts as in flight (data in processing of the
// pipeline, which defers an uninstall) from the moment its view event opens
// at did-appear until the event ends or the controller is freed. Controllers
// that load but never appear are not in flight.
//
// Thread safety: the hooks, the lifecycle notifications and the controller
// stack belong to the main thread. install() may run on any thread: the
// walk of the application's controller tree is always done on the main
// queue, and the image search on the agent's work queue, with the hooking of
// each class found back on the main thread. Cross-platform page reports may
// come from any thread (their table is locked).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/dispatch/notification_center.h"
#include "Platform/foundation/mutex.h"
#include "Platform/ui/ui_view_controller.h"
#include "capture/base/TVKCaptureBase.h"
#include "capture/base/TVKCapturePipelineBase.h"
#include "core/event/TVKDate.h"

class VynEvent;
class VynEventBuilder;
namespace plat {
class UIApplication;
}

class TVKCaptureViewPipeline : public TVKCapturePipelineBase,
                               public std::enable_shared_from_this<TVKCaptureViewPipeline> {
 public:
  using Block = std::function<void()>;
  using Controller = plat::UIViewController;

  static std::shared_ptr<TVKCaptureViewPipeline> pipeline(std::shared_ptr<TVKOptions> options,
                                                          std::shared_ptr<TVKTelemetry> otel);
  TVKCaptureViewPipeline(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);
  ~TVKCaptureViewPipeline() override;

  // The controller's builder (made at its first call), or null when the
  // pipeline is not enabled.
  std::shared_ptr<VynEventBuilder> startViewEvent(Controller* controller);
  void endViewEvent(Controller* controller);
  // Runs `block` unless a hook with `key` is already running on this
  // controller, in which case only `invoke_origin` runs.
  void limitOverride(const char* key, Controller* controller, const Block& invoke_origin, const Block& block);

  void onLoadView(Controller* controller, const Block& invoke_origin);
  void onViewDidLoad(Controller* controller, const Block& invoke_origin);
  void onViewWillAppear(Controller* controller, const Block& invoke_origin);
  void onViewDidAppear(Controller* controller, const Block& invoke_origin);
  void onViewWillDisappear(Controller* controller, const Block& invoke_origin);
  void onViewDidDisappear(Controller* controller, const Block& invoke_origin);
  void onViewWillLayoutSubviews(Controller* controller, const Block& invoke_origin);
  void onViewDidLayoutSubviews(Controller* controller, const Block& invoke_origin);
  void handleViewDidAppear(Controller* controller, bool origin_call, const Block& invoke_origin);
  void handleViewDidDisAppear(Controller* controller, bool origin_call, const Block& invoke_origin);

  // Notification handlers (will-resign-active, did-become-active).
  void applicationDidEnterBackground();
  void applicationDidEnterForeground();

  // The controllers whose view is shown, in the order they appeared (main
  // thread only).
  const std::vector<std::shared_ptr<Controller>>& controllerStack() const { return controller_stack_; }

 private:
  void MarkInFlight(Controller* controller);
  // After the current view's controller left the screen (main thread):
  // its presenter's view, else the newest view still open, is current.
  void MakeCurrentAfterLeaving(Controller* controller);
  void DropInFlight(Controller* controller);

  // Main thread only.
  std::vector<std::shared_ptr<Controller>> controller_stack_;
  // Constant after construction.
  std::vector<std::shared_ptr<plat::NotificationObserver>> observers_;
};

class TVKCaptureViewService : public TVKCaptureBase {
 public:
  static std::shared_ptr<TVKCaptureBase> captureService(std::shared_ptr<TVKOptions> options,
                                                        std::shared_ptr<TVKTelemetry> otel);
  // The instance made last (null before the first).
  static std::shared_ptr<TVKCaptureViewService> shared();
  TVKCaptureViewService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);

  std::string captureName() const override { return "view"; }
  TVKOptionalString captureType() const override { return "view"; }
  void onInstall(const std::shared_ptr<const TVKModuleConfig>& module) override;

  void swizzleUIViewControllersOfImage(const TVKOptionalString& imagePath);
  void swizzleUIViewController(plat::Class* cls);
  void swizzleLoadView(plat::Class* cls);
  void swizzleUIViewControllerForLoadView();
  // Main thread. YES when a root controller was found and walked.
  bool swizzleRootUIViewControllerFromApplication(const std::shared_ptr<plat::UIApplication>& application);
  void swizzleRootUIViewController(const std::shared_ptr<plat::UIViewController>& root);
  void swizzleRootViewControllerFromSceneDelegateNotification(const plat::Notification& notification);
  static std::shared_ptr<plat::UIApplication> findApplication();

  // Cross-platform page views (any thread).
  void flutterReportView(const TVKOptionalString& viewId, int64_t loadTime, bool enter,
                         const TVKOptionalString& name, const TVKOptionalString& method);
  static void flutterReportViewShared(const TVKOptionalString& viewId, int64_t loadTime, bool enter,
                                      const TVKOptionalString& name, const TVKOptionalString& method);

  std::shared_ptr<TVKCaptureViewPipeline> viewPipeline() const;
  // The images already searched.
  std::set<std::string> uiViewControllersOfSubclassesOfImages() const;

 private:
  struct FlutterView {
    std::shared_ptr<VynEvent> event;
    TVKDate entered;
  };
  void EndFlutterView(const FlutterView& view);
  void InstallOnMainThread();

  mutable plat::Mutex mu_;
  std::set<std::string> searched_images_ GUARDED_BY(mu_);
  std::map<std::string, FlutterView> flutter_views_ GUARDED_BY(mu_);
  std::shared_ptr<plat::NotificationObserver> scene_observer_ GUARDED_BY(mu_);
};
