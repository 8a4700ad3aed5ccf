/*
 * Converts double seconds to whole nanoseconds, rounding and saturating, and measures intervals
 * between uptime tags, or own times when untagged. Differences go through 128-bit arithmetic so
 * two extreme values never overflow before the final division.
 */
#include "core/event/TVKDate.h"

#include <cmath>
#include <limits>

namespace {

int64_t SecondsToNanos(double seconds) {
  double ns = std::round(seconds * 1e9);
  // Infinities are not caught here; they fall into the saturating branches below.
  if (!(ns == ns)) return 0;  // NaN
  // 9.2e18 sits just below the int64 limit, so for example 1e10 seconds (1e19 ns) clamps to the
  // maximum.
  if (ns >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (ns <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ns);
}

// Difference in nanoseconds without signed overflow.
double DiffNanos(int64_t from, int64_t to) {
  // The result is a double, exact only up to 2^53 ns, about 104 days apart.
  return static_cast<double>(static_cast<__int128>(to) - static_cast<__int128>(from));
}

}  // namespace

TVKDate::TVKDate(double seconds_since_1970) : nanos_(SecondsToNanos(seconds_since_1970)) {}

double TVKDate::timeIntervalSince1970() const { return static_cast<double>(nanos_) / 1e9; }

double TVKDate::tvk_uptime() const { return static_cast<double>(uptimeNanos()) / 1e9; }

void TVKDate::tvk_setUptime(double uptime_seconds) {
  uptime_nanos_ = SecondsToNanos(uptime_seconds);
}

double TVKDate::timeIntervalInSecond(const TVKDate* other) const {
  return other ? DiffNanos(uptimeNanos(), other->uptimeNanos()) / 1e9 : 0;
}
double TVKDate::timeIntervalInMilliSecond(const TVKDate* other) const {
  return other ? DiffNanos(uptimeNanos(), other->uptimeNanos()) / 1e6 : 0;
}
double TVKDate::timeIntervalInMicroSecond(const TVKDate* other) const {
  return other ? DiffNanos(uptimeNanos(), other->uptimeNanos()) / 1e3 : 0;
}
double TVKDate::timeIntervalInNanoSecond(const TVKDate* other) const {
  return other ? DiffNanos(uptimeNanos(), other->uptimeNanos()) : 0;
}

int32_t TVKDate::wholeMillisecondsTo(const TVKDate* other) const {
  if (!other) return 0;
  // Divisions truncate toward zero. The difference of two tags fits 64 bits
  // unless the dates are centuries apart; only those take the wide division.
  int64_t ns = 0;
  int64_t ms;
  // For example, a tag 1'500'999'999 ns later gives 1500 ms, and one 1'500'999'999 ns earlier
  // gives -1500: truncation toward zero.
  if (!__builtin_sub_overflow(other->uptimeNanos(), uptimeNanos(), &ns)) {
    ms = ns / 1000000;
  } else {
    // Below 2^64 / 10^6 in magnitude after the division: fits 64 bits.
    ms = static_cast<int64_t>((static_cast<__int128>(other->uptimeNanos()) - uptimeNanos()) / 1000000);
  }
  // For example, 30 days, 2'592'000'000 ms, clamps to 2'147'483'647.
  if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (ms < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(ms);
}
