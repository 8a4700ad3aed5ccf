/*
 * Implements view controllers on top of the runtime: each lifecycle method sends its selector, so
 * a host override or the built-in registered below runs. view() loads the root view lazily.
 * Children and presented controllers form the tree that appearance transitions walk: every
 * will-method runs before any did-method, and the visible flag flips in the did pass.
 */
#include "Platform/ui/ui_view_controller.h"

#include <algorithm>

namespace tarvo::plat {

void UIViewController::loadView() {
  // The selector is built once per method and reused on every call.
  static const Selector kSel("loadView");
  Send<void>(this, kSel);
}
void UIViewController::viewDidLoad() {
  static const Selector kSel("viewDidLoad");
  Send<void>(this, kSel);
}
void UIViewController::viewWillAppear(bool animated) {
  static const Selector kSel("viewWillAppear:");
  Send<void, bool>(this, kSel, animated);
}
void UIViewController::viewDidAppear(bool animated) {
  static const Selector kSel("viewDidAppear:");
  Send<void, bool>(this, kSel, animated);
}
void UIViewController::viewWillDisappear(bool animated) {
  static const Selector kSel("viewWillDisappear:");
  Send<void, bool>(this, kSel, animated);
}
void UIViewController::viewDidDisappear(bool animated) {
  static const Selector kSel("viewDidDisappear:");
  Send<void, bool>(this, kSel, animated);
}
void UIViewController::viewWillLayoutSubviews() {
  static const Selector kSel("viewWillLayoutSubviews");
  Send<void>(this, kSel);
}
void UIViewController::viewDidLayoutSubviews() {
  static const Selector kSel("viewDidLayoutSubviews");
  Send<void>(this, kSel);
}

std::shared_ptr<UIView> UIViewController::view() {
  if (!view_) {
    // loadView and viewDidLoad run only while no view is set; a later setView(nullptr) makes the
    // next call load again.
    loadView();
    // A "loadView" that sets no view still leaves the controller a view.
    if (!view_) setView(std::make_shared<UIView>());
    viewDidLoad();
  }
  return view_;
}

void UIViewController::setView(std::shared_ptr<UIView> view) {
  view_ = std::move(view);
  if (view_) view_->setViewDelegate(std::static_pointer_cast<UIViewController>(shared_from_this()));
}

void UIViewController::addChildViewController(const std::shared_ptr<UIViewController>& child) {
  if (!child || child.get() == this) return;
  // Detaching first keeps a controller in at most one parent's list, and turns re-adding to the
  // same parent into a move to the end. The child disappears first if it was visible.
  child->removeFromParentViewController();
  child->parent_ = std::static_pointer_cast<UIViewController>(shared_from_this());
  children_.push_back(child);
  // A child added to a hidden parent gets its view attached in the parent's next appear pass.
  if (visible_) {
    view()->addSubview(child->view());
    child->BeginAppearanceTransition(true);
  }
}

void UIViewController::removeFromParentViewController() {
  std::shared_ptr<UIViewController> parent = parent_.lock();
  if (!parent) return;
  // Keep this controller alive while it leaves its parent's list.
  std::shared_ptr<UIViewController> self = std::static_pointer_cast<UIViewController>(shared_from_this());
  if (visible_) BeginAppearanceTransition(false);
  if (view_) view_->removeFromSuperview();
  parent_.reset();
  auto& siblings = parent->children_;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
}

void UIViewController::presentViewController(const std::shared_ptr<UIViewController>& controller) {
  // Only one presented controller at a time; presenting again before dismissing is ignored.
  if (!controller || presented_) return;
  presented_ = controller;
  controller->presenting_ = std::static_pointer_cast<UIViewController>(shared_from_this());
  controller->BeginAppearanceTransition(true);
}

void UIViewController::dismissViewController() {
  // Taking the pointer out first means a hook that calls dismiss again finds nothing left to
  // dismiss.
  std::shared_ptr<UIViewController> presented = std::move(presented_);
  presented_.reset();
  if (!presented) return;
  presented->dismissViewController();  // what it presented goes first
  presented->BeginAppearanceTransition(false);
  presented->presenting_.reset();
}

void UIViewController::BeginAppearanceTransition(bool appearing) {
  // Only this controller's own flag is checked; the whole subtree follows it.
  if (visible_ == appearing) return;
  // Keep the tree alive through host code that may drop references.
  std::shared_ptr<Object> self = shared_from_this();
  WillTransition(appearing);
  DidTransition(appearing);
}

void UIViewController::WillTransition(bool appearing) {
  if (appearing) {
    view();
    // The tree's views are loaded and nested here, before any viewWillAppear runs.
    for (const auto& child : children_) view_->addSubview(child->view());
    viewWillAppear(false);
  } else {
    viewWillDisappear(false);
  }
  // Iterating a copy keeps the walk valid if a hook adds or removes children.
  const auto children = children_;
  for (const auto& child : children) child->WillTransition(appearing);
}

void UIViewController::DidTransition(bool appearing) {
  if (appearing) {
    // Layout runs before the flag flips. The flag is set before viewDidAppear and cleared before
    // viewDidDisappear, so isVisible() already reports the new state inside the did-hooks.
    viewWillLayoutSubviews();
    viewDidLayoutSubviews();
    visible_ = true;
    viewDidAppear(false);
  } else {
    visible_ = false;
    viewDidDisappear(false);
  }
  const auto children = children_;
  for (const auto& child : children) child->DidTransition(appearing);
}

PLAT_DEFINE_CLASS(UIViewController, Object) {
  // loadView installs a plain UIView; the other built-ins do nothing until a host overrides them.
  builder.Method("loadView", [](UIViewController* self) { self->setView(std::make_shared<UIView>()); });
  builder.Method("viewDidLoad", [](UIViewController*) {});
  builder.Method("viewWillAppear:", [](UIViewController*, bool) {});
  builder.Method("viewDidAppear:", [](UIViewController*, bool) {});
  builder.Method("viewWillDisappear:", [](UIViewController*, bool) {});
  builder.Method("viewDidDisappear:", [](UIViewController*, bool) {});
  builder.Method("viewWillLayoutSubviews", [](UIViewController*) {});
  builder.Method("viewDidLayoutSubviews", [](UIViewController*) {});
}

}  // namespace tarvo::plat
