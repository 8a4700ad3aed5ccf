// The allocator's logger hook, thread start/stop hook and the event bits.
//
// On Linux the allocator has no logger of its own: the opt-in hook library
// libtarvo_alloc_hook.so (preloaded by the host, LD_PRELOAD) interposes the
// malloc family, mmap/munmap and pthread_create, forwards every call to
// glibc and reports it to one process-wide logger pointer. This header is
// the agent's side: find the library's slots, install and remove the
// logger and the thread hook. Without the preloaded library nothing can be
// installed (HookLibraryLoaded() is false); tests that drive the logger by
// hand use TestOnlyUseInProcessSlots().
//
// Thread safety: every function may be called from any thread; the slots
// are atomics that the hook library reads inside every allocation.
#pragma once

#include <cstdint>

#include "Platform/alloc/hook_abi.h"
#include "Platform/threads/thread_start.h"

namespace plat::alloc {

// The event type bits (kHeapAllocation, ...) are those of hook_abi.h.

// Thread hook events (the thread-start trampoline's).
inline constexpr unsigned kThreadStart = plat::threads::kThreadStart;
inline constexpr unsigned kThreadTerminate = plat::threads::kThreadTerminate;

using Logger = tarvo_alloc_logger_fn;
using ThreadHook = tarvo_thread_hook_fn;

// The file name of the hook library a host preloads.
inline constexpr const char* kHookLibraryName = "libtarvo_alloc_hook.so";

// True when the hook library is loaded into this process (or the in-process
// slots of the tests are in use).
bool HookLibraryLoaded();

// Installs `logger` (nullptr removes it). False when no hook library is
// loaded; nothing is installed then.
bool SetLogger(Logger logger);
Logger CurrentLogger();

// Installs the thread start/stop hook and answers the one it replaced
// (through `previous`, may be null). False without the hook library.
bool SetThreadHook(ThreadHook hook, ThreadHook* previous);

// Uses slots inside this process instead of the hook library's, so a test
// can install a logger and call it itself. Nothing calls the logger then.
void TestOnlyUseInProcessSlots();

}  // namespace plat::alloc
