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

namespace tvk_ui_test {

using Attributes = std::map<std::string, std::string>;

class RecordingTelemetry : public TVKTelemetry {
 public:
  // The hub reads its own activity data: a service that outlives its test
  // (the services made last stay reachable) never reaches freed state.
  RecordingTelemetry() { setActivityData(&own_activity); }
  TVKActivityData own_activity;

  struct Recorded {
    std::string name;
    Attributes attributes;
    std::map<std::string, int64_t> types;  // VynAttribute::valueType()
  };
  bool onEnd(VynEvent& event) override {
    Recorded r{event.name(), {}, {}};
    for (const auto& [key, value] : event.attributes()) {
      r.attributes[key] = value.stringValue().value_or("<null>");
      r.types[key] = value.valueType();
    }
    std::lock_guard<std::mutex> lock(mu_);
    recorded_.push_back(std::move(r));
    return true;
  }
  std::vector<Recorded> recorded() const {
    std::lock_guard<std::mutex> lock(mu_);
    return recorded_;
  }
  std::vector<Recorded> Named(const std::string& name) const {
    std::vector<Recorded> out;
    for (auto& r : recorded())
      if (r.name == name) out.push_back(r);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    recorded_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Recorded> recorded_;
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
