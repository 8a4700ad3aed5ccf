/*
 * Windows show their root controller's tree once made key: the root's view becomes a subview and
 * the tree appears. Replacing the root makes the old tree disappear first. UIApplication is one
 * lazily created instance answered by a runtime class method, and its delegate is read and written
 * under a mutex. A scene keeps its windows and announces connection on the main queue.
 */
#include "Platform/ui/ui_window.h"

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/dispatch/notification_center.h"
#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat {

// Friend of both classes, so the built-in runtime methods can read their private state.
class UIApplicationBuiltIns {
 public:
  static std::shared_ptr<Object> Delegate(UIApplication* app) {
    MutexLock lock(app->mu_);
    return app->delegate_;
  }
  static std::vector<std::shared_ptr<UIWindow>> Windows(UIScene* scene) { return scene->windows_; }
};

void UIWindow::setRootViewController(std::shared_ptr<UIViewController> root) {
  if (root_ && root_ != root) {
    root_->BeginAppearanceTransition(false);
    // The view is touched only if loaded, so removing an unloaded root never triggers loadView.
    if (root_->isViewLoaded()) root_->view()->removeFromSuperview();
  }
  root_ = std::move(root);
  // Before the window is key, the root is only stored; makeKeyAndVisible shows it later.
  if (root_ && key_) {
    addSubview(root_->view());
    root_->BeginAppearanceTransition(true);
  }
}

void UIWindow::makeKeyAndVisible() {
  // The key flag is set even without a root, so a root set afterwards appears at once.
  key_ = true;
  if (!root_) return;
  addSubview(root_->view());
  root_->BeginAppearanceTransition(true);
}

std::shared_ptr<UIApplication> UIApplication::sharedApplication() {
  static const Selector kSel("sharedApplication");
  return Send<std::shared_ptr<UIApplication>>(StaticClass(), kSel);
}

std::shared_ptr<Object> UIApplication::delegate() {
  static const Selector kSel("delegate");
  return Send<std::shared_ptr<Object>>(this, kSel);
}

void UIApplication::setDelegate(std::shared_ptr<Object> delegate) {
  MutexLock lock(mu_);
  delegate_ = std::move(delegate);
}

std::vector<std::shared_ptr<UIWindow>> UIScene::windows() {
  static const Selector kSel("windows");
  return Send<std::vector<std::shared_ptr<UIWindow>>>(this, kSel);
}

void UIScene::connect() {
  std::shared_ptr<Object> self = shared_from_this();
  // Capturing a strong pointer keeps the scene alive until an async post runs.
  auto post = [self] {
    NotificationCenter::Default().Post(kUISceneWillConnectNotification, static_cast<const Object*>(self.get()));
  };
  auto main = MainQueue();
  // On the main thread observers run before connect() returns; elsewhere they run later.
  if (main->IsCurrent()) {
    post();
  } else {
    main->Async(post);
  }
}

PLAT_DEFINE_CLASS(UIWindow, UIView) {}
PLAT_DEFINE_CLASS(UIApplication, Object) {
  builder.ClassMethod("sharedApplication", [](Class*) -> std::shared_ptr<UIApplication> {
    // NoDestructor keeps the one instance alive through static destruction.
    static NoDestructor<std::shared_ptr<UIApplication>> app(std::make_shared<UIApplication>());
    return *app;
  });
  builder.Method("delegate", [](UIApplication* self) { return UIApplicationBuiltIns::Delegate(self); });
}
PLAT_DEFINE_CLASS(UIScene, Object) {
  builder.Method("windows", [](UIScene* self) { return UIApplicationBuiltIns::Windows(self); });
}

}  // namespace tarvo::plat
