// Host classes of the UI capture tests: controllers that override the
// lifecycle (and call their superclass, as host code does), an application
// delegate that answers the main window, and a delegate of table and
// collection selections.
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
  using plat::UIViewController::UIViewController;
  int did_appear_calls = 0;
};

class HostChildController : public plat::UIViewController {
  PLAT_OBJECT(HostChildController)
  using plat::UIViewController::UIViewController;
};

// Found only by the search of the image (never in a tree at install).
class HostDetailController : public plat::UIViewController {
  PLAT_OBJECT(HostDetailController)
  using plat::UIViewController::UIViewController;
};

class HostAppDelegate : public plat::Object {
  PLAT_OBJECT(HostAppDelegate)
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
  HostSelectionDelegate() = default;
  explicit HostSelectionDelegate(plat::Class* cls) : plat::Object(cls) {}
  double handler_seconds = 0;
  int runs = 0;
};

// A delegate whose selection method lives in another object it forwards to.
class HostForwardingDelegate : public plat::Object {
  PLAT_OBJECT(HostForwardingDelegate)
  HostForwardingDelegate() = default;
  explicit HostForwardingDelegate(plat::Class* cls) : plat::Object(cls) {}
  std::shared_ptr<plat::Object> target;
};

}  // namespace tvk_ui_test
