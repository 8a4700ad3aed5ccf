// Table and collection views with their cells, and the delegate whose
// selection method the host implements.
//
// The host places cells at index paths (each cell becomes a subview of the
// view, in the order placed) and sets a delegate (held weakly). A user's tap
// on a row is selectRowAtIndexPath(): when the delegate responds to
// "tableView:didSelectRowAtIndexPath:" (for collections
// "collectionView:didSelectItemAtIndexPath:") it is sent
// void(std::shared_ptr<UITableView>, IndexPath). "setDelegate:" and
// "cellForRowAtIndexPath:" / "cellForItemAtIndexPath:" are runtime methods.
//
// Thread safety: main thread only, as every UI object.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/foundation/visibility.h"
#include "Platform/runtime/runtime.h"
#include "Platform/ui/ui_geometry.h"
#include "Platform/ui/ui_view.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

inline constexpr const char kTableViewDidSelectRow[] = "tableView:didSelectRowAtIndexPath:";
inline constexpr const char kCollectionViewDidSelectItem[] = "collectionView:didSelectItemAtIndexPath:";

class UITableViewCell : public UIView {
  PLAT_OBJECT(UITableViewCell)
  explicit UITableViewCell(Class* cls = nullptr) : UIView(cls) {}
  // Made on first use; its text is nullopt until the host sets one.
  std::shared_ptr<UILabel> textLabel();

 private:
  std::shared_ptr<UILabel> text_label_;
};

class UITableView : public UIView {
  PLAT_OBJECT(UITableView)
  explicit UITableView(Class* cls = nullptr) : UIView(cls) {}

  // "setDelegate:" void(std::shared_ptr<Object>).
  void setDelegate(std::shared_ptr<Object> delegate);
  std::shared_ptr<Object> delegate() const { return delegate_.lock(); }

  // "cellForRowAtIndexPath:" std::shared_ptr<UITableViewCell>(IndexPath);
  // null when no cell is placed there.
  std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(IndexPath path);
  void setCell(IndexPath path, const std::shared_ptr<UITableViewCell>& cell);

  // The user selects the row at `path`.
  void selectRowAtIndexPath(IndexPath path);

 private:
  friend class UITableViewBuiltIns;
  std::weak_ptr<Object> delegate_;
  std::map<IndexPath, std::shared_ptr<UITableViewCell>> cells_;
};

class UICollectionViewCell : public UIView {
  PLAT_OBJECT(UICollectionViewCell)
  explicit UICollectionViewCell(Class* cls = nullptr) : UIView(cls) {}
};

// A list cell; its default content configuration's text is the host's.
class UICollectionViewListCell : public UICollectionViewCell {
  PLAT_OBJECT(UICollectionViewListCell)
  explicit UICollectionViewListCell(Class* cls = nullptr) : UICollectionViewCell(cls) {}
  const std::optional<std::string>& defaultContentConfigurationText() const { return text_; }
  void setDefaultContentConfigurationText(std::optional<std::string> text) { text_ = std::move(text); }

 private:
  std::optional<std::string> text_;
};

class UICollectionView : public UIView {
  PLAT_OBJECT(UICollectionView)
  explicit UICollectionView(Class* cls = nullptr) : UIView(cls) {}

  void setDelegate(std::shared_ptr<Object> delegate);
  std::shared_ptr<Object> delegate() const { return delegate_.lock(); }
  // "cellForItemAtIndexPath:" std::shared_ptr<UICollectionViewCell>(IndexPath).
  std::shared_ptr<UICollectionViewCell> cellForItemAtIndexPath(IndexPath path);
  void setCell(IndexPath path, const std::shared_ptr<UICollectionViewCell>& cell);
  void selectItemAtIndexPath(IndexPath path);

 private:
  friend class UITableViewBuiltIns;
  std::weak_ptr<Object> delegate_;
  std::map<IndexPath, std::shared_ptr<UICollectionViewCell>> cells_;
};

}  // namespace tarvo::plat
PLAT_VISIBLE_END
