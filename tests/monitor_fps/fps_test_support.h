// Shared fixtures of the frame-rate monitor's tests: waits for the monitor's
// threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace fps_test {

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
