// The calling thread's kernel id (gettid), read once per thread.
//
// Thread safety: any thread, also inside a signal handler or the allocator
// hook: the id is kept in initial-exec thread-local storage, so reading it
// takes no lock and allocates nothing. The child of fork() reads its id
// again (a handler installed when the library is loaded forgets the
// parent's).
#pragma once

#include <sys/types.h>

namespace plat::threads {

pid_t CurrentThreadId();
// Forgets the calling thread's id, so the next CurrentThreadId() reads it
// again (for a fork child handler that runs before the library's own).
void ForgetCurrentThreadId();

}  // namespace plat::threads
