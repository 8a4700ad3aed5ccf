// Thread facts and threads for the allocation logger: the caller's kernel
// thread id, its stack bounds (cached per thread), detached threads with a
// name, and short sleeps.
//
// Thread safety: every function may be called from any thread, also from
// inside the allocator hook (KernelThreadId and CurrentStackBounds allocate
// nothing after a thread's first call; the first CurrentStackBounds may
// allocate inside glibc, which the hook library keeps out of its log only
// when the caller is inside the logger).
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat::alloc {

// The calling thread's kernel id (gettid), cached in the thread.
uint32_t KernelThreadId();
// Forgets the cached id (a forked child's thread has a new one).
void ForgetKernelThreadId();

// The calling thread's stack [low, high); false when unknown.
bool CurrentStackBounds(uintptr_t* low, uintptr_t* high);

// Starts a detached thread running `run(arg)`. False (nothing started) when
// the thread cannot be made.
bool StartDetachedThread(void* (*run)(void*), void* arg);
// Names the calling thread (at most 15 bytes are kept).
void NameCurrentThread(const char* name);
void SleepMilliseconds(unsigned milliseconds);

// The value of an environment variable, or null.
const char* EnvironmentValue(const char* name);

}  // namespace plat::alloc
