#include "core/session/TVKSampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace {

TEST(SamplerTest, ThresholdHasATenthOfAPercentResolution) {
  const struct {
    double percentage;
    uint32_t threshold;
  } kCases[] = {
      {-5, 0},    {0, 0},       {0.04, 0},       {0.05, 1},        {0.1, 1},   {12.34, 123},
      {12.36, 124}, {50, 500}, {99.94, 999},     {99.96, 1000},    {100, 1000}, {250, 1000},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.percentage);
    EXPECT_EQ(TVKSampler::threshold(c.percentage), c.threshold);
  }
}

// Every one of the 1000 possible draws, counted: the share that samples is
// exactly the threshold.
TEST(SamplerTest, EveryDrawBelowTheThresholdSamples) {
  const struct {
    double percentage;
    int sampled_of_1000;
  } kCases[] = {{12.34, 123}, {0.1, 1}, {50, 500}, {99.9, 999}, {0.04, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.percentage);
    int sampled = 0;
    for (uint32_t d = 0; d < 1000; ++d) sampled += TVKSampler::sampled(c.percentage, [d] { return d; });
    EXPECT_EQ(sampled, c.sampled_of_1000);
    // The boundary itself: the last sampling draw and the first that is not.
    if (c.sampled_of_1000 > 0) {
      EXPECT_TRUE(TVKSampler::sampled(c.percentage, [&] { return uint32_t(c.sampled_of_1000 - 1); }));
    }
    EXPECT_FALSE(TVKSampler::sampled(c.percentage, [&] { return uint32_t(c.sampled_of_1000); }));
  }
}

TEST(SamplerTest, BoundsDecideWithoutDrawing) {
  int draws = 0;
  auto counting = [&] {
    ++draws;
    return 0u;
  };
  EXPECT_FALSE(TVKSampler::sampled(0, counting));
  EXPECT_FALSE(TVKSampler::sampled(-1, counting));
  EXPECT_FALSE(TVKSampler::sampled(std::numeric_limits<double>::quiet_NaN(), counting));
  EXPECT_TRUE(TVKSampler::sampled(100, counting));
  EXPECT_TRUE(TVKSampler::sampled(1e9, counting));
  EXPECT_EQ(draws, 0);
  // The real source at the bounds.
  for (int i = 0; i < 200; ++i) {
    EXPECT_FALSE(TVKSampler::sampled(0));
    EXPECT_TRUE(TVKSampler::sampled(100));
  }
}

TEST(SamplerTest, RealDrawsStayInRangeAndSpreadOut) {
  std::set<uint32_t> seen;
  int below_half = 0;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    uint32_t d = TVKSampler::draw();
    ASSERT_LT(d, 1000u);
    seen.insert(d);
    below_half += d < 500;
  }
  // 20000 uniform draws miss a given value with probability e^-20: all
  // 1000 values show up, and the lower half holds 50% +- 3% (over 8 sd).
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_NEAR(below_half, kDraws / 2, kDraws * 0.03);
}

}  // namespace
