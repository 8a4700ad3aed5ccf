/*
 * Implements the view hierarchy and target-action dispatch. A view owns its subviews strongly and
 * points to its superview weakly, so a subtree lives as long as something holds its root. A
 * control keeps its targets weakly and routes every action through the runtime method
 * "sendAction:to:". The built-in implementation of that method sends the action to the target with
 * the control as sender.
 */
#include "Platform/ui/ui_view.h"

#include <algorithm>

#include "Platform/ui/ui_view_controller.h"

namespace tarvo::plat {

void UIView::addSubview(const std::shared_ptr<UIView>& view) {
  // A null view, or the view itself, is ignored.
  if (!view || view.get() == this) return;
  // Detaching first means a view that is already a subview here is moved to the end instead of
  // being listed twice.
  view->removeFromSuperview();
  view->superview_ = std::static_pointer_cast<UIView>(shared_from_this());
  subviews_.push_back(view);
}

void UIView::removeFromSuperview() {
  std::shared_ptr<UIView> parent = superview_.lock();
  // The weak link is cleared even when the parent is already gone, so the view counts as outside
  // any hierarchy either way.
  superview_.reset();
  if (!parent) return;
  auto& siblings = parent->subviews_;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [this](const std::shared_ptr<UIView>& v) { return v.get() == this; }),
                 siblings.end());
}

std::shared_ptr<Object> UIView::nextResponder() const {
  if (auto controller = view_delegate_.lock()) return controller;
  return superview_.lock();
}

void UIView::setViewDelegate(const std::shared_ptr<UIViewController>& controller) { view_delegate_ = controller; }

void UIControl::addTarget(const std::shared_ptr<Object>& target, Selector action) {
  // A null target, or a selector that tests false, is not recorded.
  if (!target || !action) return;
  targets_.push_back({target, action});
}

void UIControl::sendActionsForControlEvents() {
  // A copy: an action may add targets.
  const std::vector<TargetAction> targets = targets_;
  for (const auto& pair : targets) {
    // Dead targets are skipped but stay in targets_.
    if (auto target = pair.target.lock()) sendAction(pair.action, std::move(target));
  }
}

void UIControl::sendAction(Selector action, std::shared_ptr<Object> target) {
  static const Selector kSendAction("sendAction:to:");
  Send<void, Selector, std::shared_ptr<Object>>(this, kSendAction, action, std::move(target));
}

std::optional<std::string> UISegmentedControl::titleForSegmentAtIndex(int64_t index) const {
  // The signed index is range-checked before it is converted to size_t, so -1, the unselected
  // index, gives nullopt.
  if (index < 0 || index >= numberOfSegments()) return std::nullopt;
  return titles_[static_cast<size_t>(index)];
}

PLAT_DEFINE_CLASS(UIView, Object) {}
PLAT_DEFINE_CLASS(UILabel, UIView) {}
PLAT_DEFINE_CLASS(UIControl, UIView) {
  builder.Method("sendAction:to:", [](UIControl* self, Selector action, std::shared_ptr<Object> target) {
    // With a null target nothing is sent.
    if (!target) return;
    std::shared_ptr<Object> sender = self->shared_from_this();
    Send<void, std::shared_ptr<Object>>(target.get(), action, std::move(sender));
  });
}
PLAT_DEFINE_CLASS(UIButton, UIControl) {}
PLAT_DEFINE_CLASS(UISwitch, UIControl) {}
PLAT_DEFINE_CLASS(UIStepper, UIControl) {}
PLAT_DEFINE_CLASS(UISlider, UIControl) {}
PLAT_DEFINE_CLASS(UISegmentedControl, UIControl) {}
PLAT_DEFINE_CLASS(UIPageControl, UIControl) {}

}  // namespace tarvo::plat
