// TVKZarnFPSMonitorPlugin (tag "FPSMonitor") measures how smooth a stretch
// of user interface is. The host starts it once (main thread), then brackets
// each stretch it cares about (a scroll, a screen transition) with
// startDisplayLink(scene) and stopDisplayLink(), both on the main thread.
// Between the two a display link on the main run loop times every frame:
//  * a frame slower than maxFrameInterval (m) adds its time d to the
//    stretch's slow time and m * (d / m)^powFactor to the dropped time;
//  * slow time above dumpInterval * dumpMaxCount dumps at once; a normal
//    frame after slow time above maxDumpTimestamp dumps too, else the slow
//    time starts again from 0;
//  * a dump saves the main thread's stacks sampled during the slow time as
//    a call-tree report of dump type 2014 (a new measuring recorder takes
//    over) and, with autoUpload, hands it to the plugin listener as an
//    issue, unless the report delegate declines or a larger slow time was
//    already reported for the scene;
//  * stopDisplayLink() tells the delegate the stretch's total and dropped
//    time (ms).
// Record ids count up from 0 across the stretches of one plugin.
//
// When the host confirms an upload (reportIssueCompleteWithIssue with
// success) the plugin deletes the issue's file, and only a dump file of its
// own dump folder: any other path is left alone.
//
// Ownership: plugins are held through std::shared_ptr (make one with
// std::make_shared). Thread safety: start, the stretch brackets and the
// frames run on the main thread; issues reach the listener on the main
// thread; the upload decision runs on the plugin's serial queue
// "vexil.fpsmonitor"; the delegate is called on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tarvo/export.h"
#include "tarvo/zarn/TVKZarnFPSMonitorConfig.h"
#include "tarvo/zarn/TVKZarnPlugin.h"
#include "tarvo/zarn/TVKZarnReportStrategyDelegate.h"

class TVKZarnFPSMonitorPlugin;

class TARVO_EXPORT TVKZarnFPSMonitorPluginDelegate {
 public:
  virtual ~TVKZarnFPSMonitorPluginDelegate();
  // The end of a stretch: its whole time and its weighted dropped time, ms.
  virtual void onFPSMonitorPluginReport(TVKZarnFPSMonitorPlugin& plugin, double totalTime, double dropFrameTime,
                                        const std::string& scene) = 0;
};

class TARVO_EXPORT TVKZarnFPSMonitorPlugin : public TVKZarnPlugin {
 public:
  TVKZarnFPSMonitorPlugin();
  ~TVKZarnFPSMonitorPlugin() override;

  // The base start, then the sampling machinery. Main thread only: answers
  // false (and logs) elsewhere, or without a TVKZarnFPSMonitorConfig.
  bool start() override;
  // The base stop only: a running stretch keeps running.
  void stop() override;
  // Begins a stretch (an unfinished one is stopped first). Main thread.
  void startDisplayLink(const std::string& scene);
  // Ends the stretch; nothing happens without one. Main thread.
  void stopDisplayLink();
  // The display link's frame callback.
  void onFrameCallback();
  void reportIssueCompleteWithIssue(const std::shared_ptr<TVKZarnIssue>& issue, bool success) override;
  std::optional<std::string> getTag() const override;
  static std::string tag();  // "FPSMonitor"

  std::shared_ptr<TVKZarnFPSMonitorPluginDelegate> delegate() const;
  void setDelegate(const std::weak_ptr<TVKZarnFPSMonitorPluginDelegate>& delegate);
  std::shared_ptr<TVKZarnReportStrategyDelegate> reportDelegate() const;
  void setReportDelegate(const std::weak_ptr<TVKZarnReportStrategyDelegate>& delegate);

  struct TARVO_HIDDEN Impl;  // the measuring state (Sources/monitor/fps)
  Impl& implForTesting() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};
