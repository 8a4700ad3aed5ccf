// Network-state capture: the shared reachability monitor (a watch thread and
// its serial queue) runs while the service is installed.
#include <gtest/gtest.h>

#include "capture/state/TVKCaptureStateServices.h"
#include "core/device/TVKNetworkHelper.h"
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

}  // namespace
