// Fixtures of the UI capture tests: a hub that keeps every ended event
// (name, string attributes, start and end) instead of exporting it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/event/TVKActivityData.h"
#include "core/event/TVKTelemetry.h"
#include "core/event/VynEvent.h"
#include "core/options/TVKOptions.h"
#include "tests/capture_base/capture_test_support.h"
#include "tests/support/recording_telemetry.h"

namespace tvk_ui_test {

using Attributes = std::map<std::string, std::string>;

class RecordingTelemetry : public tarvo_test::RecordingTelemetry {
 public:
  // The hub reads its own activity data: a service that outlives its test
  // (the services made last stay reachable) never reaches freed state.
  RecordingTelemetry() { setActivityData(&own_activity); }
  TVKActivityData own_activity;
};

// A hub with its own activity data, ready to record.
struct Hub {
  Hub() {
    hub->initTelemetry(std::nullopt);
    options->setEnable(true);
  }
  std::shared_ptr<RecordingTelemetry> hub = std::make_shared<RecordingTelemetry>();
  TVKActivityData& activity = hub->own_activity;
  std::shared_ptr<TVKOptions> options = TVKOptions::options();
};

}  // namespace tvk_ui_test
