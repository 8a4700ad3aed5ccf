// Launch capture (cold, warm and hot launches, measured from the real
// process start) and application and network state capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "Platform/system/process_info.h"
#include "Platform/ui/application.h"
#include "capture/launch/TVKCaptureAppLaunchService.h"
#include "capture/state/TVKCaptureStateServices.h"
#include "core/event/TVKClock.h"
#include "tests/support/child_entry.h"
#include "ui_capture_support.h"

namespace {

using tvk_capture_test::LogCapture;
using tvk_capture_test::Module;
using tvk_capture_test::VerboseLogging;
using tvk_ui_test::Hub;

constexpr int kSleepBeforeActivationMs = 150;

// In a fresh process: sleep, install, become active (twice), then answer
// whether exactly one "app.start" with the expected state and a duration of
// at least the sleep was recorded. The expected state comes from the parent.
int CheckFirstActivation() {
  const char* os = std::getenv("TARVO_TEST_OS_MAJOR");
  if (os != nullptr) plat::SetPlatformVersion({std::atoll(os), 0, 0});
  usleep(kSleepBeforeActivationMs * 1000);
  Hub h;
  auto service = TVKCaptureAppLaunchService::captureService(h.options, h.hub);
  service->install(Module("launch", true));
  plat::Application::Shared().DidBecomeActive();
  plat::Application::Shared().WillResignActive();
  plat::Application::Shared().DidBecomeActive();
  auto starts = h.hub->Named("app.start");
  if (starts.size() != 1) return 10;
  const auto& a = starts[0].attributes;
  if (a.at("event_type") != "application") return 11;
  if (a.at("application.state") != std::getenv("TARVO_TEST_EXPECTED_STATE")) return 12;
  const long long duration = std::atoll(a.at("application.duration").c_str());
  if (duration < kSleepBeforeActivationMs) return 13;
  if (duration > 60000) return 14;
  if (!is_app_relaunched) return 15;
  return 0;
}

TARVO_CHILD_ENTRY(LaunchFirstActivation) { return CheckFirstActivation(); }

TEST(LaunchCaptureTest, FirstActivationInAFreshProcessIsColdOrWarmWithTheTimeSinceProcessStart) {
  struct Case {
    const char* prewarm;  // nullptr: unset
    const char* os_major;  // nullptr: the platform's own version
    const char* expected;
  } cases[] = {
      {nullptr, "17", "cold_launch"},
      {"1", nullptr, "warm"},
      {"1", "14", "warm"},
      {"1", "13", "cold_launch"},
      {"0", "17", "cold_launch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ActivePrewarm=") + (c.prewarm ? c.prewarm : "<unset>") + " os " +
                 (c.os_major ? c.os_major : "<default>"));
    std::vector<std::string> env = {std::string("TARVO_TEST_EXPECTED_STATE=") + c.expected};
    if (c.os_major) env.push_back(std::string("TARVO_TEST_OS_MAJOR=") + c.os_major);
    if (c.prewarm) env.push_back(std::string("ActivePrewarm=") + c.prewarm);
    const int status = tarvo_test::RunChildEntry("LaunchFirstActivation", env);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(LaunchCaptureTest, ExportedLaunchValuesAreSetAtImageLoad) {
  // Image load ran before main: the start time is in the past and close.
  const double now_absolute = TVKClock::now() - kTVKAbsoluteTimeIntervalSince1970;
  EXPECT_GT(tvk_load_time, 0);
  EXPECT_LE(tvk_load_time, now_absolute);
  EXPECT_GT(tvk_load_time, now_absolute - 600);
  EXPECT_NEAR(tvk_process_start_time(-1), tvk_load_time, 0.05);
  EXPECT_FALSE(is_prewarm_active) << "the test runs without ActivePrewarm";
}

class LaunchInProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVKCaptureAppLaunchPipeline::ResetForTest(TVKClock::uptime() - kTVKAbsoluteTimeIntervalSince1970 - 1.0, false);
    service_ = TVKCaptureAppLaunchService::captureService(h_.options, h_.hub);
  }
  void TearDown() override {
    service_->uninstall(Module("launch", false));
    TVKCaptureAppLaunchPipeline::ResetForTest(load_time_at_image_load_, prewarm_at_image_load_);
  }
  const double load_time_at_image_load_ = tvk_load_time;
  const bool prewarm_at_image_load_ = is_prewarm_active;
  Hub h_;
  std::shared_ptr<TVKCaptureBase> service_;
};

TEST_F(LaunchInProcessTest, OneHotLaunchPerBackgroundPhaseAndNoneBeforeTheFirstActivation) {
  auto& app = plat::Application::Shared();
  service_->install(Module("launch", true));
  // Before the first activation: a return to the foreground records nothing.
  app.WillResignActive();
  app.WillEnterForeground();
  EXPECT_TRUE(h_.hub->recorded().empty());

  app.DidBecomeActive();
  ASSERT_EQ(h_.hub->Named("app.start").size(), 1u);
  EXPECT_EQ(h_.hub->recorded()[0].attributes.at("application.state"), "cold_launch");
  EXPECT_GE(std::atoll(h_.hub->recorded()[0].attributes.at("application.duration").c_str()), 1000);

  // Two background phases: one hot launch each; a will-enter-foreground
  // without a resign-active in between records nothing more.
  for (int phase = 0; phase < 2; ++phase) {
    app.WillResignActive();
    app.DidEnterBackground();
    app.WillEnterForeground();
    app.DidBecomeActive();
  }
  app.WillEnterForeground();
  auto starts = h_.hub->Named("app.start");
  ASSERT_EQ(starts.size(), 3u);
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_EQ(starts[i].attributes.at("application.state"), "hot_launch");
    // A plain decimal of milliseconds, however short (never "5e-05").
    const std::string& duration = starts[i].attributes.at("application.duration");
    EXPECT_TRUE(std::regex_match(duration, std::regex("[0-9]+(\\.[0-9]+)?"))) << duration;
  }

  // Uninstalled: no launch events at all.
  service_->uninstall(Module("launch", false));
  app.WillResignActive();
  app.WillEnterForeground();
  EXPECT_EQ(h_.hub->Named("app.start").size(), 3u);
}

TEST_F(LaunchInProcessTest, AFirstActivationMissedWhileUninstalledIsRecordedAtTheNextOneWithItsOwnTime) {
  auto& app = plat::Application::Shared();
  app.DidBecomeActive();  // nobody listening; the image-load observer notes it
  const double responded = TVKCaptureAppLaunchPipeline::appRespondedTime();
  EXPECT_GT(responded, 0);
  service_->install(Module("launch", true));
  app.WillResignActive();
  app.DidBecomeActive();
  auto starts = h_.hub->Named("app.start");
  ASSERT_EQ(starts.size(), 1u);
  const long long expected = static_cast<long long>((responded - tvk_load_time) * 1000.0);
  EXPECT_EQ(std::atoll(starts[0].attributes.at("application.duration").c_str()), expected);
}

// The collector's clock far ahead of or behind the device's: the launch
// duration is measured on one clock (a second here, not the offset), and the
// event's start is corrected by the offset as every other time stamp is.
TEST_F(LaunchInProcessTest, ACollectorClockFarAheadOrBehindChangesNoDurationAndCorrectsTheStart) {
  auto& app = plat::Application::Shared();
  service_->install(Module("launch", true));
  for (const double offset_days : {30.0, -30.0}) {
    SCOPED_TRACE(offset_days);
    h_.hub->Clear();
    TVKClock::ResetForTest();
    TVKCaptureAppLaunchPipeline::ResetForTest(TVKClock::uptime() - kTVKAbsoluteTimeIntervalSince1970 - 1.0, false);
    const double offset = offset_days * 86400.0;
    TVKClock::updateServerTime(TVKClock::uptime() + offset);
    ASSERT_TRUE(TVKClock::isTimeCalibratedForTest());
    app.WillResignActive();
    app.DidBecomeActive();
    auto starts = h_.hub->Named("app.start");
    ASSERT_EQ(starts.size(), 1u);
    const long long duration = std::atoll(starts[0].attributes.at("application.duration").c_str());
    EXPECT_GE(duration, 1000);
    EXPECT_LT(duration, 60000);
    const double expected_start = tvk_load_time + kTVKAbsoluteTimeIntervalSince1970 + offset;
    EXPECT_NEAR(starts[0].start.timeIntervalSince1970(), expected_start, 1.0);
  }
  TVKClock::ResetForTest();
}

TEST(LaunchCaptureTest, LaunchTypeNames) {
  EXPECT_EQ(TVKCaptureAppLaunchPipeline::launchType2String(0), "cold_launch");
  EXPECT_EQ(TVKCaptureAppLaunchPipeline::launchType2String(1), "warm");
  EXPECT_EQ(TVKCaptureAppLaunchPipeline::launchType2String(2), "hot_launch");
  EXPECT_EQ(TVKCaptureAppLaunchPipeline::launchType2String(7), "cold_launch");
}

TEST(AppStateCaptureTest, ForegroundAndBackgroundWhileInstalledAndNothingAfterUninstall) {
  VerboseLogging verbose;
  Hub h;
  auto service = TVKCaptureAppStateService::captureService(h.options, h.hub);
  service->install(Module("statechange", true));
  auto& app = plat::Application::Shared();
  app.WillResignActive();  // without going to the background
  app.DidBecomeActive();
  auto events = h.hub->Named("app.lifecycle");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].attributes.at("application.state"), "background");
  EXPECT_EQ(events[1].attributes.at("application.state"), "foreground");
  EXPECT_EQ(events[1].attributes.at("event_type"), "application");

  // Uninstall under way (pipeline disabled, delegate still registered):
  // only the disabled line.
  service->pipeline()->onUninstall();
  LogCapture log;
  app.DidBecomeActive();
  EXPECT_EQ(log.Count("[TVKCaptureAppStatePipeline] <onApplicationDidEnterForeground> module is disabled"), 1u);
  EXPECT_EQ(log.Count("app enter foreground start"), 0u);
  service->pipeline()->onInstalled();
  service->uninstall(Module("statechange", false));
  app.WillResignActive();
  app.DidBecomeActive();
  EXPECT_EQ(h.hub->Named("app.lifecycle").size(), 2u);
}

}  // namespace
