/*
 * Answers time readings through one atomic pointer. GetClock() returns the installed test clock
 * or, when none is set, a system clock that reads the POSIX realtime, monotonic and boot-time
 * clocks. FakeClock holds its wall and monotonic readings in atomics and derives both boot
 * readings from the monotonic one.
 */
#include "Platform/foundation/clock.h"

#include <time.h>

#include <cmath>

#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat {
namespace {

double ReadSeconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class SystemClock final : public Clock {
 public:
  double Now() override { return ReadSeconds(CLOCK_REALTIME); }
  int64_t MonotonicNanos() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds become nanoseconds before the fraction is added: 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  }
  double BootSeconds() override { return ReadSeconds(CLOCK_BOOTTIME); }
  int64_t BootNanos() override {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  }
};

// Trivially destructible storage so the clock outlives static destruction.
SystemClock& TheSystemClock() {
  static plat::NoDestructor<SystemClock> clock;
  return *clock;
}

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

// Rounds instead of truncating: a boot reading of 1.5 s gives 1500000000.
int64_t Clock::BootNanos() { return std::llround(BootSeconds() * 1e9); }

Clock& GetClock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : TheSystemClock();
}

void SetClockForTesting(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

// The monotonic reading starts at 10^12 ns, which is 1000 s.
FakeClock::FakeClock(double wall_seconds) : wall_(wall_seconds), mono_ns_(1000LL * 1000000000LL) {}

double FakeClock::Now() { return wall_.load(); }
int64_t FakeClock::MonotonicNanos() { return mono_ns_.load(); }
double FakeClock::BootSeconds() { return static_cast<double>(mono_ns_.load()) / 1e9; }
int64_t FakeClock::BootNanos() { return mono_ns_.load(); }

void FakeClock::Advance(double seconds) {
  double w = wall_.load();
  while (!wall_.compare_exchange_weak(w, w + seconds)) {
  }
  // Truncates toward zero: Advance(1.5) adds 1500000000 ns.
  mono_ns_.fetch_add(static_cast<int64_t>(seconds * 1e9));
}

void FakeClock::SetWall(double wall_seconds) { wall_.store(wall_seconds); }

}  // namespace tarvo::plat
