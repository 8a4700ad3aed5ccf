#include "Platform/runloop/main_thread.h"

#include <unistd.h>

#include <atomic>

#include "Platform/foundation/log_sink.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/threads/fork_child.h"
#include "Platform/threads/thread_id.h"

namespace plat {
namespace {

// 0 until someone designates a main thread: then the initial thread counts.
std::atomic<pid_t> g_main_tid{0};
// The main thread's pthread handle, once known.
std::atomic<bool> g_main_pthread_known{false};
std::atomic<pthread_t> g_main_pthread{};
std::atomic<bool> g_atfork_installed{false};
// The process id, read once: getpid() is a system call on every call, and
// MainThreadTid() answers it on hot paths while no main thread is named.
std::atomic<pid_t> g_pid{0};

void ResetAfterFork() {
  // The forking thread is the child's only thread: it becomes main, and its
  // cached id (the parent's thread id) is stale.
  threads::ForgetCurrentThreadId();
  g_pid.store(0, std::memory_order_relaxed);
  g_main_pthread = pthread_self();
  g_main_pthread_known.store(true, std::memory_order_release);
  g_main_tid.store(threads::CurrentThreadId(), std::memory_order_release);
}

void InstallAtFork() {
  bool expected = false;
  if (g_atfork_installed.compare_exchange_strong(expected, true)) {
    (void)threads::RunInChildAfterFork(&ResetAfterFork);
  }
}

// Records the initial thread's pthread handle when the library is loaded on
// it (the usual case for a program linked against it).
__attribute__((constructor)) void NoteInitialThread() {
  InstallAtFork();
  if (CurrentThreadTid() == getpid() && g_main_tid.load() == 0) {
    g_main_pthread = pthread_self();
    g_main_pthread_known.store(true, std::memory_order_release);
  }
}

}  // namespace

pid_t CurrentThreadTid() { return threads::CurrentThreadId(); }

pid_t MainThreadTid() {
  pid_t tid = g_main_tid.load(std::memory_order_acquire);
  if (tid != 0) return tid;
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

bool IsMainThread() { return CurrentThreadTid() == MainThreadTid(); }

bool SetMainThread() {
  InstallAtFork();
  if (IsMainThread()) {
    if (!g_main_pthread_known.load(std::memory_order_acquire)) {
      g_main_pthread = pthread_self();
      g_main_pthread_known.store(true, std::memory_order_release);
    }
    return true;
  }
  if (RunLoop::MainIsRunning()) {
    Logf(LogLevel::kError, "runloop", "SetMainThread refused: the main run loop is running on thread %d",
              static_cast<int>(MainThreadTid()));
    return false;
  }
  g_main_pthread = pthread_self();
  g_main_pthread_known.store(true, std::memory_order_release);
  g_main_tid.store(CurrentThreadTid(), std::memory_order_release);
  return true;
}

bool MainThreadPthread(pthread_t* out) {
  if (!g_main_pthread_known.load(std::memory_order_acquire)) return false;
  *out = g_main_pthread.load(std::memory_order_acquire);
  return true;
}

}  // namespace plat
