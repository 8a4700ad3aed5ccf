// Shared fixtures of the frame-rate monitor's tests: log lines captured from
// the logging bridge, and waits for the monitor's threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "monitor/shared/TVKZarnAdapter.h"

namespace fps_test {

// Collects every line of the module "FPS" while installed.
class LogCapture : public TVKZarnAdapterDelegate {
 public:
  bool vexilShouldLog(uint32_t) override { return true; }
  void vexilLog(uint32_t level, const char* module, const char*, int, const char*,
                const std::string& message) override {
    if (std::string(module) != "FPS") return;
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::to_string(level) + " " + message);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool Contains(const std::string& part) {
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls `done` (real time, at most 10 s) while the caller's thread stays
// responsive: the sampler holds the main thread for each sample.
inline bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// One sample of a sampling thread on the fake frame clock: waits until the
// sampler sleeps with its wake-up time fixed, advances the clock by
// `seconds` (which must reach that time) and waits for the sample.
template <typename Recorder, typename AdvanceFn>
bool StepSampler(Recorder& r, double seconds, AdvanceFn advance) {
  const uint64_t taken = r.samplesTaken.load();
  if (!WaitFor([&] { return r.sleepsBegun.load() > taken; })) return false;
  advance(seconds);
  return WaitFor([&] { return r.samplesTaken.load() > taken; });
}

}  // namespace fps_test
