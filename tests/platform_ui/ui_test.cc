// The simulated UI: appearance order of controller trees, table and
// collection selection through the host's delegate, control target-action,
// the scene notification and the process start time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/dispatch/notification_center.h"
#include "Platform/foundation/clock.h"
#include "Platform/ui/process_launch.h"
#include "Platform/ui/ui_table_view.h"
#include "Platform/ui/ui_view_controller.h"
#include "Platform/ui/ui_window.h"

namespace uitest {

// Shared log of lifecycle calls. A function-local static, so it exists before first use; the tree
// test clears it before each phase it checks.
std::vector<std::string>& Trace() {
  static std::vector<std::string> trace;
  return trace;
}

// A host controller that overrides the lifecycle and calls its superclass.
class TraceController : public plat::UIViewController {
  PLAT_OBJECT(TraceController)
  using plat::UIViewController::UIViewController;
  std::string tag;
};
PLAT_DEFINE_CLASS(TraceController, plat::UIViewController) {
  // Builds one method body per selector: it logs "tag.selector" on entry, then forwards to the
  // superclass so that class's own work still runs.
  auto step = [](const char* sel) {
    // `sel` is captured by value; it points at a string literal, which outlives the lambda.
    return [sel](TraceController* self, bool animated) {
      Trace().push_back(self->tag + "." + sel);
      // Lookup starts above TraceController::StaticClass(); sending to `self` normally would reach
      // this same override again.
      plat::SendSuper<void, bool>(TraceController::StaticClass(), self, sel, animated);
    };
  };
  builder.Method("viewDidLoad", [](TraceController* self) {
    Trace().push_back(self->tag + ".viewDidLoad");
    plat::SendSuper<void>(TraceController::StaticClass(), self, "viewDidLoad");
  });
  builder.Method("viewWillAppear:", step("viewWillAppear:"));
  builder.Method("viewDidAppear:", step("viewDidAppear:"));
  builder.Method("viewWillDisappear:", step("viewWillDisappear:"));
  builder.Method("viewDidDisappear:", step("viewDidDisappear:"));
}

// Records the index paths that tables and collections report as selected, and the senders of
// "tapped:" actions.
class SelectionDelegate : public plat::Object {
  PLAT_OBJECT(SelectionDelegate)
  SelectionDelegate() = default;
  explicit SelectionDelegate(plat::Class* cls) : plat::Object(cls) {}
  std::vector<plat::IndexPath> selected;
  std::vector<std::shared_ptr<plat::Object>> senders;
};
PLAT_DEFINE_CLASS(SelectionDelegate, plat::Object) {
  builder.Method(plat::kTableViewDidSelectRow,
                 [](SelectionDelegate* self, std::shared_ptr<plat::UITableView>, plat::IndexPath path) {
                   self->selected.push_back(path);
                 });
  builder.Method(plat::kCollectionViewDidSelectItem,
                 [](SelectionDelegate* self, std::shared_ptr<plat::UICollectionView>, plat::IndexPath path) {
                   self->selected.push_back(path);
                 });
  builder.Method("tapped:", [](SelectionDelegate* self, std::shared_ptr<plat::Object> sender) {
    self->senders.push_back(std::move(sender));
  });
}

std::shared_ptr<TraceController> Controller(const std::string& tag) {
  auto c = plat::Make<TraceController>();
  // The tag is set before any lifecycle method runs, because viewDidLoad is logged only once the
  // window is made key and visible.
  c->tag = tag;
  return c;
}

TEST(PlatformUiTest, ControllerTreeAppearsParentFirstAndChildrenFollowTheirParent) {
  Trace().clear();
  auto root = Controller("root");
  auto child = Controller("child");
  root->addChildViewController(child);
  auto window = plat::Make<plat::UIWindow>();
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  // Every viewDidLoad comes first, then each will-appear and did-appear step runs parent before
  // child.
  EXPECT_EQ(Trace(), (std::vector<std::string>{"root.viewDidLoad", "child.viewDidLoad", "root.viewWillAppear:",
                                               "child.viewWillAppear:", "root.viewDidAppear:",
                                               "child.viewDidAppear:"}));
  EXPECT_TRUE(child->isVisible());
  EXPECT_EQ(child->view()->superview(), root->view());
  EXPECT_EQ(root->view()->nextResponder(), root);

  // Presented over the root: only the presented tree appears; dismissing
  // makes it disappear and keeps the root shown.
  Trace().clear();
  auto modal = Controller("modal");
  root->presentViewController(modal);
  root->dismissViewController();
  // Only the modal tree is logged; the root receives no disappear or reappear calls while the
  // modal is presented and dismissed.
  EXPECT_EQ(Trace(), (std::vector<std::string>{"modal.viewDidLoad", "modal.viewWillAppear:", "modal.viewDidAppear:",
                                               "modal.viewWillDisappear:", "modal.viewDidDisappear:"}));
  EXPECT_TRUE(root->isVisible());
  EXPECT_FALSE(modal->isVisible());

  // A child removed from a visible parent disappears at once.
  Trace().clear();
  child->removeFromParentViewController();
  EXPECT_EQ(Trace(), (std::vector<std::string>{"child.viewWillDisappear:", "child.viewDidDisappear:"}));
  EXPECT_TRUE(root->childViewControllers().empty());
}

TEST(PlatformUiTest, SelectionReachesTheDelegateThroughTheRuntimeAndCellsSitInTheHierarchy) {
  auto table = plat::Make<plat::UITableView>();
  auto delegate = plat::Make<SelectionDelegate>();
  table->setDelegate(delegate);
  EXPECT_EQ(table->delegate(), delegate);
  auto cell = plat::Make<plat::UITableViewCell>();
  table->setCell({1, 2}, cell);
  EXPECT_EQ(table->cellForRowAtIndexPath({1, 2}), cell);
  EXPECT_EQ(table->cellForRowAtIndexPath({0, 0}), nullptr);
  // Setting a cell makes it a subview of the table.
  EXPECT_EQ(cell->superview(), table);
  table->selectRowAtIndexPath({1, 2});
  ASSERT_EQ(delegate->selected.size(), 1u);
  EXPECT_EQ(delegate->selected[0], (plat::IndexPath{1, 2}));

  auto collection = plat::Make<plat::UICollectionView>();
  collection->setDelegate(delegate);
  collection->selectItemAtIndexPath({0, 4});
  EXPECT_EQ(delegate->selected.size(), 2u);

  // A delegate that does not implement the selection method is not sent it
  // (no unrecognised-selector path); a delegate that is gone is not either.
  auto silent = plat::Make<plat::UIView>();
  // UIView has no selection method, so selecting sends nothing and nothing fails; a null delegate
  // is skipped as well.
  table->setDelegate(silent);
  table->selectRowAtIndexPath({1, 2});
  table->setDelegate(nullptr);
  table->selectRowAtIndexPath({1, 2});
  // Still two: neither the silent nor the null delegate added an entry.
  EXPECT_EQ(delegate->selected.size(), 2u);
}

TEST(PlatformUiTest, ControlsSendTheirActionsThroughSendActionToTargetsStillAlive) {
  auto button = plat::Make<plat::UIButton>();
  auto target = plat::Make<SelectionDelegate>();
  button->addTarget(target, "tapped:");
  {
    // `gone` is destroyed at the end of this block, before any action is sent.
    auto gone = plat::Make<SelectionDelegate>();
    button->addTarget(gone, "tapped:");
  }
  int hooked = 0;
  // Kept so the replacement can call through to it and so it can be put back afterwards.
  plat::Imp previous = plat::UIControl::StaticClass()->MethodImplementation("sendAction:to:");
  plat::UIControl::StaticClass()->ReplaceMethod(
      "sendAction:to:", plat::ImpWithBlock([&hooked, previous](plat::UIControl* self, plat::Selector action,
                                                               std::shared_ptr<plat::Object> t) {
        // Counts each sendAction:to: call, then forwards it unchanged to the saved implementation.
        ++hooked;
        plat::Invoke<void, plat::Selector, std::shared_ptr<plat::Object>>(previous, self, "sendAction:to:", action,
                                                                           std::move(t));
      }));
  button->sendActionsForControlEvents();
  // Restored before the expectations, so a failing ASSERT cannot leave UIControl hooked for later
  // tests.
  plat::UIControl::StaticClass()->ReplaceMethod("sendAction:to:", previous);
  // One call only: the destroyed target is passed over before sendAction:to: is reached.
  EXPECT_EQ(hooked, 1);
  ASSERT_EQ(target->senders.size(), 1u);
  EXPECT_EQ(target->senders[0], button);
}

TEST(PlatformUiTest, SceneConnectPostsItselfAndAnswersItsWindows) {
  auto scene = plat::Make<plat::UIScene>();
  auto window = plat::Make<plat::UIWindow>();
  scene->addWindow(window);
  const void* seen = nullptr;
  auto observer = plat::NotificationCenter::Default().AddObserver(
      std::string(plat::kUISceneWillConnectNotification), nullptr, nullptr,
      [&seen](const plat::Notification& n) { seen = n.object; });
  scene->connect();
  plat::NotificationCenter::Default().RemoveObserver(observer);
  // Compared by pointer identity with the scene itself.
  EXPECT_EQ(seen, static_cast<const plat::Object*>(scene.get()));
  EXPECT_EQ(scene->windows(), (std::vector<std::shared_ptr<plat::UIWindow>>{window}));
  // Two calls answer the same instance.
  EXPECT_EQ(plat::UIApplication::sharedApplication(), plat::UIApplication::sharedApplication());
}

TEST(PlatformUiTest, ProcessStartIsInThePastOfThisProcess) {
  std::optional<double> start = plat::ProcessStartBootSeconds();
  ASSERT_TRUE(start.has_value());
  const double now = plat::GetClock().BootSeconds();
  EXPECT_LE(*start, now);
  // The 600-second bound is the ten minutes in the message.
  EXPECT_GT(*start, now - 600) << "this test process started less than ten minutes ago";
}

}  // namespace uitest
