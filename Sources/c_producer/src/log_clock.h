// The producer's monotonic time source. Group ages, back-off give-up times
// and every timed wait are measured on it, so a step of the wall clock can
// neither strand nor prematurely close a group. Log times and the 600 s
// re-stamp rule stay on the wall clock (LOG_GET_TIME in log_api.h).
// Thread safety: all functions may be called from any thread.
#ifndef TARVO_C_PRODUCER_LOG_CLOCK_H
#define TARVO_C_PRODUCER_LOG_CLOCK_H

#include <cstdint>

namespace obx {

// Milliseconds on a monotonic clock (std::chrono::steady_clock unless a
// test replaced it).
int64_t SteadyMillis();

// Test aid: replaces the monotonic source (null restores the real one).
using SteadyMillisFunc = int64_t (*)();
void SetSteadyClockForTesting(SteadyMillisFunc f);

}  // namespace obx

#endif  // TARVO_C_PRODUCER_LOG_CLOCK_H
