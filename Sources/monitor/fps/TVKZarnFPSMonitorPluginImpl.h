// The measuring state of TVKZarnFPSMonitorPlugin (its public header is
// include/tarvo/zarn/TVKZarnFPSMonitorPlugin.h), and the weighted drop of a
// slow frame.
//
// Thread safety: the stretch's fields belong to the main thread;
// m_sceneMaxTimeDict to the plugin queue; the delegates are guarded by mu.
// The writer delegate side (onFPSReportSaved) runs on the writing thread and
// only queues work on the plugin queue.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/foundation/mutex.h"
#include "Platform/ui/display_link.h"
#include "monitor/fps/TVKZarnFPSLogger.h"
#include "monitor/fps/TVKZarnFPSRecorder.h"
#include "tarvo/zarn/TVKZarnFPSMonitorPlugin.h"

// m * (d / m)^p for a frame of d ms slower than m ms (the drop of a slow
// frame); d itself when m is not positive.
double tvk_zarn_fps_weighted_drop(double d, double m, double p);

struct TVKZarnFPSMonitorPlugin::Impl : public TVKZarnFPSWriterDelegate {
  void onFPSReportSaved(const std::shared_ptr<TVKZarnFPSRecorder>& recorder) override;

  // The plugin, for the blocks queued on its behalf.
  std::weak_ptr<TVKZarnPlugin> owner;
  // Made at init; constant afterwards.
  std::shared_ptr<plat::DispatchQueue> m_pluginReportQueue;

  // --- main thread ---
  std::shared_ptr<plat::DisplayLink> m_displayLink;
  double m_beginTime = 0;  // frame-clock seconds
  double m_lastTime = 0;
  double m_dropTime = 0;   // ms, weighted
  std::string m_scene;
  std::shared_ptr<TVKZarnFPSRecorder> m_currRecorder;
  int m_nextRecordID = 0;

  // --- plugin queue ---
  std::map<std::string, double> m_sceneMaxTimeDict;

  plat::Mutex mu;
  std::weak_ptr<TVKZarnFPSMonitorPluginDelegate> delegate GUARDED_BY(mu);
  std::weak_ptr<TVKZarnReportStrategyDelegate> reportDelegate GUARDED_BY(mu);
};
