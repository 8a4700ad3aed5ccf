#include "core/event/TVKClock.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/no_destructor.h"
#include "core/utils/TVKLogger.h"

namespace {

// Seconds to nanoseconds, saturated to the int64 range (non-finite gives 0),
// so no reading can overflow the conversion.
int64_t ToNanos(double seconds) {
  const double ns = seconds * 1e9;
  if (!std::isfinite(ns)) return 0;
  // 2^63 is exactly representable; anything at or past it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (ns >= kLimit) return INT64_MAX;
  if (ns <= -kLimit) return INT64_MIN;
  return static_cast<int64_t>(std::llround(ns));
}

// The collector's time is taken only when it is this close to the local
// clock (a year, leap day included). A "Date" further off is a broken or
// hostile answer: taking it would move every later time stamp by years.
constexpr double kMaxServerSkewSeconds = 366.0 * 86400.0;

// Process-wide clock state. Atomics so readers on any thread never see a torn
// value; the anchors are written once (or by ResetForTest before threads run).
struct ClockState {
  std::atomic<int64_t> boot_at_start_ns{0};
  std::atomic<int64_t> wall_at_start_ns{0};
  std::atomic<int64_t> offset_ns{0};
  std::atomic<bool> calibrated{false};
  std::mutex calibration_mu;  // makes "first calibration wins" one step

  ClockState() { Anchor(); }

  void Anchor() {
    plat::Clock& c = plat::GetClock();
    boot_at_start_ns.store(c.BootNanos(), std::memory_order_relaxed);
    wall_at_start_ns.store(ToNanos(c.Now()), std::memory_order_relaxed);
  }
};

// Never destroyed, so static destruction cannot race with late readers.
ClockState& State() {
  static plat::NoDestructor<ClockState> state;
  return *state;
}

int64_t UptimeNanos(const ClockState& s) {
  return plat::GetClock().BootNanos() - s.boot_at_start_ns.load(std::memory_order_relaxed) +
         s.wall_at_start_ns.load(std::memory_order_relaxed);
}
int64_t UptimeNanos() { return UptimeNanos(State()); }

// Days since 1970-01-01 of a proleptic Gregorian civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the header text with the few readers the date form needs.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool Lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Between min and max decimal digits.
  bool Digits(size_t min, size_t max, int* out) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && i - start < max && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    if (i - start < min) return false;
    *out = v;
    return true;
  }
  // One of `names` (three letters each, case-insensitive); answers its index.
  int Name(const char* const* names, int count) {
    if (i + 3 > s.size()) return -1;
    for (int n = 0; n < count; ++n) {
      bool eq = true;
      for (int k = 0; k < 3; ++k) {
        if (std::tolower(static_cast<unsigned char>(s[i + k])) !=
            std::tolower(static_cast<unsigned char>(names[n][k]))) {
          eq = false;
          break;
        }
      }
      if (eq) {
        i += 3;
        return n;
      }
    }
    return -1;
  }
  std::string_view Rest() const { return s.substr(i); }
};

std::string DescribeDate(double seconds) {
  time_t t = static_cast<time_t>(std::floor(seconds));
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

}  // namespace

double TVKClock::bootTime() { return plat::GetClock().BootSeconds(); }

double TVKClock::uptime() { return static_cast<double>(UptimeNanos()) / 1e9; }

double TVKClock::now() {
  return static_cast<double>(UptimeNanos() + State().offset_ns.load(std::memory_order_acquire)) /
         1e9;
}

TVKClock::Reading TVKClock::read() {
  const ClockState& s = State();
  const int64_t up = UptimeNanos(s);
  return Reading{up, s.offset_ns.load(std::memory_order_acquire)};
}

TVKDate TVKClock::uptimeInDate() { return TVKDate::FromNanos(UptimeNanos()); }

void TVKClock::updateServerTime(double server_seconds_since_1970) {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.calibration_mu);
  if (s.calibrated.load(std::memory_order_acquire)) return;
  // Offset from the uncalibrated reading, which is what now() is before the
  // first calibration. Taken as a difference of seconds, which the bound
  // keeps small, so the nanosecond offset cannot overflow.
  const double local_seconds = static_cast<double>(UptimeNanos()) / 1e9;
  const double offset_seconds = server_seconds_since_1970 - local_seconds;
  if (!std::isfinite(offset_seconds) || std::fabs(offset_seconds) > kMaxServerSkewSeconds) {
    TVKLogger::warn(
        "[Clock] <updateServerTime> server time %f is more than a year from the local clock %f; "
        "staying uncalibrated",
        server_seconds_since_1970, local_seconds);
    return;
  }
  s.offset_ns.store(ToNanos(offset_seconds), std::memory_order_release);
  s.calibrated.store(true, std::memory_order_release);
}

std::optional<double> TVKClock::ParseHTTPDate(std::string_view text) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Cursor c{text};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (c.Name(kDays, 7) < 0 || !c.Lit(',') || !c.Lit(' ')) return std::nullopt;
  if (!c.Digits(1, 2, &day) || !c.Lit(' ')) return std::nullopt;
  int month = c.Name(kMonths, 12);
  if (month < 0 || !c.Lit(' ')) return std::nullopt;
  if (!c.Digits(4, 4, &year) || !c.Lit(' ')) return std::nullopt;
  if (!c.Digits(2, 2, &hour) || !c.Lit(':') || !c.Digits(2, 2, &minute) || !c.Lit(':') ||
      !c.Digits(2, 2, &second) || !c.Lit(' ')) {
    return std::nullopt;
  }
  // Zone: GMT or UTC, optionally with an offset "+hh:mm" / "-hhmm" / "+h".
  std::string_view zone = c.Rest();
  int offset_seconds = 0;
  if (zone.substr(0, 3) == "GMT" || zone.substr(0, 3) == "UTC") {
    Cursor z{zone, 3};
    if (z.i < zone.size()) {
      int sign = z.Lit('+') ? 1 : (z.Lit('-') ? -1 : 0);
      int hh = 0, mm = 0;
      if (sign == 0 || !z.Digits(1, 2, &hh)) return std::nullopt;
      if (z.Lit(':')) {
        if (!z.Digits(2, 2, &mm)) return std::nullopt;
      } else if (z.i < zone.size() && !z.Digits(2, 2, &mm)) {
        return std::nullopt;
      }
      if (z.i != zone.size() || hh > 18 || mm > 59) return std::nullopt;
      offset_seconds = sign * (hh * 3600 + mm * 60);
    }
  } else {
    return std::nullopt;
  }
  unsigned m = static_cast<unsigned>(month + 1);
  if (day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, m) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  int64_t days = DaysFromCivil(year, m, static_cast<unsigned>(day));
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return static_cast<double>(secs);
}

void TVKClock::updateServerGMTString(std::string_view gmt) {
  if (gmt.empty()) {
    TVKLogger::warn("[Clock] <updateServerGMTString> empty GMT string");
    return;
  }
  std::string text(gmt);
  TVKLogger::verbose("[Clock] <updateServerGMTString> start. gmt string: %s", text.c_str());
  std::optional<double> seconds = ParseHTTPDate(gmt);
  if (!seconds) {
    TVKLogger::warn("[Clock] <updateServerGMTString> format error. gmt string: %s", text.c_str());
    return;
  }
  updateServerTime(*seconds);
  TVKLogger::verbose("[Clock] <updateServerGMTString> end. timestamp: %f, date: %s", *seconds,
                     DescribeDate(*seconds).c_str());
}

double TVKClock::elapsedUptimeForTest() { return bootTime(); }

bool TVKClock::isTimeCalibratedForTest() {
  return State().calibrated.load(std::memory_order_acquire);
}

void TVKClock::setTimeCalibratedForTest(bool calibrated) {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.calibration_mu);
  s.calibrated.store(calibrated, std::memory_order_release);
}

double TVKClock::uptimeForTest(const TVKDate& date) { return date.tvk_uptime(); }

void TVKClock::ResetForTest() {
  ClockState& s = State();
  std::lock_guard<std::mutex> lock(s.calibration_mu);
  s.Anchor();
  s.offset_ns.store(0, std::memory_order_release);
  s.calibrated.store(false, std::memory_order_release);
}

double TVKClock::serverOffset() {
  return static_cast<double>(State().offset_ns.load(std::memory_order_acquire)) / 1e9;
}
