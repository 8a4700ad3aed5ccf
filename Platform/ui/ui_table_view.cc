/*
 * Implements table and collection views. Cells are stored in an ordered map keyed by index path,
 * and each placed cell is also made a subview. Setting the delegate and looking up a cell both go
 * through runtime messages, so a replaced runtime method sees every call. A selection is forwarded
 * to the delegate only when the delegate implements the selection selector. The built-in runtime
 * methods registered at the end reach the private fields through UITableViewBuiltIns, which both
 * view classes name as a friend.
 */
#include "Platform/ui/ui_table_view.h"

namespace tarvo::plat {

// Reaches the private state for the built-in implementations.
class UITableViewBuiltIns {
 public:
  // Stored weakly: the view does not keep its delegate alive.
  static void SetDelegate(UITableView* self, std::shared_ptr<Object> d) { self->delegate_ = d; }
  static void SetDelegate(UICollectionView* self, std::shared_ptr<Object> d) { self->delegate_ = d; }
  // Uses find rather than operator[], so looking up an empty path does not insert an entry.
  static std::shared_ptr<UITableViewCell> Cell(UITableView* self, IndexPath path) {
    auto it = self->cells_.find(path);
    return it == self->cells_.end() ? nullptr : it->second;
  }
  static std::shared_ptr<UICollectionViewCell> Cell(UICollectionView* self, IndexPath path) {
    auto it = self->cells_.find(path);
    return it == self->cells_.end() ? nullptr : it->second;
  }
};

// Created on the first call and attached as a subview; later calls return the same label.
std::shared_ptr<UILabel> UITableViewCell::textLabel() {
  if (!text_label_) {
    text_label_ = std::make_shared<UILabel>();
    addSubview(text_label_);
  }
  return text_label_;
}

void UITableView::setDelegate(std::shared_ptr<Object> delegate) {
  static const Selector kSel("setDelegate:");
  // Sent through the runtime rather than written to delegate_ directly, so a replaced
  // "setDelegate:" sees every assignment. The built-in implementation stores it.
  Send<void, std::shared_ptr<Object>>(this, kSel, std::move(delegate));
}

std::shared_ptr<UITableViewCell> UITableView::cellForRowAtIndexPath(IndexPath path) {
  static const Selector kSel("cellForRowAtIndexPath:");
  return Send<std::shared_ptr<UITableViewCell>, IndexPath>(this, kSel, path);
}

void UITableView::setCell(IndexPath path, const std::shared_ptr<UITableViewCell>& cell) {
  // operator[] inserts a null entry for a new path, so `old` is null there. The previous cell
  // leaves the hierarchy only when a different cell replaces it: placing A and then B at (0, 1)
  // removes A. Setting null removes the old cell and leaves a null entry, which lookup reports as
  // no cell.
  if (auto old = cells_[path]; old && old != cell) old->removeFromSuperview();
  cells_[path] = cell;
  // addSubview detaches the cell from its current parent first, so placing the same cell again
  // moves it to the end of the subviews.
  if (cell) addSubview(cell);
}

void UITableView::selectRowAtIndexPath(IndexPath path) {
  static const Selector kSel(kTableViewDidSelectRow);
  // With the weak delegate gone, or not answering the selector, the selection is dropped without a
  // message.
  std::shared_ptr<Object> delegate = delegate_.lock();
  if (!delegate || !RespondsToSelector(delegate.get(), kSel)) return;
  // shared_from_this needs the view to be owned by a shared_ptr. The strong pointer passed along
  // keeps the view alive while the delegate runs.
  auto self = std::static_pointer_cast<UITableView>(shared_from_this());
  Send<void, std::shared_ptr<UITableView>, IndexPath>(delegate.get(), kSel, std::move(self), path);
}

void UICollectionView::setDelegate(std::shared_ptr<Object> delegate) {
  static const Selector kSel("setDelegate:");
  Send<void, std::shared_ptr<Object>>(this, kSel, std::move(delegate));
}

std::shared_ptr<UICollectionViewCell> UICollectionView::cellForItemAtIndexPath(IndexPath path) {
  static const Selector kSel("cellForItemAtIndexPath:");
  return Send<std::shared_ptr<UICollectionViewCell>, IndexPath>(this, kSel, path);
}

void UICollectionView::setCell(IndexPath path, const std::shared_ptr<UICollectionViewCell>& cell) {
  // Same replacement rule as the table view: a cell is removed only when a different cell takes
  // its path.
  if (auto old = cells_[path]; old && old != cell) old->removeFromSuperview();
  cells_[path] = cell;
  if (cell) addSubview(cell);
}

void UICollectionView::selectItemAtIndexPath(IndexPath path) {
  static const Selector kSel(kCollectionViewDidSelectItem);
  std::shared_ptr<Object> delegate = delegate_.lock();
  // A collection selection is dropped under the same conditions as a table selection.
  if (!delegate || !RespondsToSelector(delegate.get(), kSel)) return;
  auto self = std::static_pointer_cast<UICollectionView>(shared_from_this());
  Send<void, std::shared_ptr<UICollectionView>, IndexPath>(delegate.get(), kSel, std::move(self), path);
}

PLAT_DEFINE_CLASS(UITableViewCell, UIView) {}
// The built-in implementations behind the two selectors that the wrapper methods send.
PLAT_DEFINE_CLASS(UITableView, UIView) {
  builder.Method("setDelegate:", [](UITableView* self, std::shared_ptr<Object> delegate) {
    UITableViewBuiltIns::SetDelegate(self, std::move(delegate));
  });
  builder.Method("cellForRowAtIndexPath:", [](UITableView* self, IndexPath path) {
    return UITableViewBuiltIns::Cell(self, path);
  });
}
PLAT_DEFINE_CLASS(UICollectionViewCell, UIView) {}
PLAT_DEFINE_CLASS(UICollectionViewListCell, UICollectionViewCell) {}
PLAT_DEFINE_CLASS(UICollectionView, UIView) {
  builder.Method("setDelegate:", [](UICollectionView* self, std::shared_ptr<Object> delegate) {
    UITableViewBuiltIns::SetDelegate(self, std::move(delegate));
  });
  builder.Method("cellForItemAtIndexPath:", [](UICollectionView* self, IndexPath path) {
    return UITableViewBuiltIns::Cell(self, path);
  });
}

}  // namespace tarvo::plat
