// A hub that keeps every ended event (its name, its attributes as text, their
// types, its trace id and span id) instead of exporting it, for the capture tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/event/TVKTelemetry.h"
#include "core/event/VynEvent.h"

namespace tarvo_test {

struct RecordedEvent {
  std::string name;
  // Strings and numbers as their text, null as "<null>", arrays and objects
  // as their JSON.
  std::map<std::string, std::string> attributes;
  std::map<std::string, int64_t> types;  // VynAttribute::valueType()
  std::set<std::string> integers;        // keys whose value is an integer
  std::string trace_id;
  std::string span_id;
  TVKDate start;  // the event's start date
  std::vector<std::string> keys;  // the attributes' keys in the event's order
};

class RecordingTelemetry : public TVKTelemetry {
 public:
  using Recorded = RecordedEvent;

  bool onEnd(VynEvent& event) override {
    Recorded r{event.name(), {}, {}, {}, event.traceId(), event.spanId(), event.start(), {}};
    for (const auto& [key, value] : event.attributes()) {
      r.attributes[key] = value.isNull() ? std::string("<null>") : value.stringValue().value_or(value.value().ToJson());
      r.types[key] = value.valueType();
      if (value.value().is_int()) r.integers.insert(key);
      r.keys.push_back(key.str());
    }
    std::lock_guard<std::mutex> lock(mu_);
    recorded_.push_back(std::move(r));
    return true;
  }
  std::vector<Recorded> recorded() const {
    std::lock_guard<std::mutex> lock(mu_);
    return recorded_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return recorded_.size();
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

}  // namespace tarvo_test
