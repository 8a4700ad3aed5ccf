// TVKDate is a point in time as the agent hands it out: seconds since
// 1970-01-01 UTC, plus an optional hidden "uptime" tag, the uncalibrated
// monotonic clock reading (also seconds since 1970) at which the date was
// made by TVKClock. Durations are always measured between tags, so a
// calibration of the clock or a change of the device's wall clock never
// distorts them. A date not made by the clock (no tag) measures by its own
// seconds since 1970.
//
// Times are kept as whole nanoseconds internally: a double of seconds since
// 1970 resolves only about a quarter microsecond, too coarse for exact
// millisecond truncation of short durations.
//
// Thread safety: a TVKDate is a plain value; concurrent reads are safe,
// writes need external synchronisation.
#pragma once

#include <cstdint>
#include <optional>

class TVKDate {
 public:
  // 1970-01-01 00:00:00 UTC, without tag.
  TVKDate() = default;
  // A date at `seconds_since_1970`, without tag.
  explicit TVKDate(double seconds_since_1970);
  static TVKDate FromNanos(int64_t nanos_since_1970) {
    TVKDate d;
    d.nanos_ = nanos_since_1970;
    return d;
  }

  double timeIntervalSince1970() const;
  int64_t nanosSince1970() const { return nanos_; }

  // The uptime tag in seconds when present, else the date's own seconds
  // since 1970.
  double tvk_uptime() const;
  void tvk_setUptime(double uptime_seconds);
  bool hasUptimeTag() const { return uptime_nanos_.has_value(); }
  // The tag (or own time) in whole nanoseconds.
  int64_t uptimeNanos() const { return uptime_nanos_ ? *uptime_nanos_ : nanos_; }
  void setUptimeNanos(int64_t nanos) { uptime_nanos_ = nanos; }

  // (other's uptime - own uptime) in seconds, milliseconds, microseconds or
  // nanoseconds. A null `other` answers 0.
  double timeIntervalInSecond(const TVKDate* other) const;
  double timeIntervalInMilliSecond(const TVKDate* other) const;
  double timeIntervalInMicroSecond(const TVKDate* other) const;
  double timeIntervalInNanoSecond(const TVKDate* other) const;
  double timeIntervalInSecond(const TVKDate& other) const { return timeIntervalInSecond(&other); }
  double timeIntervalInMilliSecond(const TVKDate& other) const {
    return timeIntervalInMilliSecond(&other);
  }
  double timeIntervalInMicroSecond(const TVKDate& other) const {
    return timeIntervalInMicroSecond(&other);
  }
  double timeIntervalInNanoSecond(const TVKDate& other) const {
    return timeIntervalInNanoSecond(&other);
  }

  // The whole milliseconds from this date to `other` (tags), truncated toward
  // zero and clamped to the 32-bit signed range. Null `other` answers 0.
  int32_t wholeMillisecondsTo(const TVKDate* other) const;

  // A mark offered to callers that want to flag a date as synchronised with
  // the collector's time (false when never set).
  void tvk_setSynchronized(bool synchronized) { synchronized_ = synchronized; }
  bool tvk_isSynchronized() const { return synchronized_; }

  bool operator==(const TVKDate& other) const = default;

 private:
  int64_t nanos_ = 0;
  std::optional<int64_t> uptime_nanos_;
  bool synchronized_ = false;
};
