// TVKSampler decides whether a new session is sampled, from a percentage of
// sessions to keep. The resolution is 0.1 percent: a draw in [0, 1000) from
// the random source (plat::RandomBytes) is compared with the percentage
// times ten, rounded half away from zero.
//
// Thread safety: stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <functional>

class TVKSampler {
 public:
  // A draw in [0, 1000).
  using Draw = std::function<uint32_t()>;

  // percentage <= 0 (or not a number): false; >= 100: true; otherwise one
  // draw below threshold(percentage).
  static bool sampled(double percentage);
  // The same decision with the draw supplied by the caller (tests).
  static bool sampled(double percentage, const Draw& draw);

  // The number of the 1000 draws that sample: percentage * 10 rounded half
  // away from zero, clamped to [0, 1000]; 0 for a value that is not a number.
  static uint32_t threshold(double percentage);
  // A uniform draw in [0, 1000) from plat::RandomBytes.
  static uint32_t draw();
};
