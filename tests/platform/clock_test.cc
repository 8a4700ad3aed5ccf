/*
 * Checks that nanosecond boot time agrees with seconds for the system clock, the fake clock and a
 * seconds-only subclass, and that GetClock answers a scoped fake while it lives.
 */
#include "Platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// A clock that only knows seconds: BootNanos() falls back to converting them.
class SecondsOnlyClock : public plat::Clock {
 public:
  double Now() override { return 0; }
  int64_t MonotonicNanos() override { return 0; }
  double BootSeconds() override { return seconds; }
  double seconds = 0;
};

TEST(ClockTest, BootNanosAgreesWithBootSeconds) {
  plat::Clock& system = plat::GetClock();
  const double before = system.BootSeconds();
  const int64_t nanos = system.BootNanos();
  const double after = system.BootSeconds();
  // One millisecond (1e6 ns) of slack either side of the seconds read around the call.
  EXPECT_GE(static_cast<double>(nanos), before * 1e9 - 1e6);
  EXPECT_LE(static_cast<double>(nanos), after * 1e9 + 1e6);
  int64_t last = nanos;
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = system.BootNanos();
    ASSERT_GE(now, last);
    last = now;
  }

  plat::FakeClock fake;
  // The fake boots at 1000 s; Advance(0.25) gives 1000.25 s, or 1000250000000 ns.
  EXPECT_EQ(fake.BootNanos(), int64_t{1000} * 1000000000);
  fake.Advance(0.25);
  EXPECT_EQ(fake.BootNanos(), int64_t{1000250000000});
  EXPECT_DOUBLE_EQ(fake.BootSeconds(), 1000.25);

  SecondsOnlyClock seconds_only;
  const struct {
    double seconds;
    int64_t nanos;
  } kCases[] = {{0, 0}, {1.5, 1500000000}, {12345.000000001, 12345000000001}, {2e-9, 2}};
  for (const auto& c : kCases) {
    seconds_only.seconds = c.seconds;
    EXPECT_EQ(seconds_only.BootNanos(), c.nanos) << c.seconds;
  }
}

TEST(ClockTest, InstalledClockIsWhatEveryoneReads) {
  {
    plat::ScopedFakeClock fake(1700000000.0);
    EXPECT_EQ(&plat::GetClock(), &fake.clock());
    // The fake's boot time is 1000 s whatever wall time it is given.
    EXPECT_EQ(plat::GetClock().BootNanos(), int64_t{1000} * 1000000000);
  }
  EXPECT_GT(plat::GetClock().BootNanos(), 0);
}

}  // namespace
