// TVKClock is the source of every time stamp of the agent. It answers wall
// time that advances with the time since boot (so it does not jump when the
// device clock is changed), anchored to the wall clock when the clock is
// first used, and corrected once by the collector's time taken from the
// "Date" header of the first successful configuration exchange whose date is
// within a year of the local clock.
//
// Every date from date()/nowInDate() carries the uncalibrated reading as its
// uptime tag (TVKDate), so durations never see the calibration.
//
// All readings go through plat::GetClock(), so tests drive time with a
// plat::FakeClock; ResetForTest() re-anchors after installing one.
//
// Thread safety: every method may be called from any thread. The anchors,
// the offset and the calibrated flag are atomics; calibration is taken under
// a lock so only the first one of the process counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/event/TVKDate.h"

class TVKClock {
 public:
  // Seconds since the system booted.
  static double bootTime();
  // The uncalibrated reading: seconds since 1970 that advance with the time
  // since boot (bootTime() - boot time at anchor + wall time at anchor).
  static double uptime();
  // uptime() plus the collector's offset.
  static double now();
  // The uncalibrated reading and the collector's offset, in nanoseconds.
  struct Reading {
    int64_t uptime_ns;
    int64_t offset_ns;
  };
  static Reading read();
  // A date at now(), tagged with uptime(). (Inline: the date is made where
  // the caller keeps it.)
  static TVKDate nowInDate() {
    const Reading r = read();
    TVKDate d = TVKDate::FromNanos(r.uptime_ns + r.offset_ns);
    d.setUptimeNanos(r.uptime_ns);
    return d;
  }
  // The same as nowInDate(); the operation the whole agent uses.
  static TVKDate date() { return nowInDate(); }
  // A date at uptime(), without offset and without tag.
  static TVKDate uptimeInDate();

  // Takes the collector's time (seconds since 1970): the first call of the
  // process sets offset = server time - uptime(); later calls do nothing.
  // A time more than a year from uptime() (or not finite) is refused with a
  // warning and does not count as that first call: the clock stays
  // uncalibrated and a later, sane time can still calibrate it.
  static void updateServerTime(double server_seconds_since_1970);
  // Parses an HTTP "Date" header text ("Sun, 06 Nov 1994 08:49:37 GMT") and
  // calibrates with it. Empty text logs a warning; text not in that form
  // logs the format error and leaves the clock as it was.
  static void updateServerGMTString(std::string_view gmt);

  // Parses the HTTP date form; nullopt when malformed. Seconds since 1970.
  static std::optional<double> ParseHTTPDate(std::string_view text);

  // Test hooks.
  static double elapsedUptimeForTest();  // bootTime()
  static bool isTimeCalibratedForTest();
  static void setTimeCalibratedForTest(bool calibrated);
  static double uptimeForTest(const TVKDate& date);  // the date's tag
  // Test only: re-anchors to the installed plat clock and clears the offset
  // and the calibrated flag.
  static void ResetForTest();

  // The current offset from the collector's time, in seconds (0 until
  // calibrated).
  static double serverOffset();
};
