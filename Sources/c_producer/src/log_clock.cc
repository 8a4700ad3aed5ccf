// Monotonic time source of the producer. See log_clock.h.
#include "c_producer/src/log_clock.h"

#include <atomic>
#include <chrono>

namespace obx {
namespace {
// Null means the real steady clock; it is atomic so a test can swap the source while other threads
// are reading the time.
std::atomic<SteadyMillisFunc> g_steady_override{nullptr};
}  // namespace

int64_t SteadyMillis() {
  // The acquire load pairs with the release store below, so a newly set function is seen whole.
  SteadyMillisFunc f = g_steady_override.load(std::memory_order_acquire);
  if (f != nullptr) return f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetSteadyClockForTesting(SteadyMillisFunc f) {
  g_steady_override.store(f, std::memory_order_release);
}

}  // namespace obx
