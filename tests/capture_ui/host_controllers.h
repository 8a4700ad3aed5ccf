// Host classes of the UI capture tests: controllers that override the
// lifecycle (and call their superclass, as host code does), an application
// delegate that answers the main window, and a delegate of table and
// collection selections.
//
// They live in a shared library of their own (host_controllers.cc), as a
// host's classes live in the host's images: the test program opens it with
// the platform's loader, so the search of loaded images for controller
// classes runs over a real image. The library defines the classes against
// the runtime of the test program (which exports it, ENABLE_EXPORTS), never
// a copy of its own. The test program therefore never names a class's
// StaticClass() nor constructs one: it finds each class by its runtime name
// and makes instances through the class method "new" (MakeHost below), and
// it calls no virtual function through a host class's static type (the
// compiler could bind such a call to the class's code, which it cannot link).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/ui/ui_table_view.h"
#include "Platform/ui/ui_view_controller.h"
#include "Platform/ui/ui_window.h"

namespace tvk_ui_test {

// Time (fake clock) each lifecycle step of HostRootController takes.
inline constexpr double kLoadViewSeconds = 0.030;
inline constexpr double kWillAppearSeconds = 0.005;

// Overrides loadView, viewWillAppear: and viewDidAppear: and calls super in
// each; the fake clock advances inside loadView and viewWillAppear:.
class HostRootController : public plat::UIViewController {
  PLAT_OBJECT(HostRootController)
  static constexpr char kRuntimeName[] = "HostRootController";
  using plat::UIViewController::UIViewController;
  int did_appear_calls = 0;
};

class HostChildController : public plat::UIViewController {
  PLAT_OBJECT(HostChildController)
  static constexpr char kRuntimeName[] = "HostChildController";
  using plat::UIViewController::UIViewController;
};

// Found only by the search of the image (never in a tree at install).
class HostDetailController : public plat::UIViewController {
  PLAT_OBJECT(HostDetailController)
  static constexpr char kRuntimeName[] = "HostDetailController";
  using plat::UIViewController::UIViewController;
};

class HostAppDelegate : public plat::Object {
  PLAT_OBJECT(HostAppDelegate)
  static constexpr char kRuntimeName[] = "HostAppDelegate";
  HostAppDelegate() = default;
  explicit HostAppDelegate(plat::Class* cls) : plat::Object(cls) {}
  std::shared_ptr<plat::UIWindow> window;
  std::atomic<int> window_reads{0};
  std::atomic<int> window_reads_off_main{0};
};

// Implements both selection methods; the handler advances the fake clock
// by handler_seconds and counts its runs.
class HostSelectionDelegate : public plat::Object {
  PLAT_OBJECT(HostSelectionDelegate)
  static constexpr char kRuntimeName[] = "HostSelectionDelegate";
  HostSelectionDelegate() = default;
  explicit HostSelectionDelegate(plat::Class* cls) : plat::Object(cls) {}
  double handler_seconds = 0;
  int runs = 0;
};

// A delegate whose selection method lives in another object it forwards to.
class HostForwardingDelegate : public plat::Object {
  PLAT_OBJECT(HostForwardingDelegate)
  static constexpr char kRuntimeName[] = "HostForwardingDelegate";
  HostForwardingDelegate() = default;
  explicit HostForwardingDelegate(plat::Class* cls) : plat::Object(cls) {}
  std::shared_ptr<plat::Object> target;
};

// The host library's path (as opened) and the class named `name` in it; the
// first call opens the library and ends the program with the loader's error
// when that fails.
const std::string& HostLibraryPath();
plat::Class* HostClassNamed(const char* name);

template <typename T>
plat::Class* HostClass() {
  return HostClassNamed(T::kRuntimeName);
}

// A new instance of the host class T, made by the library's code.
template <typename T>
std::shared_ptr<T> MakeHost() {
  static const plat::Selector kNew("new");
  return std::static_pointer_cast<T>(plat::Send<std::shared_ptr<plat::Object>>(HostClass<T>(), kNew));
}

}  // namespace tvk_ui_test
