#include "Platform/runloop/clock_wake.h"

#include <map>
#include <mutex>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/no_destructor.h"

namespace plat {
namespace {

struct Registry {
  std::mutex mu;
  uint64_t next_id = 1;                              // guarded by mu
  std::map<uint64_t, std::function<void()>> wakers;  // guarded by mu
};

// Never destroyed, so waiters that unregister during static destruction are safe.
Registry& TheRegistry() {
  static plat::NoDestructor<Registry> registry;
  return *registry;
}

}  // namespace

void NotifyClockChanged() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (auto& [id, wake] : r.wakers) wake();
}

uint64_t RegisterClockWaker(std::function<void()> wake) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  uint64_t id = r.next_id++;
  r.wakers.emplace(id, std::move(wake));
  return id;
}

void UnregisterClockWaker(uint64_t id) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.wakers.erase(id);
}

int64_t NanosUntil(int64_t deadline_mono_ns, int64_t max_ns) {
  int64_t remaining = deadline_mono_ns - GetClock().MonotonicNanos();
  if (remaining < 0) return 0;
  return remaining < max_ns ? remaining : max_ns;
}

}  // namespace plat
