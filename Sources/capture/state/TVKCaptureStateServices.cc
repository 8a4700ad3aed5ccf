/*
 * Turns application lifecycle callbacks into "app.lifecycle" events and keeps the shared network
 * monitor running while network-state capture is installed. The app-state service builds its own
 * pipeline and, on install, registers it with the shared lifecycle fan-out, which then calls the
 * foreground and background handlers; uninstall unregisters that same pipeline. The net-state
 * service registers a change callback under its capture name and then starts the monitor;
 * uninstall removes the callback by that name and stops the monitor. Network changes are only
 * logged.
 */
#include "capture/state/TVKCaptureStateServices.h"

#include "core/device/TVKNetworkHelper.h"
#include "core/event/TVKEventKeys.h"
#include "core/event/TVKTelemetry.h"
#include "core/utils/TVKLogger.h"

// ---- Application state ----

void TVKCaptureAppStatePipeline::onApplicationDidEnterForeground() {
  // A disabled module returns without recording anything, but the lifecycle callback itself still
  // completes normally.
  if (!enabled()) {
    TVKLogger::verbose("[TVKCaptureAppStatePipeline] <onApplicationDidEnterForeground> module is disabled");
    return;
  }
  TVKLogger::verbose("[TVKCaptureAppStatePipeline] <onApplicationDidEnterForeground> app enter foreground start");
  recordAppStateChanged("foreground");
  TVKLogger::verbose("[TVKCaptureAppStatePipeline] <onApplicationDidEnterForeground> app enter foreground end");
}

void TVKCaptureAppStatePipeline::onApplicationDidEnterBackground() {
  if (!enabled()) {
    TVKLogger::verbose("[TVKCaptureAppStatePipeline] <onApplicationDidEnterBackground> module is disabled");
    return;
  }
  TVKLogger::verbose("[TVKCaptureAppStatePipeline] <onApplicationDidEnterBackground> app enter background start");
  recordAppStateChanged("background");
  TVKLogger::verbose("[TVKCaptureAppStatePipeline] <onApplicationDidEnterBackground> app enter background end");
}

void TVKCaptureAppStatePipeline::recordAppStateChanged(const std::string& state) {
  // Without telemetry the state change is dropped silently.
  if (!otel()) return;
  // The event carries the app-state event type plus the state text passed in, "foreground" or
  // "background".
  otel()->recordEvent("app.lifecycle", {{kTVKEventType, kTVKEventTypeAppState}, {kTVKApplicationState, state}});
}

// The pipeline is built from the same options and telemetry as the service, so both see the same
// enabled state and recorder.
TVKCaptureAppStateService::TVKCaptureAppStateService(std::shared_ptr<TVKOptions> options,
                                                     std::shared_ptr<TVKTelemetry> otel)
    : TVKCaptureBase(options, otel, std::make_shared<TVKCaptureAppStatePipeline>(options, otel)) {}

std::shared_ptr<TVKCaptureBase> TVKCaptureAppStateService::captureService(std::shared_ptr<TVKOptions> options,
                                                                          std::shared_ptr<TVKTelemetry> otel) {
  return std::make_shared<TVKCaptureAppStateService>(std::move(options), std::move(otel));
}

void TVKCaptureAppStateService::onInstall(const std::shared_ptr<const TVKModuleConfig>&) {
  TVKLogger::verbose("[CaptureAppState] <onInstall> add observer to NSNotificationCenter start");
  // The cast holds because the constructor always gives the base a TVKCaptureAppStatePipeline;
  // onUninstall must pass this same object for unregistration to find it.
  TVKAppLifeCycle::shared().registerLifeCycle(std::static_pointer_cast<TVKCaptureAppStatePipeline>(pipeline()));
  TVKLogger::verbose("[CaptureAppState] <onInstall> add observer to NSNotificationCenter end");
}

void TVKCaptureAppStateService::onUninstall(const std::shared_ptr<const TVKModuleConfig>&) {
  // Same pipeline object as registered in onInstall, so exactly that delegate is removed.
  TVKAppLifeCycle::shared().unregisterLifeCycle(std::static_pointer_cast<TVKCaptureAppStatePipeline>(pipeline()));
}

// ---- Network state ----

void TVKCaptureNetStatePipeline::networkStateChanged(const TVKNetworkState& state) {
  // Only logs the new type and subtype; no event is recorded for a network change.
  TVKLogger::verbose("[CaptureNetState] <networkStateChanged> start. network type: %s, subtype: %s",
                     state.type().c_str(), state.subType().c_str());
  TVKLogger::verbose("[CaptureNetState] <networkStateChanged> end.");
}

TVKCaptureNetStateService::TVKCaptureNetStateService(std::shared_ptr<TVKOptions> options,
                                                     std::shared_ptr<TVKTelemetry> otel)
    : TVKCaptureBase(options, otel, std::make_shared<TVKCaptureNetStatePipeline>(options, otel)) {}

std::shared_ptr<TVKCaptureBase> TVKCaptureNetStateService::captureService(std::shared_ptr<TVKOptions> options,
                                                                          std::shared_ptr<TVKTelemetry> otel) {
  return std::make_shared<TVKCaptureNetStateService>(std::move(options), std::move(otel));
}

void TVKCaptureNetStateService::onInstall(const std::shared_ptr<const TVKModuleConfig>&) {
  // The pipeline lives as long as the service (the whole process): a weak
  // reference keeps the block from holding it alive on its own.
  std::weak_ptr<TVKCaptureNetStatePipeline> weak = std::static_pointer_cast<TVKCaptureNetStatePipeline>(pipeline());
  // The callback is keyed by captureName(), the key onUninstall removes it with.
  TVKNetworkHelper::shared().addNetworkStateChanged(
      [weak](const TVKNetworkState& state) {
        if (auto p = weak.lock()) p->networkStateChanged(state);
      },
      captureName());
  // The callback is registered before monitoring starts, so any change the monitor reports reaches
  // it.
  TVKNetworkHelper::shared().startMonitor();
}

void TVKCaptureNetStateService::onUninstall(const std::shared_ptr<const TVKModuleConfig>&) {
  // Removes this service's callback first, then stops the shared monitor.
  TVKNetworkHelper::shared().removeNetworkStateChangedForKey(captureName());
  TVKNetworkHelper::shared().stopMonitor();
}
