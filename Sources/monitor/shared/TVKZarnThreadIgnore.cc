#include "monitor/shared/TVKZarnThreadIgnore.h"

#include <atomic>

namespace {

// Constant-initialized: ready before any static initializer installs into it.
std::atomic<TVKZarnIgnoreThreadFunction> g_ignore_thread{nullptr};

}  // namespace

void tvk_zarn_set_ignore_thread_function(TVKZarnIgnoreThreadFunction function) {
  g_ignore_thread.store(function, std::memory_order_release);
}

void tvk_zarn_ignore_current_thread() {
  if (TVKZarnIgnoreThreadFunction function = g_ignore_thread.load(std::memory_order_acquire)) function();
}
