// Work for the child process after fork(): the one way the platform layer
// and the agent register it.
//
// Thread safety: any thread. A handler runs in the child on the forking
// thread's copy, the child's only thread, before fork() returns there: it
// may only touch atomics, thread-local values and async-signal-safe state.
#pragma once

namespace plat::threads {

// Registers `handler` to run in the child after each later fork()
// (pthread_atfork's child hook; handlers cannot be removed; they run in
// registration order). True when it was registered; false for null.
bool RunInChildAfterFork(void (*handler)());

}  // namespace plat::threads
