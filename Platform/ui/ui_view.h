// Views and the standard controls of the simulated UI.
//
// A UIView has a frame and a place in a view hierarchy (a weak superview and
// strong subviews, in order). Its next responder is the view controller
// whose root view it is, else its superview. Controls keep their state
// (title, text, on/off, value, segment, page) as the host sets it and send
// their target-action pairs through "sendAction:to:", a runtime method, so a
// replaced implementation sees every action a control sends.
//
// Thread safety: like the platform's UI, these objects belong to the main
// thread; call them only there. (Runtime dispatch and associated objects are
// thread-safe in themselves.)
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/foundation/visibility.h"
#include "Platform/runtime/runtime.h"
#include "Platform/ui/ui_geometry.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

class UIViewController;

class UIView : public Object {
  PLAT_OBJECT(UIView)
  explicit UIView(Class* cls = nullptr) : Object(cls) {}

  CGRect frame() const { return frame_; }
  void setFrame(CGRect frame) { frame_ = frame; }

  // Null for a view outside any hierarchy (or whose superview is gone).
  std::shared_ptr<UIView> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
  // Moves `view` to the end of this view's subviews (out of its old parent).
  void addSubview(const std::shared_ptr<UIView>& view);
  void removeFromSuperview();

  const std::optional<std::string>& accessibilityIdentifier() const { return accessibility_identifier_; }
  void setAccessibilityIdentifier(std::optional<std::string> identifier) {
    accessibility_identifier_ = std::move(identifier);
  }

  // The controller whose root view this is, else the superview; null at the
  // top of the chain.
  std::shared_ptr<Object> nextResponder() const;
  // Set by UIViewController for its root view.
  void setViewDelegate(const std::shared_ptr<UIViewController>& controller);

 private:
  CGRect frame_;
  std::weak_ptr<UIView> superview_;
  std::vector<std::shared_ptr<UIView>> subviews_;
  std::optional<std::string> accessibility_identifier_;
  std::weak_ptr<UIViewController> view_delegate_;
};

class UILabel : public UIView {
  PLAT_OBJECT(UILabel)
  explicit UILabel(Class* cls = nullptr) : UIView(cls) {}
  const std::optional<std::string>& text() const { return text_; }
  void setText(std::optional<std::string> text) { text_ = std::move(text); }

 private:
  std::optional<std::string> text_;
};

// A view that sends actions to targets. Targets are held weakly.
class UIControl : public UIView {
  PLAT_OBJECT(UIControl)
  explicit UIControl(Class* cls = nullptr) : UIView(cls) {}

  // `action` is sent to `target` with the control as its one argument
  // (void(std::shared_ptr<Object> sender)).
  void addTarget(const std::shared_ptr<Object>& target, Selector action);
  // What a touch that ends inside the control does: "sendAction:to:" for
  // every target still alive, in the order added.
  void sendActionsForControlEvents();
  // "sendAction:to:" void(Selector, std::shared_ptr<Object>).
  void sendAction(Selector action, std::shared_ptr<Object> target);

  bool isSelected() const { return selected_; }
  void setSelected(bool selected) { selected_ = selected; }

 private:
  struct TargetAction {
    std::weak_ptr<Object> target;
    Selector action;
  };
  std::vector<TargetAction> targets_;
  bool selected_ = false;
};

class UIButton : public UIControl {
  PLAT_OBJECT(UIButton)
  explicit UIButton(Class* cls = nullptr) : UIControl(cls) {}
  const std::optional<std::string>& currentTitle() const { return title_; }
  void setTitle(std::optional<std::string> title) { title_ = std::move(title); }

 private:
  std::optional<std::string> title_;
};

class UISwitch : public UIControl {
  PLAT_OBJECT(UISwitch)
  explicit UISwitch(Class* cls = nullptr) : UIControl(cls) {}
  bool isOn() const { return on_; }
  void setOn(bool on) { on_ = on; }

 private:
  bool on_ = false;
};

class UIStepper : public UIControl {
  PLAT_OBJECT(UIStepper)
  explicit UIStepper(Class* cls = nullptr) : UIControl(cls) {}
  double value() const { return value_; }
  void setValue(double value) { value_ = value; }

 private:
  double value_ = 0;
};

class UISlider : public UIControl {
  PLAT_OBJECT(UISlider)
  explicit UISlider(Class* cls = nullptr) : UIControl(cls) {}
  float value() const { return value_; }
  void setValue(float value) { value_ = value; }

 private:
  float value_ = 0;
};

class UISegmentedControl : public UIControl {
  PLAT_OBJECT(UISegmentedControl)
  explicit UISegmentedControl(Class* cls = nullptr) : UIControl(cls) {}
  void setTitles(std::vector<std::optional<std::string>> titles) { titles_ = std::move(titles); }
  int64_t numberOfSegments() const { return static_cast<int64_t>(titles_.size()); }
  // nullopt for an index out of range or a segment without title.
  std::optional<std::string> titleForSegmentAtIndex(int64_t index) const;
  int64_t selectedSegmentIndex() const { return selected_segment_; }
  void setSelectedSegmentIndex(int64_t index) { selected_segment_ = index; }

 private:
  std::vector<std::optional<std::string>> titles_;
  int64_t selected_segment_ = -1;
};

class UIPageControl : public UIControl {
  PLAT_OBJECT(UIPageControl)
  explicit UIPageControl(Class* cls = nullptr) : UIControl(cls) {}
  int64_t currentPage() const { return current_page_; }
  void setCurrentPage(int64_t page) { current_page_ = page; }

 private:
  int64_t current_page_ = 0;
};

// Makes an instance of the C++ class T (or of the runtime class `cls`,
// which must derive from T's runtime class).
template <typename T>
std::shared_ptr<T> Make(Class* cls = nullptr) {
  return std::make_shared<T>(cls);
}

}  // namespace tarvo::plat
PLAT_VISIBLE_END
