/*
 * Builds the strings that describe a view in action events and tests whether a view belongs to an
 * alert. The action name checks the view against a fixed order of cell and control kinds and
 * appends the first state it finds (text, title, value, page, switch state), falling back to the
 * frame. List cells fall back to the index path that the selection pipeline stores on them while
 * it records. The method information names the list selection method for cells, and the path walks
 * the superviews from the view up to the root.
 */
#include "capture/action/UIView+TVKAction.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Platform/foundation/format.h"
#include "Platform/ui/ui_table_view.h"
#include "core/event/TVKEventKeys.h"
#include "core/utils/NSNumber+TVK.h"

namespace UIViewTVKAction {
namespace {

// Casts toward zero, so x=12.7 writes 12 and x=-0.5 writes 0.
long Trunc(double v) { return static_cast<long>(v); }

std::string ClassName(const plat::Object& o) { return o.GetClass()->name(); }

using plat::Format;


// `value` rounded to two decimals the way "%.2f" writes it.
double RoundTwo(double value) {
  // Rounded through text so the number matches its two-decimal form: 3.14159 prints "3.14" and
  // parses back as 3.14.
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.2f", value);
  return std::strtod(buf, nullptr);
}

// Fallback name, e.g. "UIView(frame={{0, 44}, {320, 44}})"; this form has a space after the middle
// comma, while tvk_frameInfo does not.
std::string WithFrame(const plat::UIView& view) {
  const plat::CGRect f = view.frame();
  return Format("%s(frame={{%ld, %ld}, {%ld, %ld}})", ClassName(view).c_str(), Trunc(f.x), Trunc(f.y),
                Trunc(f.width), Trunc(f.height));
}

std::string WithText(const plat::UIView& view, const std::string& text) {
  return ClassName(view) + "(text=" + text + ")";
}

// For example, a page control on page 2 gives "UIPageControl(frame={{10, 20},{100, 30}}, page=2)".
std::string WithNumber(const plat::UIView& view, const std::string& number, const char* key) {
  return ClassName(view) + "(frame=" + tvk_frameInfo(view) + ", " + key + "=" + number + ")";
}

std::string WithIndexPath(const plat::UIView& view, const plat::IndexPath& path) {
  return ClassName(view) + "(frame=" + tvk_frameInfo(view) + ", index=" + tvk_indexPathInfo(path) + ")";
}

bool NonEmpty(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

// Walks the class and each superclass by name, so a subclass of a named class also matches.
bool IsKindOfName(const plat::Object& o, const char* name) {
  for (const plat::Class* c = o.GetClass(); c != nullptr; c = c->superclass())
    if (c->name() == name) return true;
  return false;
}

}  // namespace

std::string tvk_frameInfo(const plat::UIView& view) {
  const plat::CGRect f = view.frame();
  return Format("{{%ld, %ld},{%ld, %ld}}", Trunc(f.x), Trunc(f.y), Trunc(f.width), Trunc(f.height));
}

std::string tvk_indexPathInfo(const plat::IndexPath& path) {
  return Format("{%ld, %ld}", static_cast<long>(path.section), static_cast<long>(path.row));
}

// Empty when nothing is stored, as happens outside a selection record.
std::optional<plat::IndexPath> StoredIndexPath(const plat::UIView& view) {
  if (auto p = view.GetAssociatedObject<plat::IndexPath>(TVK_UX_ACTION_INDEXPATH)) return *p;
  return std::nullopt;
}

std::string tvk_actionName(plat::UIView& view) {
  // Order matters: cells are tested before the controls, and within a cell the label text comes
  // first, then the stored index path, then the frame.
  if (auto* cell = dynamic_cast<plat::UITableViewCell*>(&view)) {
    if (auto text = cell->textLabel()->text()) return WithText(view, *text);
    if (auto path = StoredIndexPath(view)) return WithIndexPath(view, *path);
    return WithFrame(view);
  }
  if (auto* cell = dynamic_cast<plat::UICollectionViewListCell*>(&view)) {
    if (auto text = cell->defaultContentConfigurationText()) return WithText(view, *text);
    if (auto path = StoredIndexPath(view)) return WithIndexPath(view, *path);
    return WithFrame(view);
  }
  if (auto* button = dynamic_cast<plat::UIButton*>(&view)) {
    // An empty title counts as no title, so the frame names the button.
    return NonEmpty(button->currentTitle()) ? WithText(view, *button->currentTitle()) : WithFrame(view);
  }
  if (auto* label = dynamic_cast<plat::UILabel*>(&view)) {
    return NonEmpty(label->text()) ? WithText(view, *label->text()) : WithFrame(view);
  }
  if (auto* segmented = dynamic_cast<plat::UISegmentedControl*>(&view)) {
    // The selected segment's title names the action.
    auto title = segmented->titleForSegmentAtIndex(segmented->selectedSegmentIndex());
    return title ? WithText(view, *title) : WithFrame(view);
  }
  if (auto* stepper = dynamic_cast<plat::UIStepper*>(&view)) {
    return WithNumber(view, NSNumberTVK::tvk_decimalText(RoundTwo(stepper->value())), "step");
  }
  if (auto* slider = dynamic_cast<plat::UISlider*>(&view)) {
    return WithNumber(view, NSNumberTVK::tvk_decimalText(RoundTwo(slider->value())), "index");
  }
  if (auto* page = dynamic_cast<plat::UIPageControl*>(&view)) {
    return WithNumber(view, std::to_string(page->currentPage()), "page");
  }
  if (auto* toggle = dynamic_cast<plat::UISwitch*>(&view)) {
    return WithText(view, toggle->isOn() ? "on" : "off");
  }
  return WithFrame(view);
}

// Cells get the list selection selector, with the stored index while a record runs, e.g. selector
// plus "(index={0, 3})"; any other view reuses its action name.
std::string tvk_actionInfo(plat::UIView& view) {
  const char* selection = nullptr;
  if (dynamic_cast<plat::UITableViewCell*>(&view) != nullptr) selection = plat::kTableViewDidSelectRow;
  if (dynamic_cast<plat::UICollectionViewListCell*>(&view) != nullptr) selection = plat::kCollectionViewDidSelectItem;
  if (selection == nullptr) return tvk_actionName(view);
  if (auto path = StoredIndexPath(view)) return std::string(selection) + "(index=" + tvk_indexPathInfo(*path) + ")";
  return selection;
}

// Each step adds ClassName[i], where i is the view's position among its parent's subviews (0 for
// the root); parts are gathered from the leaf up and joined in reverse, e.g.
// "/UIWindow[0]/UIView[0]/UIButton[2]".
std::string tvk_xpath(const plat::UIView& view) {
  std::vector<std::string> parts;
  std::shared_ptr<const plat::UIView> keep;
  const plat::UIView* current = &view;
  while (current != nullptr) {
    long index = 0;
    std::shared_ptr<plat::UIView> parent = current->superview();
    if (parent) {
      const auto& siblings = parent->subviews();
      for (size_t i = 0; i < siblings.size(); ++i)
        if (siblings[i].get() == current) index = static_cast<long>(i);
    }
    parts.push_back(ClassName(*current) + "[" + std::to_string(index) + "]");
    // keep holds the parent's shared pointer so the raw current pointer stays valid through the
    // next step.
    keep = parent;
    current = parent.get();
  }
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!path.empty()) path += "/";
    path += *it;
  }
  return "/" + path;
}

// Follows the responder chain rather than only the superviews, so the controller that owns an
// alert's view is tested as well; the walk ends after the first responder that is not a UIView.
bool tvk_isAlertView(const plat::UIView& view) {
  std::shared_ptr<const plat::Object> keep;
  const plat::Object* current = &view;
  while (current != nullptr) {
    for (const char* name : {"UIAlertView", "UIActionSheet", "UIAlertController"})
      if (IsKindOfName(*current, name)) return true;
    const auto* as_view = dynamic_cast<const plat::UIView*>(current);
    std::shared_ptr<plat::Object> next = as_view ? as_view->nextResponder() : nullptr;
    keep = next;
    current = next.get();
  }
  return false;
}

// Matched by exact class name, so subclasses of these classes do not count.
bool tvk_isAlertClick(const plat::UIView& view) {
  const std::string& name = view.GetClass()->name();
  return name == "_UIInterfaceActionCustomViewRepresentationView" || name == "_UIAlertControllerCollectionViewCell";
}

}  // namespace UIViewTVKAction
