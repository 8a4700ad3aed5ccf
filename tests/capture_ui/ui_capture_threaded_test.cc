// UI capture across threads: network-state capture (the shared reachability
// monitor runs a watch thread and its serial queue while installed), and a
// view-capture install from another thread (a configuration change on the
// pull thread), which must read the controller tree on the main thread.
#include <gtest/gtest.h>

#include "capture/state/TVKCaptureStateServices.h"
#include <thread>

#include "Platform/runloop/run_loop.h"
#include "capture/view/TVKCaptureViewService.h"
#include "core/device/TVKNetworkHelper.h"
#include "host_controllers.h"
#include "ui_capture_support.h"

namespace {

using tvk_capture_test::LogCapture;
using tvk_capture_test::Module;
using tvk_capture_test::VerboseLogging;
using tvk_ui_test::Hub;

TEST(NetStateCaptureTest, ChangesAreLoggedWhileInstalledOnly) {
  VerboseLogging verbose;
  Hub h;
  auto service = TVKCaptureNetStateService::captureService(h.options, h.hub);
  service->install(Module("statechange", true));
  {
    LogCapture log;
    TVKNetworkHelper::shared().reachabilityChangedForTest(0);
    EXPECT_EQ(log.Count("[CaptureNetState] <networkStateChanged> end."), 1u);
  }
  service->uninstall(Module("statechange", false));
  LogCapture log;
  TVKNetworkHelper::shared().reachabilityChangedForTest(0);
  EXPECT_EQ(log.Count("[CaptureNetState] <networkStateChanged>"), 0u);
  EXPECT_TRUE(h.hub->recorded().empty());
}

TEST(ViewCaptureThreadedTest, AnInstallOffTheMainThreadWalksTheControllerTreeOnTheMainQueue) {
  Hub h;
  auto delegate = tvk_ui_test::MakeHost<tvk_ui_test::HostAppDelegate>();
  auto window = plat::Make<plat::UIWindow>();
  auto root = tvk_ui_test::MakeHost<tvk_ui_test::HostChildController>();
  window->setRootViewController(root);
  delegate->window = window;
  plat::UIApplication::sharedApplication()->setDelegate(delegate);
  auto service = TVKCaptureViewService::captureService(h.options, h.hub);
  std::thread pull_thread([&] { service->install(Module("view", true)); });
  pull_thread.join();
  EXPECT_TRUE(plat::RunLoop::Main().RunUntil([&] { return delegate->window_reads.load() > 0; }, 5.0));
  EXPECT_EQ(delegate->window_reads_off_main.load(), 0);
  EXPECT_TRUE(tvk_ui_test::HostClass<tvk_ui_test::HostChildController>()->ImplementsItself("viewDidAppear:"));
  plat::UIApplication::sharedApplication()->setDelegate(nullptr);
}

}  // namespace
