// View controllers of the simulated UI.
//
// A controller owns a root view, loaded on first use of view() through the
// runtime methods "loadView" then "viewDidLoad". Its appearance methods
// ("viewWillAppear:", "viewDidAppear:", "viewWillDisappear:",
// "viewDidDisappear:", each void(bool animated)) and layout methods
// ("viewWillLayoutSubviews", "viewDidLayoutSubviews") are runtime methods,
// so host overrides and installed hooks run when the UI drives them.
//
// The host drives appearance as the system would: a window's root
// controller appears when the window is made key and visible; presenting a
// controller makes it appear, dismissing it makes it disappear; children
// appear and disappear with their parent, and a child added to (removed
// from) a visible parent appears (disappears) at once. Each transition calls
// the will-methods of the whole tree (parent before children), then the
// did-methods in the same order.
//
// Thread safety: main thread only, as every UI object.
#pragma once

#include <memory>
#include <vector>

#include "Platform/foundation/visibility.h"
#include "Platform/runtime/runtime.h"
#include "Platform/ui/ui_view.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

class UIViewController : public Object {
  PLAT_OBJECT(UIViewController)
  explicit UIViewController(Class* cls = nullptr) : Object(cls) {}

  // Runtime methods.
  void loadView();
  void viewDidLoad();
  void viewWillAppear(bool animated);
  void viewDidAppear(bool animated);
  void viewWillDisappear(bool animated);
  void viewDidDisappear(bool animated);
  void viewWillLayoutSubviews();
  void viewDidLayoutSubviews();

  // The root view, loaded on first use.
  std::shared_ptr<UIView> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  // Sets the root view (what the built-in "loadView" does with a new UIView).
  void setView(std::shared_ptr<UIView> view);

  std::shared_ptr<UIViewController> parentViewController() const { return parent_.lock(); }
  const std::vector<std::shared_ptr<UIViewController>>& childViewControllers() const { return children_; }
  void addChildViewController(const std::shared_ptr<UIViewController>& child);
  void removeFromParentViewController();

  std::shared_ptr<UIViewController> presentedViewController() const { return presented_; }
  std::shared_ptr<UIViewController> presentingViewController() const { return presenting_.lock(); }
  // Presents `controller` over this one: it appears (this one stays shown).
  void presentViewController(const std::shared_ptr<UIViewController>& controller);
  // Dismisses the controller this one presented: it disappears.
  void dismissViewController();

  bool isVisible() const { return visible_; }

  // Appearance transitions of this controller's tree; used by windows and
  // containers (nothing happens when the tree is already in that state).
  void BeginAppearanceTransition(bool appearing);

 private:
  void WillTransition(bool appearing);
  void DidTransition(bool appearing);

  std::shared_ptr<UIView> view_;
  std::weak_ptr<UIViewController> parent_;
  std::vector<std::shared_ptr<UIViewController>> children_;
  std::shared_ptr<UIViewController> presented_;
  std::weak_ptr<UIViewController> presenting_;
  bool visible_ = false;
};

}  // namespace tarvo::plat
PLAT_VISIBLE_END
