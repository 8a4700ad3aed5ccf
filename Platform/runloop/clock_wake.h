// Waits that end at a time of the installed plat::Clock (run-loop timers,
// delayed dispatch, semaphore time-outs) re-read the clock whenever
// NotifyClockChanged() is called. A test that drives a FakeClock calls it
// after Advance() so that blocked waiters notice the new time at once
// instead of sleeping out the real remainder of the fake interval.
//
// Thread safety: all functions may be called from any thread. A waker is
// called with the registry lock held: it must only lock its own waiter's
// mutex and notify, never call back into the registry.
#pragma once

#include <cstdint>
#include <functional>

namespace tarvo::plat {

// Wakes every registered waiter so it re-reads the clock.
void NotifyClockChanged();

// Registers `wake` until the answered id is unregistered.
uint64_t RegisterClockWaker(std::function<void()> wake);
void UnregisterClockWaker(uint64_t id);

// Real nanoseconds to wait before a deadline on the installed clock
// (MonotonicNanos) is reached, clamped to [0, max_ns].
int64_t NanosUntil(int64_t deadline_mono_ns, int64_t max_ns);

}  // namespace tarvo::plat
