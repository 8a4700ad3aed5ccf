#include "core/session/TVKSampler.h"

#include <cmath>

#include "Platform/system/random.h"

uint32_t TVKSampler::threshold(double percentage) {
  if (std::isnan(percentage) || percentage <= 0) return 0;
  if (percentage >= 100) return 1000;
  // std::round rounds halves away from zero.
  return static_cast<uint32_t>(std::round(percentage * 10.0));
}

uint32_t TVKSampler::draw() {
  // Rejection sampling keeps the draw uniform: values at or above the largest
  // multiple of 1000 that fits in 32 bits are drawn again.
  constexpr uint64_t kRange = 1000;
  constexpr uint64_t kLimit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % kRange);
  for (;;) {
    uint32_t value;
    plat::RandomBytes(&value, sizeof value);
    if (value < kLimit) return static_cast<uint32_t>(value % kRange);
  }
}

bool TVKSampler::sampled(double percentage) { return sampled(percentage, &TVKSampler::draw); }

bool TVKSampler::sampled(double percentage, const Draw& draw) {
  if (std::isnan(percentage) || percentage <= 0) return false;
  if (percentage >= 100) return true;
  const uint32_t value = draw ? draw() : TVKSampler::draw();
  return value < threshold(percentage);
}
