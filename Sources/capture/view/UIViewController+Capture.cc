/*
 * Lists a controller tree in depth-first preorder using an explicit stack, and names a controller
 * by its class.
 */
#include "capture/view/UIViewController+Capture.h"

namespace UIViewControllerCapture {

std::vector<std::shared_ptr<plat::UIViewController>> subClassOfViewController(
    const std::shared_ptr<plat::UIViewController>& root) {
  std::vector<std::shared_ptr<plat::UIViewController>> out;
  if (!root) return out;
  std::vector<std::shared_ptr<plat::UIViewController>> work{root};
  while (!work.empty()) {
    std::shared_ptr<plat::UIViewController> last = std::move(work.back());
    work.pop_back();
    // Children are pushed in order and popped last first, so root R with children A and B gives R,
    // B's subtree, then A's.
    out.push_back(last);
    for (const auto& child : last->childViewControllers()) work.push_back(child);
  }
  return out;
}

std::string controllerName(const plat::UIViewController& controller) { return controller.GetClass()->name(); }

}  // namespace UIViewControllerCapture
