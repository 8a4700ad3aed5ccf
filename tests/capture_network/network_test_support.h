// Shared pieces of the network capture tests: a hub that records every
// ended event (name, attributes as text, which of them are integers) in
// place of exporting it.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/event/TVKTelemetry.h"
#include "core/event/VynEvent.h"

namespace tvk_network_test {

struct Recorded {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::set<std::string> integers;  // keys whose value is an integer
  std::string trace_id;
};

class RecordingTelemetry : public TVKTelemetry {
 public:
  bool onEnd(VynEvent& event) override {
    Recorded r{event.name(), {}, {}, event.traceId()};
    for (const auto& [key, value] : event.attributes()) {
      r.attributes[key] = value.stringValue().value_or("<null>");
      if (value.value().is_int()) r.integers.insert(key);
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

 private:
  mutable std::mutex mu_;
  std::vector<Recorded> recorded_;
};

}  // namespace tvk_network_test
