/*
 * Keeps a registry of waker callbacks keyed by ids that only increase. NotifyClockChanged calls
 * every waker under the registry lock. NanosUntil converts a deadline on the installed clock into
 * a bounded wait.
 */
#include "Platform/runloop/clock_wake.h"

#include <map>
#include <mutex>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat {
namespace {

struct Registry {
  plat::Mutex mu;
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> wakers GUARDED_BY(mu);
};

// Never destroyed, so waiters that unregister during static destruction are safe.
Registry& TheRegistry() {
  static plat::NoDestructor<Registry> registry;
  return *registry;
}

}  // namespace

void NotifyClockChanged() {
  Registry& r = TheRegistry();
  plat::MutexLock lock(r.mu);
  // Wakers run in id order while mu is held, so a waker that registered or unregistered would lock
  // mu again.
  for (auto& [id, wake] : r.wakers) wake();
}

uint64_t RegisterClockWaker(std::function<void()> wake) {
  Registry& r = TheRegistry();
  plat::MutexLock lock(r.mu);
  // Ids start at 1 and only grow, so none is reused and 0 is never answered.
  uint64_t id = r.next_id++;
  r.wakers.emplace(id, std::move(wake));
  return id;
}

void UnregisterClockWaker(uint64_t id) {
  Registry& r = TheRegistry();
  plat::MutexLock lock(r.mu);
  r.wakers.erase(id);
}

int64_t NanosUntil(int64_t deadline_mono_ns, int64_t max_ns) {
  // Example: a deadline at 5 s, a clock at 3 s and max_ns of 1 s give 1 s; a deadline already
  // passed gives 0.
  int64_t remaining = deadline_mono_ns - GetClock().MonotonicNanos();
  if (remaining < 0) return 0;
  return remaining < max_ns ? remaining : max_ns;
}

}  // namespace tarvo::plat
