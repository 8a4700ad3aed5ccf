/*
 * These tests check TVKClock and TVKDate against a fake platform clock that starts at kStart.
 * now() follows boot time from that start until one sane server date, taken once, sets a fixed
 * offset. uptime() and each date's uptime tag stay on the local clock, and durations are measured
 * from those tags. The fixture clears calibration before and after each test, so state never leaks
 * between tests.
 */
#include "Platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/event/TVKClock.h"
#include "event_test_support.h"

namespace {

using tvk_test::LogCapture;

// 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT.
constexpr double kStart = 1700000000.0;

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVKLogger::setLevel(2);
    // Each test starts uncalibrated with a zero server offset; every later expectation of now() ==
    // kStart depends on this.
    TVKClock::ResetForTest();
  }
  // Resetting again here keeps a calibration made in this test from refusing the first server date
  // of the next one.
  void TearDown() override { TVKClock::ResetForTest(); }
  // As a member, the fake clock is built before SetUp runs, so ResetForTest already sees kStart.
  plat::ScopedFakeClock clock_{kStart};
};

TEST_F(ClockTest, AdvancesWithBootTimeNotWithTheWallClock) {
  EXPECT_DOUBLE_EQ(TVKClock::uptime(), kStart);
  // Advance moves boot time: uptime and now() both gain 10 seconds.
  clock_->Advance(10);
  EXPECT_DOUBLE_EQ(TVKClock::uptime(), kStart + 10);
  // The user sets the device clock back an hour: the agent's time does not jump.
  clock_->SetWall(kStart - 3600);
  // With no calibration, now() follows the advanced boot time, so it keeps kStart + 10 despite the
  // wall moving.
  EXPECT_DOUBLE_EQ(TVKClock::now(), kStart + 10);
  EXPECT_FALSE(TVKClock::isTimeCalibratedForTest());
}

TEST_F(ClockTest, CalibratesFromTheFirstServerDateOnly) {
  TVKClock::updateServerGMTString("Tue, 14 Nov 2023 22:15:00 GMT");  // kStart + 100
  EXPECT_TRUE(TVKClock::isTimeCalibratedForTest());
  EXPECT_DOUBLE_EQ(TVKClock::now(), kStart + 100);
  // The offset is server minus local: 22:15:00 minus 22:13:20 gives 100 seconds.
  EXPECT_DOUBLE_EQ(TVKClock::serverOffset(), 100);
  // The uncalibrated reading and the date tags stay on the local clock.
  EXPECT_DOUBLE_EQ(TVKClock::uptime(), kStart);
  TVKDate d = TVKClock::date();
  EXPECT_DOUBLE_EQ(d.timeIntervalSince1970(), kStart + 100);
  EXPECT_DOUBLE_EQ(d.tvk_uptime(), kStart);

  // A second, different server time moves nothing.
  TVKClock::updateServerGMTString("Wed, 15 Nov 2023 00:00:00 GMT");
  // A numeric server time is refused too once a date has been taken.
  TVKClock::updateServerTime(kStart + 5000);
  EXPECT_DOUBLE_EQ(TVKClock::now(), kStart + 100);
}

TEST_F(ClockTest, MalformedDateLogsFormatErrorAndLeavesClockUncalibrated) {
  const char* const kBad[] = {
      "not a date",
      "Tue, 14 Nov 2023 22:15:00",       // no zone
      "14 Nov 2023 22:15:00 GMT",        // no day name
      "Tue, 14 Foo 2023 22:15:00 GMT",   // month
      "Tue, 32 Nov 2023 22:15:00 GMT",   // day out of range
      "Tue, 29 Feb 2023 22:15:00 GMT",   // not a leap year
      "Tue, 14 Nov 2023 24:15:00 GMT",   // hour
      "Tue, 14 Nov 2023 22:60:00 GMT",   // minute
      "Tue, 14 Nov 23 22:15:00 GMT",     // two-digit year
      "Tue, 14 Nov 2023 22:15:00 PST",   // zone
      "Tue, 14 Nov 2023 22:15:00 GMTX",  // trailing garbage
      "Tue,14 Nov 2023 22:15:00 GMT",    // missing space
      "2023-11-14T22:15:00Z",            // another date form
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    // A fresh capture per header, so Count sees only this iteration's log lines.
    LogCapture log;
    TVKClock::updateServerGMTString(text);
    EXPECT_FALSE(TVKClock::isTimeCalibratedForTest());
    // The fake clock is never advanced in this loop, so an unchanged now() stays exactly kStart.
    EXPECT_DOUBLE_EQ(TVKClock::now(), kStart);
    EXPECT_TRUE(log.Count(
        std::string("[Clock] <updateServerGMTString> format error. gmt string: ") + text) > 0);
  }
  LogCapture log;
  // An empty header has its own message instead of the format error.
  TVKClock::updateServerGMTString("");
  EXPECT_TRUE(log.Count("[Clock] <updateServerGMTString> empty GMT string") > 0);
  EXPECT_FALSE(TVKClock::isTimeCalibratedForTest());
}

// The window is about a year either way of the local clock: 365 days is taken, 367 is refused, and
// so are NaN and infinities.
TEST_F(ClockTest, CalibratesOnlyFromADateWithinAYearOfTheLocalClock) {
  constexpr double kDay = 86400;
  struct Case {
    const char* name;
    double server;  // seconds since 1970
    bool taken;
  } const kCases[] = {
      {"year 9999", 253402300799.0, false},  // Fri, 31 Dec 9999 23:59:59 GMT
      {"year 0001", -62135596800.0, false},  // Mon, 01 Jan 0001 00:00:00 GMT
      {"367 days ahead", kStart + 367 * kDay, false},
      {"367 days behind", kStart - 367 * kDay, false},
      {"beyond the nanosecond range", 1e300, false},
      {"minus infinity", -HUGE_VAL, false},
      {"not a number", std::nan(""), false},
      {"365 days ahead", kStart + 365 * kDay, true},
      {"365 days behind", kStart - 365 * kDay, true},
      {"the local time", kStart, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    clock_->SetWall(kStart);  // a fresh process at kStart
    // Without this reset, the first taken case would calibrate the clock and make every later case
    // look refused.
    TVKClock::ResetForTest();
    LogCapture log;
    TVKClock::updateServerTime(c.server);
    EXPECT_EQ(TVKClock::isTimeCalibratedForTest(), c.taken);
    // The log line appears only for a refused time.
    EXPECT_EQ(log.Count("[Clock] <updateServerTime> server time") > 0, !c.taken);
    if (c.taken) {
      EXPECT_DOUBLE_EQ(TVKClock::now(), c.server);
      // For "365 days ahead", the offset is 365 * 86400 = 31536000 seconds.
      EXPECT_DOUBLE_EQ(TVKClock::serverOffset(), c.server - kStart);
    } else {
      EXPECT_DOUBLE_EQ(TVKClock::now(), kStart);
      EXPECT_DOUBLE_EQ(TVKClock::serverOffset(), 0);
    }
    // Readings and dates stay on the local clock after a refused time.
    clock_->Advance(1);
    // After one more second, a taken case reads server + 1 and a refused one reads kStart + 1,
    // while uptime is kStart + 1 either way.
    const double expected = (c.taken ? c.server : kStart) + 1;
    EXPECT_DOUBLE_EQ(TVKClock::date().timeIntervalSince1970(), expected);
    EXPECT_DOUBLE_EQ(TVKClock::uptime(), kStart + 1);
  }
}

TEST_F(ClockTest, ARefusedServerDateLeavesTheFirstSaneOneToCalibrate) {
  struct Case {
    const char* header;
    double now_after;  // now() right after this header
  } const kSteps[] = {
      {"Fri, 31 Dec 9999 23:59:59 GMT", kStart},
      {"Mon, 01 Jan 0001 00:00:00 GMT", kStart},
      {"Tue, 14 Nov 2023 22:15:00 GMT", kStart + 100},  // the first sane one counts
      {"Wed, 15 Nov 2023 00:00:00 GMT", kStart + 100},  // later ones do not
      {"Fri, 31 Dec 9999 23:59:59 GMT", kStart + 100},
  };
  // The steps share one process and are not reset, so each row depends on the rows before it.
  for (const Case& step : kSteps) {
    SCOPED_TRACE(step.header);
    TVKClock::updateServerGMTString(step.header);
    EXPECT_DOUBLE_EQ(TVKClock::now(), step.now_after);
    // Calibration is judged by whether now() has left kStart.
    EXPECT_EQ(TVKClock::isTimeCalibratedForTest(), step.now_after != kStart);
  }
}

// Parsing is pure and needs no fake clock, so this is a plain test. It accepts a one-digit day,
// UTC, a "GMT+01:00" offset (23:13:20 at +1 is kStart) and lowercase names.
TEST(ClockParseTest, ParsesTheHttpDateForm) {
  struct Case {
    const char* text;
    double seconds;
  } const kCases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 6 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Tue, 14 Nov 2023 22:13:20 UTC", 1700000000},
      {"Tue, 14 Nov 2023 23:13:20 GMT+01:00", 1700000000},
      {"fri, 31 dec 2038 23:59:59 GMT", 2177452799},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::optional<double> parsed = TVKClock::ParseHTTPDate(c.text);
    // ASSERT ends the case on nullopt rather than dereferencing it.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_DOUBLE_EQ(*parsed, c.seconds);
  }
}

// The start date is tagged at boot time kStart. The wall then jumps a day and the clock is
// calibrated to kStart + 1000, yet only the 0.25 s of boot time counts toward the duration.
TEST_F(ClockTest, DurationsFollowTagsThroughCalibrationAndWallChanges) {
  TVKDate start = TVKClock::date();
  clock_->SetWall(kStart + 86400);  // device clock moved a day ahead
  clock_->Advance(0.25);
  TVKClock::updateServerTime(kStart + 1000);  // and the agent got calibrated
  TVKDate end = TVKClock::date();
  EXPECT_DOUBLE_EQ(start.timeIntervalInMilliSecond(end), 250);
  EXPECT_DOUBLE_EQ(start.timeIntervalInSecond(end), 0.25);
  EXPECT_DOUBLE_EQ(start.timeIntervalInMicroSecond(end), 250000);
  EXPECT_DOUBLE_EQ(start.timeIntervalInNanoSecond(end), 250000000);
  EXPECT_EQ(start.wholeMillisecondsTo(&end), 250);
  // The date itself reads the collector's time.
  EXPECT_DOUBLE_EQ(end.timeIntervalSince1970(), kStart + 1000);
  EXPECT_DOUBLE_EQ(TVKClock::uptimeForTest(end), kStart + 0.25);
}

TEST(DateTest, IntervalsWithoutTagsOrOtherDate) {
  TVKDate a(100.0);
  TVKDate b(101.5);
  EXPECT_FALSE(a.hasUptimeTag());
  // Untagged dates subtract their own times: 101.5 - 100 = 1.5.
  EXPECT_DOUBLE_EQ(a.timeIntervalInSecond(b), 1.5);
  // With no other date, every interval form gives zero.
  EXPECT_DOUBLE_EQ(a.timeIntervalInMilliSecond(nullptr), 0);
  EXPECT_DOUBLE_EQ(a.timeIntervalInNanoSecond(nullptr), 0);
  EXPECT_EQ(a.wholeMillisecondsTo(nullptr), 0);
  // A tagged date against an untagged one: tag against own time.
  TVKDate tagged(500.0);
  tagged.tvk_setUptime(100.25);
  // Tag 100.25 against a's own time 100.0 gives 0.25 s, that is 250 ms.
  EXPECT_DOUBLE_EQ(a.timeIntervalInMilliSecond(tagged), 250);
  EXPECT_FALSE(a.tvk_isSynchronized());
  a.tvk_setSynchronized(true);
  EXPECT_TRUE(a.tvk_isSynchronized());
}

// Differences are in nanoseconds. 1999900 ns is 1.9999 ms and truncates to 1 (and to -1
// backwards). 3e9 seconds is beyond int32 milliseconds, so it clamps to the int32 limits.
TEST(DateTest, WholeMillisecondsTruncateTowardZeroAndClamp) {
  constexpr int64_t kNow = int64_t{1700000000} * 1000000000;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t from, to;
    int32_t ms;
  } const kCases[] = {
      {kNow, kNow + 1999900, 1},
      {kNow, kNow + 999999, 0},
      {kNow, kNow - 1999900, -1},
      {kNow, kNow + 2000000, 2},
      {kNow, kNow + int64_t{3000000000} * 1000000, 2147483647},
      {kNow, kNow - int64_t{3000000000} * 1000000, -2147483647 - 1},
      // Differences beyond 64 bits.
      {kMin, kMax, 2147483647},
      {kMax, kMin, -2147483647 - 1},
      {kMin, 1, 2147483647},
      {1, kMin, -2147483647 - 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.from << " to " << c.to);
    TVKDate a = TVKDate::FromNanos(c.from);
    TVKDate b = TVKDate::FromNanos(c.to);
    EXPECT_EQ(a.wholeMillisecondsTo(&b), c.ms);
  }
}

}  // namespace
