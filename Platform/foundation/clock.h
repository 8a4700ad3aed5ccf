// Clock is the one time source of the platform layer and the agent. Every
// reading of the time goes through GetClock(), so a test can install a
// FakeClock and drive time instead of sleeping.
//
// Thread safety: GetClock() and the SystemClock are callable from any
// thread. SetClockForTesting() must not race with readers (call it in test
// set-up, before threads start). FakeClock's setters are atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "Platform/foundation/visibility.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock seconds since 1970-01-01 UTC; may step in either direction.
  virtual double Now() = 0;
  // Nanoseconds since an arbitrary fixed origin; never goes backwards.
  virtual int64_t MonotonicNanos() = 0;
  // Seconds since the machine booted, including time spent suspended.
  virtual double BootSeconds() = 0;
  // The same in whole nanoseconds (the event clock reads this per event;
  // clocks with an integer source answer it without a conversion).
  virtual int64_t BootNanos();
};

// The installed clock (the system clock unless a test installed another).
Clock& GetClock();
// Installs `clock` (not owned) for the whole process; nullptr restores the
// system clock.
void SetClockForTesting(Clock* clock);

// A clock that moves only when told. Starts at the given wall time, with the
// monotonic and boot readings starting at 1000 s.
class FakeClock : public Clock {
 public:
  explicit FakeClock(double wall_seconds = 1700000000.0);
  double Now() override;
  int64_t MonotonicNanos() override;
  double BootSeconds() override;
  int64_t BootNanos() override;

  // Moves all three readings forward.
  void Advance(double seconds);
  // Steps only the wall clock (as an NTP correction would).
  void SetWall(double wall_seconds);

 private:
  std::atomic<double> wall_;
  std::atomic<int64_t> mono_ns_;
};

// Installs a FakeClock for the lifetime of the scope.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(double wall_seconds = 1700000000.0) : clock_(wall_seconds) {
    SetClockForTesting(&clock_);
  }
  ~ScopedFakeClock() { SetClockForTesting(nullptr); }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  FakeClock& clock() { return clock_; }
  FakeClock* operator->() { return &clock_; }

 private:
  FakeClock clock_;
};

}  // namespace tarvo::plat
PLAT_VISIBLE_END
