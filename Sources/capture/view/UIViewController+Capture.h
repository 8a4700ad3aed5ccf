// Helpers over view controllers for view capture.
//
// Thread safety: main thread only (they read the controller tree).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/ui/ui_view_controller.h"

namespace UIViewControllerCapture {

// `root` first, then every controller below it through its children, depth
// first from a work list (take the last, append it, push its children).
std::vector<std::shared_ptr<plat::UIViewController>> subClassOfViewController(
    const std::shared_ptr<plat::UIViewController>& root);

// The controller's class name.
std::string controllerName(const plat::UIViewController& controller);

}  // namespace UIViewControllerCapture
