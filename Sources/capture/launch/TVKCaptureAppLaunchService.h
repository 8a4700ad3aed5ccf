// Launch capture: one "app.start" event at the first activation of the
// process ("cold_launch", or "warm" when the system prepared the launch
// ahead of time), with the milliseconds from process start to that first
// activation, and a "hot_launch" event each time the application comes back
// to the foreground after it resigned active.
//
// The timing starts when the library image is loaded, before the host starts
// the agent: the process start time, the prewarm mark of the environment
// ("ActivePrewarm") and a one-shot observer of the first did-become-active
// are taken then (onClazzLoaded). The process-wide names below are the
// library's own: not exported, so a host that defines the same names keeps
// its own and the launch capture keeps these.
//
// Thread safety: the lifecycle callbacks run on the main thread (inside the
// lifecycle fan-out); install and uninstall on any thread. The process-wide
// values are written only at image load and on the main thread.
#pragma once

#include <memory>
#include <string>

#include "capture/base/TVKCaptureBase.h"
#include "capture/base/TVKCapturePipelineBase.h"
#include "core/event/TVKDate.h"
#include "core/lifecycle/TVKAppLifeCycle.h"

extern "C" {
// The process start time in absolute time (seconds since 2001-01-01) on the
// agent's uncalibrated clock (TVKClock::uptime()), taken at image load.
extern double tvk_load_time;
// Whether "ActivePrewarm" was "1" at image load.
extern bool is_prewarm_active;
// Set once the first activation has been recorded; never cleared.
extern bool is_app_relaunched;
// The process start time in absolute time on the uncalibrated clock, or
// `fallback` when the kernel does not tell.
double tvk_process_start_time(double fallback);
// The first did-become-active seen by the image-load observer, in absolute
// time on the uncalibrated clock; 0 until then. Main thread only.
extern double tvk_app_responded_time;
}

// Seconds between 1970-01-01 and 2001-01-01 (absolute time's origin).
inline constexpr double kTVKAbsoluteTimeIntervalSince1970 = 978307200.0;

enum TVKLaunchType : int { TVKLaunchTypeCold = 0, TVKLaunchTypeWarm = 1, TVKLaunchTypeHot = 2 };

class TVKCaptureAppLaunchPipeline : public TVKCapturePipelineBase, public TVKAppLifeCycleDelegate {
 public:
  TVKCaptureAppLaunchPipeline(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);

  // The image-load work (runs once per process, also without a start).
  static void onClazzLoaded();
  // "cold_launch", "warm", "hot_launch"; any other number "cold_launch".
  static std::string launchType2String(int type);
  // Warm launches exist from OS 14.
  static bool isActivePrewarmSupport();

  void onAppWillEnterForeground() override { onApplicationDidEnterForeground(); }
  void onAppDidBecomeActive() override { onApplicationDidBecomeActive(); }
  void onAppWillResignActive() override { onApplicationDidEnterBackground(); }

  void onApplicationDidEnterForeground();
  void onApplicationDidBecomeActive();
  void onApplicationDidEnterBackground();
  void recordStartEvent(const TVKDate& start, const std::string& duration, int launch_type);

  // tvk_app_responded_time.
  static double appRespondedTime();
  // Test only: forget the first activation of this process and observe it
  // again (main thread).
  static void ResetForTest(double load_time, bool prewarm);

 private:
  void onAppColdStart();

  // Main thread only.
  TVKDate launch_time_;
  bool is_app_did_enter_background_ = false;
};

class TVKCaptureAppLaunchService : public TVKCaptureBase {
 public:
  static std::shared_ptr<TVKCaptureBase> captureService(std::shared_ptr<TVKOptions> options,
                                                        std::shared_ptr<TVKTelemetry> otel);
  TVKCaptureAppLaunchService(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);
  std::string captureName() const override { return "coollaunch"; }
  TVKOptionalString captureType() const override { return "launch"; }
  void onInstall(const std::shared_ptr<const TVKModuleConfig>& module) override;
  void onUninstall(const std::shared_ptr<const TVKModuleConfig>& module) override;

 private:
  std::shared_ptr<TVKCaptureAppLaunchPipeline> launchPipeline() const;
};
