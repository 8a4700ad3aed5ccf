/*
 * Records app launches as "app.start" events. When the image loads, a static initializer stores
 * the process start time, the prewarm flag and a one-shot observer of the first did-become-active.
 * The C globals hold this state, read on the clock before calibration. Once the service's install
 * registers the pipeline with the app life cycle, the first activation records a cold or warm
 * launch. That launch is measured from load time to first response. Each later return to the
 * foreground that follows a background records a hot launch.
 */
#include "capture/launch/TVKCaptureAppLaunchService.h"

#include <cmath>

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/dispatch/notification_center.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/system/process_info.h"
#include "Platform/ui/application.h"
#include "Platform/ui/process_launch.h"
#include "core/event/TVKClock.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/TVKTelemetry.h"
#include "core/utils/NSNumber+TVK.h"
#include "core/utils/TVKLogger.h"

extern "C" {
double tvk_load_time = 0;
bool is_prewarm_active = false;
bool is_app_relaunched = false;

// Falls back to the caller's value when the platform cannot give the process start. As a worked
// trace: uptime() 1000, bootTime() 50 and a start of 48 give 1000 − 2 = 998, which is then shifted
// by the same constant that AbsoluteUptime subtracts.
double tvk_process_start_time(double fallback) {
  std::optional<double> start_since_boot = plat::ProcessStartBootSeconds();
  if (!start_since_boot) return fallback;
  // The agent's uncalibrated clock at the moment the process started (the
  // same reading whenever this is asked, before or after calibration).
  const double started = TVKClock::uptime() - (TVKClock::bootTime() - *start_since_boot);
  return started - kTVKAbsoluteTimeIntervalSince1970;
}

// Absolute time of the first did-become-active on the uncalibrated clock
// (as tvk_load_time); main thread only.
double tvk_app_responded_time = 0;
}

namespace {

// Both ends of the launch duration are read on the uncalibrated clock, so
// the collector's correction (taken in between or not) never enters it.
double AbsoluteUptime() { return TVKClock::uptime() - kTVKAbsoluteTimeIntervalSince1970; }

// The date of an absolute time read on the uncalibrated clock: tagged with
// that reading (durations from it are measured on the clock's own scale)
// and corrected by the collector's offset like every date the clock makes.
TVKDate DateAtAbsoluteUptime(double absolute) {
  const TVKClock::Reading now = TVKClock::read();
  // Adding the constant back turns the absolute time into clock nanoseconds, rounded to the
  // nearest nanosecond. The current reading's offset_ns then corrects the date, while the tag
  // keeps the uncorrected value.
  const auto uptime_nanos = static_cast<int64_t>(std::llround((absolute + kTVKAbsoluteTimeIntervalSince1970) * 1e9));
  TVKDate d = TVKDate::FromNanos(uptime_nanos + now.offset_ns);
  d.setUptimeNanos(uptime_nanos);
  return d;
}


// The one-shot observer of the first did-become-active (main thread only).
std::shared_ptr<plat::NotificationObserver>& FirstActiveObserver() {
  static plat::NoDestructor<std::shared_ptr<plat::NotificationObserver>> observer;
  return *observer;
}

void ObserveFirstActivation() {
  // This drops any observer left by an earlier call, which ResetForTest makes again, so only one
  // observer stays registered.
  plat::NotificationCenter::Default().RemoveObserver(FirstActiveObserver());
  FirstActiveObserver() = plat::NotificationCenter::Default().AddObserver(
      std::string(plat::kUIApplicationDidBecomeActiveNotification), nullptr, plat::MainQueue(),
      [](const plat::Notification&) {
        // Moving the observer out of the slot lets only the first delivery go on. Later deliveries
        // find the slot empty and return.
        std::shared_ptr<plat::NotificationObserver> self = std::move(FirstActiveObserver());
        if (!self) return;  // a delivery queued before the removal
        tvk_app_responded_time = AbsoluteUptime();
        plat::NotificationCenter::Default().RemoveObserver(self);
      });
}

// The image-load work.
[[maybe_unused]] const bool g_loaded = (TVKCaptureAppLaunchPipeline::onClazzLoaded(), true);

}  // namespace

void TVKCaptureAppLaunchPipeline::onClazzLoaded() {
  // If the process start is unknown, the current time at load is used instead.
  tvk_load_time = tvk_process_start_time(AbsoluteUptime());
  is_prewarm_active = plat::GetEnv("ActivePrewarm").value_or("") == "1";
  ObserveFirstActivation();
}

double TVKCaptureAppLaunchPipeline::appRespondedTime() { return tvk_app_responded_time; }

void TVKCaptureAppLaunchPipeline::ResetForTest(double load_time, bool prewarm) {
  tvk_load_time = load_time;
  is_prewarm_active = prewarm;
  is_app_relaunched = false;
  tvk_app_responded_time = 0;
  ObserveFirstActivation();
}

// Any type other than warm or hot, the cold type included, gives "cold_launch".
std::string TVKCaptureAppLaunchPipeline::launchType2String(int type) {
  switch (type) {
    case TVKLaunchTypeWarm:
      return "warm";
    case TVKLaunchTypeHot:
      return "hot_launch";
    default:
      return "cold_launch";
  }
}

// Prewarm counts only on platform version 14 or later.
bool TVKCaptureAppLaunchPipeline::isActivePrewarmSupport() {
  return plat::IsPlatformVersionAtLeast({14, 0, 0});
}

TVKCaptureAppLaunchPipeline::TVKCaptureAppLaunchPipeline(std::shared_ptr<TVKOptions> options,
                                                         std::shared_ptr<TVKTelemetry> otel)
    : TVKCapturePipelineBase(std::move(options), std::move(otel)), launch_time_(TVKClock::date()) {}

void TVKCaptureAppLaunchPipeline::onApplicationDidBecomeActive() {
  // is_app_relaunched is global. Once a cold start is recorded, every later activation returns
  // here.
  if (is_app_relaunched) return;
  onAppColdStart();
}

void TVKCaptureAppLaunchPipeline::onAppColdStart() {
  is_app_relaunched = true;
  // If the first-activation observer has not fired yet (the time is still 0), the current time is
  // used. The milliseconds are truncated: load 10.0 and responded 11.2345 give 1234.
  const double end = tvk_app_responded_time != 0 ? tvk_app_responded_time : AbsoluteUptime();
  const auto duration = static_cast<int64_t>((end - tvk_load_time) * 1000.0);
  // The launch is warm only when the prewarm variable was set and the platform supports it.
  const int type = is_prewarm_active && isActivePrewarmSupport() ? TVKLaunchTypeWarm : TVKLaunchTypeCold;
  recordStartEvent(DateAtAbsoluteUptime(tvk_load_time), std::to_string(duration), type);
}

void TVKCaptureAppLaunchPipeline::onApplicationDidEnterForeground() {
  // Hot launches count only after the first launch was recorded. launch_time_ is renewed on each
  // foreground, but an event is recorded only when a background came first.
  if (!is_app_relaunched) return;
  launch_time_ = TVKClock::date();
  if (!is_app_did_enter_background_) return;
  is_app_did_enter_background_ = false;
  const TVKDate recorded = TVKClock::date();
  recordStartEvent(launch_time_, NSNumberTVK::tvk_decimalText(launch_time_.timeIntervalInMilliSecond(recorded)),
                   TVKLaunchTypeHot);
}

// The next foreground reads this flag and clears it.
void TVKCaptureAppLaunchPipeline::onApplicationDidEnterBackground() { is_app_did_enter_background_ = true; }

void TVKCaptureAppLaunchPipeline::recordStartEvent(const TVKDate& start, const std::string& duration,
                                                   int launch_type) {
  // Without telemetry, or without a builder, no event is recorded. The event's start time is
  // replaced by the launch's start.
  if (!otel()) return;
  auto builder = otel()->obtainEventBuilder("app.start", {{kTVKEventType, kTVKEventTypeAppState},
                                                          {kTVKApplicationDuration, duration},
                                                          {kTVKApplicationState, launchType2String(launch_type)}});
  if (!builder) return;
  builder->setStartTime(start);
  otel()->recordEvent(builder, false, true, nullptr, nullptr);
}

// ---- Service ----

TVKCaptureAppLaunchService::TVKCaptureAppLaunchService(std::shared_ptr<TVKOptions> options,
                                                       std::shared_ptr<TVKTelemetry> otel)
    : TVKCaptureBase(options, otel, std::make_shared<TVKCaptureAppLaunchPipeline>(options, otel)) {}

std::shared_ptr<TVKCaptureBase> TVKCaptureAppLaunchService::captureService(std::shared_ptr<TVKOptions> options,
                                                                           std::shared_ptr<TVKTelemetry> otel) {
  // Unlike the custom services, this factory does not store a last instance for shared().
  return std::make_shared<TVKCaptureAppLaunchService>(std::move(options), std::move(otel));
}

std::shared_ptr<TVKCaptureAppLaunchPipeline> TVKCaptureAppLaunchService::launchPipeline() const {
  // The cast is valid because the constructor always passes a TVKCaptureAppLaunchPipeline.
  return std::static_pointer_cast<TVKCaptureAppLaunchPipeline>(pipeline());
}

void TVKCaptureAppLaunchService::onInstall(const std::shared_ptr<const TVKModuleConfig>&) {
  TVKLogger::verbose("[CaptureAppState] <onInstall> add observer to NSNotificationCenter start");
  // Registering the pipeline lets the life cycle drive its foreground, background and
  // did-become-active callbacks. onUninstall removes it again.
  TVKAppLifeCycle::shared().registerLifeCycle(launchPipeline(), 0);
  TVKLogger::verbose("[CaptureAppState] <onInstall> add observer to NSNotificationCenter end");
}

void TVKCaptureAppLaunchService::onUninstall(const std::shared_ptr<const TVKModuleConfig>&) {
  TVKAppLifeCycle::shared().unregisterLifeCycle(launchPipeline());
}
