// TVKZarnFPSMonitorConfig configures the frame-rate plugin
// (TVKZarnFPSMonitorPlugin). Times are milliseconds.
//
//   trackingType      1 scroll, 2 transition (a transition dump also asks
//                     for CPU usage)
//   autoUpload        dumps may be reported without the host asking
//   dumpInterval      ms between two stack samples, and the weight of one
//                     sample in the call tree (0 or less counts as 1)
//   dumpMaxCount      stacks kept per stretch
//   maxFrameInterval  a longer frame is slow
//   maxDumpTimestamp  slow time from which a stretch is dumped when it ends
//   powFactor         exponent of the dropped-time weight
//
// A new configuration holds the scroll preset's values.
//
// Thread safety: a plain record; set it up before the plugin starts.
#pragma once

#include <cstdint>
#include <memory>

#include "tarvo/export.h"
#include "tarvo/zarn/TVKZarnPluginConfig.h"

class TARVO_EXPORT TVKZarnFPSMonitorConfig : public TVKZarnPluginConfig {
 public:
  ~TVKZarnFPSMonitorConfig() override;

  // 1, YES, 1, 500, 40.0, 120.0, 2.5
  static std::shared_ptr<TVKZarnFPSMonitorConfig> defaultConfigurationForScroll();
  // 2, NO, 2, 500, 40.0, 800.0, 2.5
  static std::shared_ptr<TVKZarnFPSMonitorConfig> defaultConfigurationForTransition();

  uint64_t trackingType = 1;
  bool autoUpload = true;
  int dumpInterval = 1;
  int dumpMaxCount = 500;
  double maxFrameInterval = 40.0;
  double maxDumpTimestamp = 120.0;
  double powFactor = 2.5;
};
