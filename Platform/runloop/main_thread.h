// The main thread is the thread that runs the main run loop (RunLoop::Main()).
// Unless a host or a test designates another one with SetMainThread(), it is
// the process's initial thread (the thread whose id equals the process id),
// which is where main() and every GoogleTest case run. After fork() the
// forking thread, the only thread of the child, is the child's main thread.
//
// Thread safety: every function may be called from any thread. The main
// thread's identity is atomic; SetMainThread() should be called once, early
// (at the start of a host's main() or of a test), while the main run loop is
// not running.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include "Platform/foundation/visibility.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

// Makes the calling thread the main thread. Answers false (and logs) when the
// main run loop is running on another thread at that moment.
bool SetMainThread();

// Whether the calling thread is the main thread.
bool IsMainThread();

// The kernel thread id of the main thread.
pid_t MainThreadTid();

// The pthread handle of the main thread. Answers false when it is not known
// (the initial thread has not touched the platform layer yet and was not
// designated explicitly).
bool MainThreadPthread(pthread_t* out);

// The kernel thread id of the calling thread (cached per thread).
pid_t CurrentThreadTid();

}  // namespace tarvo::plat
PLAT_VISIBLE_END
