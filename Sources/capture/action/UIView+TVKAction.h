// How views and controls name themselves in action events: the action name
// (class name with the control's state or the view's frame), the method
// information, the view path through the superview chain, and the alert
// tests.
//
// Thread safety: main thread only (they read the view hierarchy).
#pragma once

#include <optional>
#include <string>

#include "Platform/ui/ui_geometry.h"
#include "Platform/ui/ui_view.h"

namespace UIViewTVKAction {

// "{{x, y},{width, height}}" of the frame, truncated to whole points.
std::string tvk_frameInfo(const plat::UIView& view);
// "{section, row}".
std::string tvk_indexPathInfo(const plat::IndexPath& path);

std::string tvk_actionName(plat::UIView& view);
std::string tvk_actionInfo(plat::UIView& view);
std::string tvk_xpath(const plat::UIView& view);
bool tvk_isAlertView(const plat::UIView& view);
bool tvk_isAlertClick(const plat::UIView& view);

// The index path stored on a cell while its selection is recorded.
std::optional<plat::IndexPath> StoredIndexPath(const plat::UIView& view);

}  // namespace UIViewTVKAction
