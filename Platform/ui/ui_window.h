// Windows, the application object of the runtime and scenes.
//
// A UIWindow holds a root view controller; makeKeyAndVisible() puts the
// root's view in the window and makes the root's tree appear.
//
// UIApplication is the runtime face of the application (plat::Application
// keeps the state and posts the lifecycle notifications): the class method
// "sharedApplication" answers the one instance; its "delegate" (an object
// the host sets, held strongly) may answer "window"
// std::shared_ptr<UIWindow>() with the application's main window.
//
// A UIScene (from OS 13) holds windows ("windows" answers
// std::vector<std::shared_ptr<UIWindow>>); connect() posts
// kUISceneWillConnectNotification on the main thread with the scene, as a
// plat::Object pointer, for object.
//
// Thread safety: main thread only, except UIApplication::sharedApplication()
// and delegate(), which any thread may read.
#pragma once

#include <memory>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/visibility.h"
#include "Platform/runtime/runtime.h"
#include "Platform/ui/ui_view.h"
#include "Platform/ui/ui_view_controller.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

inline constexpr const char kUISceneWillConnectNotification[] = "UISceneWillConnectNotification";

class UIWindow : public UIView {
  PLAT_OBJECT(UIWindow)
  explicit UIWindow(Class* cls = nullptr) : UIView(cls) {}
  std::shared_ptr<UIViewController> rootViewController() const { return root_; }
  void setRootViewController(std::shared_ptr<UIViewController> root);
  void makeKeyAndVisible();
  bool isKeyWindow() const { return key_; }

 private:
  std::shared_ptr<UIViewController> root_;
  bool key_ = false;
};

class UIApplication : public Object {
  PLAT_OBJECT(UIApplication)
  explicit UIApplication(Class* cls = nullptr) : Object(cls) {}
  // Through the class method "sharedApplication".
  static std::shared_ptr<UIApplication> sharedApplication();
  // "delegate" std::shared_ptr<Object>().
  std::shared_ptr<Object> delegate();
  void setDelegate(std::shared_ptr<Object> delegate);

 private:
  friend class UIApplicationBuiltIns;
  mutable Mutex mu_;
  std::shared_ptr<Object> delegate_ GUARDED_BY(mu_);
};

class UIScene : public Object {
  PLAT_OBJECT(UIScene)
  explicit UIScene(Class* cls = nullptr) : Object(cls) {}
  // "windows".
  std::vector<std::shared_ptr<UIWindow>> windows();
  void addWindow(std::shared_ptr<UIWindow> window) { windows_.push_back(std::move(window)); }
  // Posts kUISceneWillConnectNotification (on the main thread).
  void connect();

 private:
  friend class UIApplicationBuiltIns;
  std::vector<std::shared_ptr<UIWindow>> windows_;
};

}  // namespace tarvo::plat
PLAT_VISIBLE_END
