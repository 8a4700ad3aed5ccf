// View capture: events per appearance with their attributes and times,
// referrers through the controller tree, resign-active and become-active,
// the in-flight count that defers an uninstall, the image search and the
// root walk, the forwarding walk and cross-platform page views.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <set>

#include "Platform/foundation/clock.h"
#include "Platform/loader/loader.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/system/process_info.h"
#include "Platform/ui/application.h"
#include "capture/view/TVKCaptureViewService.h"
#include "capture/view/TVKClassHelper.h"
#include "capture/view/TVKSubClassFinder.h"
#include "capture/view/UIViewController+Capture.h"
#include "core/event/TVKClock.h"
#include "core/images/TVKBinaryImageCache.h"
#include "host_controllers.h"
#include "ui_capture_support.h"

namespace {

using tvk_capture_test::LogCapture;
using tvk_capture_test::Module;
using tvk_capture_test::VerboseLogging;
using tvk_ui_test::Hub;
using tvk_ui_test::RecordingTelemetry;
using namespace tvk_ui_test;

bool IsInteger(const std::string& s) { return std::regex_match(s, std::regex("[0-9]+")); }

// Pumps the main run loop until `done` (the image search hops through the
// work queue and back to the main queue).
bool PumpUntil(const std::function<bool()>& done) { return plat::RunLoop::Main().RunUntil(done, 5.0); }

class ViewCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVKClock::ResetForTest();
    plat::UIApplication::sharedApplication()->setDelegate(app_delegate_);
    service_ = std::static_pointer_cast<TVKCaptureViewService>(TVKCaptureViewService::captureService(h_.options, h_.hub));
  }
  void TearDown() override {
    plat::UIApplication::sharedApplication()->setDelegate(nullptr);
    clock_holder_.reset();  // the agent's clock re-anchors on the real one
    TVKClock::ResetForTest();
  }
  // A window whose root (a host controller) holds a host child and a plain
  // platform controller, installed and shown.
  void ShowTree() {
    root_ = MakeHost<HostRootController>();
    child_ = MakeHost<HostChildController>();
    plain_ = plat::Make<plat::UIViewController>();
    root_->addChildViewController(child_);
    root_->addChildViewController(plain_);
    window_ = plat::Make<plat::UIWindow>();
    window_->setRootViewController(root_);
    app_delegate_->window = window_;
    service_->install(Module("view", true));
    window_->makeKeyAndVisible();
  }
  RecordingTelemetry::Recorded Only(const std::string& name) {
    auto events = h_.hub->Named(name);
    EXPECT_EQ(events.size(), 1u) << name;
    return events.empty() ? RecordingTelemetry::Recorded{} : events[0];
  }

  std::optional<plat::ScopedFakeClock> clock_holder_{std::in_place};
  plat::ScopedFakeClock& clock_ = *clock_holder_;
  Hub h_;
  std::shared_ptr<HostAppDelegate> app_delegate_ = MakeHost<HostAppDelegate>();
  std::shared_ptr<TVKCaptureViewService> service_;
  std::shared_ptr<plat::UIWindow> window_;
  std::shared_ptr<HostRootController> root_;
  std::shared_ptr<HostChildController> child_;
  std::shared_ptr<plat::UIViewController> plain_;
};

TEST_F(ViewCaptureTest, OneEventPerAppearanceWithItsAttributesTimesAndReferrers) {
  ShowTree();
  EXPECT_TRUE(h_.hub->recorded().empty()) << "views stay open while shown";
  EXPECT_EQ(h_.activity.screenName().value_or(""), "UIViewController") << "the last view opened is current";
  clock_.clock().Advance(2.5);
  window_->setRootViewController(nullptr);

  auto root = Only("HostRootController");
  auto child = Only("HostChildController");
  auto plain = Only("UIViewController");
  EXPECT_EQ(h_.hub->recorded().size(), 3u);
  for (const auto* e : {&root, &child, &plain}) {
    SCOPED_TRACE(e->name);
    const auto& a = e->attributes;
    EXPECT_EQ(a.at("event_type"), "view");
    EXPECT_EQ(a.at("view.name"), e->name);
    EXPECT_TRUE(std::regex_match(a.at("view.id"), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_EQ(a.at("view.type"), "pv");
    EXPECT_EQ(a.at("view.view_type"), "controller");
    EXPECT_EQ(a.at("view.loading_type"), "initial_load");
    ASSERT_TRUE(a.count("view.load_event") && a.count("view.time_spent"));
    EXPECT_TRUE(IsInteger(a.at("view.load_event"))) << a.at("view.load_event");
    EXPECT_EQ(a.at("view.time_spent"), "2500");
  }
  EXPECT_EQ(root.attributes.at("view.referrer"), "");
  EXPECT_EQ(child.attributes.at("view.referrer"), root.attributes.at("view.id"));
  EXPECT_EQ(plain.attributes.at("view.referrer"), root.attributes.at("view.id"));
  // loadView and viewWillAppear: of the host root took 35 ms of fake time.
  EXPECT_EQ(root.attributes.at("view.load_event"), "35");
  // The host's viewDidAppear: called super: the method ran once, one event.
  EXPECT_EQ(root_->did_appear_calls, 1);

  // A second appearance is a new view with a new id.
  window_->setRootViewController(root_);
  window_->setRootViewController(nullptr);
  auto roots = h_.hub->Named("HostRootController");
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_NE(roots[0].attributes.at("view.id"), roots[1].attributes.at("view.id"));
}

// A forked child (a host that forks to run a helper) makes view ids of its
// own: it does not repeat the ids its parent makes next.
TEST_F(ViewCaptureTest, AForkedChildMakesOtherViewIdsThanItsParent) {
  auto appear_once = [this] {
    window_->setRootViewController(root_);
    window_->setRootViewController(nullptr);
    auto roots = h_.hub->Named("HostRootController");
    return roots.empty() ? std::string() : roots.back().attributes.at("view.id");
  };
  ShowTree();
  window_->setRootViewController(nullptr);
  ASSERT_FALSE(appear_once().empty()) << "this thread has made view ids before the fork";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string ids;
    for (int i = 0; i < 3; ++i) ids += appear_once();
    const ssize_t n = write(fds[1], ids.data(), ids.size());
    _exit(n == static_cast<ssize_t>(ids.size()) && ids.size() == 3 * 36 ? 0 : 1);
  }
  close(fds[1]);
  std::string parent;
  for (int i = 0; i < 3; ++i) parent += appear_once();
  std::string child(3 * 36, '\0');
  const ssize_t n = read(fds[0], child.data(), child.size());
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(n, 3 * 36);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(child.substr(36 * i, 36), parent.substr(36 * i, 36));
  }
}

TEST_F(ViewCaptureTest, ResignActiveEndsShownViewsNewestFirstAndBecomeActiveReopensWithoutLoadTime) {
  ShowTree();
  auto modal = MakeHost<HostDetailController>();
  service_->swizzleUIViewController(HostClass<HostDetailController>());
  root_->presentViewController(modal);
  ASSERT_EQ(service_->viewPipeline()->controllerStack().size(), 4u);
  clock_.clock().Advance(1.0);
  plat::Application::Shared().WillResignActive();
  auto ended = h_.hub->recorded();
  ASSERT_EQ(ended.size(), 4u);
  EXPECT_EQ(ended[0].name, "HostDetailController") << "the newest view ends first";
  EXPECT_EQ(ended[3].name, "HostRootController");
  for (const auto& e : ended) EXPECT_EQ(e.attributes.at("view.time_spent"), "1000") << e.name;

  plat::Application::Shared().DidBecomeActive();
  clock_.clock().Advance(0.25);
  root_->dismissViewController();
  auto reopened = h_.hub->Named("HostDetailController");
  ASSERT_EQ(reopened.size(), 2u);
  EXPECT_NE(reopened[1].attributes.at("view.id"), reopened[0].attributes.at("view.id"));
  EXPECT_EQ(reopened[1].attributes.count("view.load_event"), 0u);
  EXPECT_EQ(reopened[1].attributes.at("view.time_spent"), "250");
  // The dismissed controller left the stack; the others are still shown.
  EXPECT_EQ(service_->viewPipeline()->controllerStack().size(), 3u);
}

// After a dismissal the presenter's view is current again: what is recorded
// next carries its view id and name, not those of the dismissed controller.
TEST_F(ViewCaptureTest, ThePresenterIsCurrentAgainAfterADismissal) {
  ShowTree();
  auto modal = MakeHost<HostDetailController>();
  service_->swizzleUIViewController(HostClass<HostDetailController>());
  root_->presentViewController(modal);
  EXPECT_EQ(h_.activity.screenName().value_or(""), "HostDetailController");
  root_->dismissViewController();
  EXPECT_EQ(h_.activity.screenName().value_or(""), "HostRootController");
  auto root_id = root_->GetAssociatedObject<std::string>(TVK_UX_VIEW_SCREEN_ID);
  ASSERT_TRUE(root_id);
  EXPECT_EQ(h_.activity.screenId().value_or(""), *root_id);
  // A dismissal of a controller that is no longer current changes nothing.
  auto second = MakeHost<HostDetailController>();
  root_->presentViewController(second);
  h_.activity.setScreenId(std::string("elsewhere-id"));
  h_.activity.setScreenName(std::string("elsewhere"));
  root_->dismissViewController();
  EXPECT_EQ(h_.activity.screenId().value_or(""), "elsewhere-id");
  EXPECT_EQ(h_.activity.screenName().value_or(""), "elsewhere");
}

TEST_F(ViewCaptureTest, OnlyAppearedViewsAreInFlightAndDeferTheUninstall) {
  VerboseLogging verbose;
  ShowTree();
  window_->setRootViewController(nullptr);
  // Loaded but never shown: it has a builder but is not in flight.
  auto loaded_only = MakeHost<HostDetailController>();
  service_->swizzleUIViewController(HostClass<HostDetailController>());
  loaded_only->view();
  EXPECT_FALSE(service_->pipeline()->isProcessingData());
  {
    LogCapture log;
    service_->uninstall(Module("view", false));
    EXPECT_EQ(log.Count("[capture] uninstall 'view' end"), 1u);
  }
  service_->install(Module("view", true));
  auto shown = MakeHost<HostDetailController>();
  shown->BeginAppearanceTransition(true);
  EXPECT_TRUE(service_->pipeline()->isProcessingData());
  LogCapture log;
  service_->uninstall(Module("view", false));
  EXPECT_EQ(log.Count("pipeline still processing datas, waiting for finish"), 1u);
  // Disabled: a new appearance opens nothing; the open view still ends.
  MakeHost<HostDetailController>()->BeginAppearanceTransition(true);
  shown->BeginAppearanceTransition(false);
  EXPECT_FALSE(service_->pipeline()->isProcessingData());
  EXPECT_EQ(h_.hub->Named("HostDetailController").size(), 1u);
}

TEST_F(ViewCaptureTest, AControllerFreedWithItsViewOpenLeavesTheInFlightList) {
  service_->install(Module("view", true));
  service_->swizzleUIViewController(HostClass<HostDetailController>());
  {
    // Opened outside the shown stack (as a reopening does), then dropped by
    // the host without a disappearance.
    auto controller = MakeHost<HostDetailController>();
    service_->viewPipeline()->handleViewDidAppear(controller.get(), false, [] {});
    EXPECT_TRUE(service_->pipeline()->isProcessingData());
  }
  EXPECT_FALSE(service_->pipeline()->isProcessingData());
  VerboseLogging verbose;
  LogCapture log;
  service_->uninstall(Module("view", false));
  EXPECT_EQ(log.Count("[capture] uninstall 'view' end"), 1u) << "nothing left to wait for";
}

TEST(HostLibraryTest, HostClassesBelongToTheLoadedLibraryImageAndShareTheProgramsRuntime) {
  plat::Class* detail = HostClass<HostDetailController>();
  // The class's image is the library the loader opened, not the program.
  EXPECT_EQ(detail->imagePath(), HostLibraryPath());
  EXPECT_NE(detail->imagePath(), std::string(plat::loader::ImageName(0)));
  const auto images = plat::loader::Images();
  EXPECT_EQ(std::count_if(images.begin(), images.end(),
                          [](const plat::loader::Image& i) { return HostLibraryPath() == i.path; }),
            1);
  // The image's class list holds the host classes and nothing of the platform.
  const auto names = plat::ClassNamesForImage(HostLibraryPath());
  const std::set<std::string> listed(names.begin(), names.end());
  EXPECT_EQ(listed, (std::set<std::string>{"HostRootController", "HostChildController", "HostDetailController",
                                           "HostAppDelegate", "HostSelectionDelegate", "HostForwardingDelegate"}));
  // One runtime: the library's classes derive from the program's classes.
  EXPECT_EQ(detail->superclass(), plat::UIViewController::StaticClass());
  EXPECT_TRUE(TVKSubClassFinder::isClass(detail, plat::UIViewController::StaticClass()));
}

TEST_F(ViewCaptureTest, ImagesOfTheTreeAreSearchedOnceAndTheirControllerClassesHooked) {
  ShowTree();
  // The tree's host classes live in the host library: that image is searched
  // on the work queue and its controller classes hooked on the main thread,
  // HostDetailController (in no tree) among them.
  const std::string image = HostLibraryPath();
  EXPECT_EQ(service_->uiViewControllersOfSubclassesOfImages().count(image), 1u);
  ASSERT_TRUE(PumpUntil([] { return HostClass<HostDetailController>()->ImplementsItself("viewDidLayoutSubviews"); }));
  VerboseLogging verbose;
  LogCapture log;
  service_->swizzleUIViewControllersOfImage(image);
  service_->swizzleUIViewControllersOfImage(std::string("/opt/UIKitCore"));
  service_->swizzleUIViewControllersOfImage(std::nullopt);
  EXPECT_EQ(log.Count("[CaptureView] <swizzleUIViewControllersOfImage> already contains image: " + image), 1u);
  EXPECT_EQ(log.Count("[CaptureView] <swizzleUIViewControllersOfImage> skip UIKitCore"), 1u);
  EXPECT_EQ(log.Count("[CaptureView] <swizzleUIViewControllersOfImage> imageName should not be nil"), 1u);
}

TEST_F(ViewCaptureTest, AnIncludedFrameworkIsFoundAmongTheLoadedImagesAndSearchedWithoutATree) {
  HostClass<HostDetailController>();  // the library is loaded
  TVKBinaryImageCache::shared().start();
  const std::string file = HostLibraryPath().substr(HostLibraryPath().rfind('/') + 1);
  // The include list names images by the start of their file name.
  EXPECT_EQ(TVKBinaryImageCache::shared().imagePathsFromImageName(std::string("LIBCAPTURE_UI_HOST")),
            (std::set<std::string>{HostLibraryPath()}));
  h_.options->addIncludeFramework(file.substr(0, file.find('.')));
  // No window: no tree to walk, so only the include list names the image.
  service_->install(Module("view", true));
  EXPECT_EQ(service_->uiViewControllersOfSubclassesOfImages(), (std::set<std::string>{HostLibraryPath()}));
  ASSERT_TRUE(PumpUntil([] { return HostClass<HostDetailController>()->ImplementsItself("viewDidAppear:"); }));
  // Its controllers are captured though they were never in a tree.
  auto controller = MakeHost<HostDetailController>();
  controller->BeginAppearanceTransition(true);
  controller->BeginAppearanceTransition(false);
  EXPECT_EQ(h_.hub->Named("HostDetailController").size(), 1u);
}

TEST_F(ViewCaptureTest, WithoutAWindowTheSceneConnectionGivesTheRootAndRunTimeClassesAreNotSearched) {
  // Before OS 13 there are no scenes: only the log line.
  plat::SetPlatformVersion({12, 0, 0});
  {
    VerboseLogging verbose;
    LogCapture log;
    service_->install(Module("view", true));
    EXPECT_EQ(log.Count("[CaptureView] <onInstall> iOS version is older than 13"), 1u);
    service_->uninstall(Module("view", false));
  }
  plat::ResetPlatformVersionForTesting();  // the platform's own version has scenes
  plat::Class* scene_root_class = plat::LookUpClass("SceneOnlyController");  // made by an earlier repeat
  if (scene_root_class == nullptr)
    scene_root_class = plat::AllocateClass("SceneOnlyController", plat::UIViewController::StaticClass());
  ASSERT_NE(scene_root_class, nullptr);
  service_->install(Module("view", true));  // the delegate has no window yet
  auto scene = plat::Make<plat::UIScene>();
  auto window = plat::Make<plat::UIWindow>();
  window->setRootViewController(plat::Make<plat::UIViewController>(scene_root_class));
  scene->addWindow(window);
  const size_t searched = service_->uiViewControllersOfSubclassesOfImages().size();
  scene->connect();
  EXPECT_TRUE(scene_root_class->ImplementsItself("viewDidAppear:"));
  EXPECT_EQ(service_->uiViewControllersOfSubclassesOfImages().size(), searched) << "no image to search";
  window->makeKeyAndVisible();
  window->setRootViewController(nullptr);
  EXPECT_EQ(h_.hub->Named("SceneOnlyController").size(), 1u);
  plat::ResetOperatingSystemVersionForTesting();
}

TEST_F(ViewCaptureTest, ControllerTreeIsListedRootFirstThenDepthFirstFromTheLastChild) {
  auto root = plat::Make<plat::UIViewController>();
  auto a = MakeHost<HostChildController>();
  auto b = MakeHost<HostDetailController>();
  auto a1 = MakeHost<HostRootController>();
  root->addChildViewController(a);
  root->addChildViewController(b);
  a->addChildViewController(a1);
  auto list = UIViewControllerCapture::subClassOfViewController(root);
  std::vector<std::shared_ptr<plat::UIViewController>> expected = {root, b, a, a1};
  EXPECT_EQ(list, expected);
}

TEST(ClassHelperTest, ForwardingWalkFindsTheImplementerAndStopsOnCyclesAndLongChains) {
  auto implementer = MakeHost<HostSelectionDelegate>();
  auto a = MakeHost<HostForwardingDelegate>();
  auto b = MakeHost<HostForwardingDelegate>();
  const plat::Selector sel(plat::kTableViewDidSelectRow);
  // a -> b -> implementer.
  a->target = b;
  b->target = implementer;
  EXPECT_EQ(TVKClassHelper::findClassWithSelector(sel, a.get()), HostClass<HostSelectionDelegate>());
  // An object whose class implements it answers its class.
  EXPECT_EQ(TVKClassHelper::findClassWithSelector(sel, implementer.get()), HostClass<HostSelectionDelegate>());
  EXPECT_EQ(TVKClassHelper::findClassWithSelector(sel, nullptr), nullptr);
  // a -> b -> a: stops, with a warning, at the start.
  b->target = a;
  {
    LogCapture log;
    EXPECT_EQ(TVKClassHelper::findClassWithSelector(sel, a.get()), HostClass<HostForwardingDelegate>());
    EXPECT_EQ(log.Count("forwarding of tableView:didSelectRowAtIndexPath: cycles"), 1u);
  }
  // A chain longer than the bound of fresh objects.
  std::vector<std::shared_ptr<HostForwardingDelegate>> chain;
  for (int i = 0; i <= TVKClassHelper::kMaxForwardingSteps + 1; ++i) chain.push_back(MakeHost<HostForwardingDelegate>());
  for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i]->target = chain[i + 1];
  chain.back()->target = implementer;
  LogCapture log;
  EXPECT_EQ(TVKClassHelper::findClassWithSelector(sel, chain[0].get()), HostClass<HostForwardingDelegate>());
  EXPECT_EQ(log.Count("passes more than"), 1u);
  b->target.reset();  // break the a <-> b reference cycle
}

TEST(SubClassFinderTest, ProperSubclassesOnly) {
  auto* vc = plat::UIViewController::StaticClass();
  EXPECT_FALSE(TVKSubClassFinder::isClass(vc, vc));
  EXPECT_TRUE(TVKSubClassFinder::isClass(HostClass<HostRootController>(), vc));
  EXPECT_FALSE(TVKSubClassFinder::isClass(vc, HostClass<HostRootController>()));
  EXPECT_FALSE(TVKSubClassFinder::isClass(nullptr, vc));
}

TEST_F(ViewCaptureTest, CrossPlatformPagesEnterAndLeaveAndARepeatedEnterEndsTheEarlierView) {
  h_.activity.setScreenId(std::string("native-view"));
  TVKCaptureViewService::flutterReportViewShared(std::string("p1"), 12, true, std::string("Home"), std::string("m"));
  EXPECT_EQ(h_.activity.screenId().value_or(""), "p1");
  clock_.clock().Advance(0.5);
  TVKCaptureViewService::flutterReportViewShared(std::string("p1"), 7, true, std::string("Home"), std::nullopt);
  auto first = h_.hub->Named("Home");
  ASSERT_EQ(first.size(), 1u) << "the replaced view ends, not orphaned";
  EXPECT_EQ(first[0].attributes.at("view.time_spent"), "500");
  EXPECT_EQ(first[0].attributes.at("view.referrer"), "native-view");
  EXPECT_EQ(first[0].attributes.at("view.load_event"), "12");
  EXPECT_EQ(first[0].attributes.at("view.view_type"), "flutter");
  clock_.clock().Advance(0.25);
  TVKCaptureViewService::flutterReportViewShared(std::string("unknown"), 0, false, std::string("X"), std::nullopt);
  EXPECT_EQ(h_.hub->recorded().size(), 1u);
  TVKCaptureViewService::flutterReportViewShared(std::string("p1"), 0, false, std::string("Home"), std::nullopt);
  auto both = h_.hub->Named("Home");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].attributes.at("view.time_spent"), "250");
  EXPECT_EQ(both[1].attributes.at("view.referrer"), "p1");
  TVKCaptureViewService::flutterReportViewShared(std::string("p1"), 0, false, std::string("Home"), std::nullopt);
  EXPECT_EQ(h_.hub->recorded().size(), 2u);
}

}  // namespace
