/*
 * Raises the calling thread's nice value toward -20, addressing the thread by its kernel id so
 * only it changes. It first tries -20 outright; on EACCES or EPERM it falls back to the lowest
 * value RLIMIT_NICE allows.
 */
#include "Platform/system/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tarvo::plat {
namespace {

constexpr int kHighest = -20;

// The lowest nice value RLIMIT_NICE allows without the capability.
int LowestAllowedByLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0) return 20;
  // With limit 25 the floor is 20 - 25 = -5; at 40 or unlimited it reaches -20. An unreadable
  // limit answers 20, which is never below a thread's value, so nothing more is tried.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40) return kHighest;
  return 20 - static_cast<int>(limit.rlim_cur);
}

}  // namespace

PriorityRaise RaiseCurrentThreadPriority() {
  const id_t thread = static_cast<id_t>(syscall(SYS_gettid));
  PriorityRaise result;
  // getpriority may return -1 as a real nice value, so only a changed errno marks failure.
  errno = 0;
  const int before = getpriority(PRIO_PROCESS, thread);
  if (before == -1 && errno != 0) {
    result.error = errno;
    return result;
  }
  result.nice_before = result.nice_after = before;
  if (before <= kHighest) return result;
  if (setpriority(PRIO_PROCESS, thread, kHighest) == 0) {
    result.nice_after = kHighest;
    return result;
  }
  result.error = errno;
  if (result.error != EACCES && result.error != EPERM) return result;
  // Without the capability: as far as the limit goes.
  const int allowed = LowestAllowedByLimit();
  if (allowed < before && setpriority(PRIO_PROCESS, thread, allowed) == 0) {
    result.nice_after = allowed;
    result.error = 0;
  }
  return result;
}

}  // namespace tarvo::plat
