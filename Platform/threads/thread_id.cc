/*
 * Caches the calling thread's kernel id in thread-local storage on first use; a load-time
 * constructor passes RunInChildAfterFork a function that zeroes it, so a forked child reads its
 * own id.
 */
#include "Platform/threads/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "Platform/threads/fork_child.h"

namespace plat::threads {
namespace {

// 0 until the thread's first call.
__thread pid_t t_thread_id __attribute__((tls_model("initial-exec"))) = 0;

void ForgetInForkedChild() { t_thread_id = 0; }

__attribute__((constructor)) void InstallForkHandler() { (void)RunInChildAfterFork(&ForgetInForkedChild); }

}  // namespace

pid_t CurrentThreadId() {
  // Zero means not read yet, so only the first call per thread makes the gettid system call.
  if (t_thread_id == 0) t_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
  return t_thread_id;
}

void ForgetCurrentThreadId() { t_thread_id = 0; }

}  // namespace plat::threads
