// New threads of the agent's process, routed through the thread-start
// trampoline (thread_start.h) without exporting any libc name.
//
// RouteThreadCreation() points every loaded object's pthread_create
// relocations (relocation_patch.h) at the agent's entry, which creates the
// thread through the trampoline with this file's route: the C library's
// pthread_create (whatever the process's lookup gives for it, so a
// sanitizer's interceptor stays in front), malloc for the start record, and
// the thread hook set here. Objects loaded afterwards are routed by calling
// it again with their header. Threads created by code that found
// pthread_create through dlsym(), or by the C library itself, are not
// routed.
//
// This is deliberate, and only for a process without the allocator hook
// library (which routes every thread itself): the crash reporter decides.
//
// Thread safety: every function may be called from any thread. The hook
// is read at each thread's start and end.
#pragma once

#include <cstddef>

#include "Platform/threads/thread_start.h"

namespace plat::threads {

// Sets the hook the routed threads call at start and end; answers the one
// it replaced (so a caller can chain to it). nullptr removes it.
ThreadEventFn SetRoutedThreadHook(ThreadEventFn hook);

// Routes the loaded objects (or the one whose ELF header is at
// `only_header`). Answers the number of relocation slots written.
size_t RouteThreadCreation(const void* only_header = nullptr);

// The C library's pthread_create as the process finds it, unrouted (a
// baseline for comparisons).
ThreadCreateFn UnroutedThreadCreate();

}  // namespace plat::threads
