// The one thread-start trampoline of the platform layer.
//
// A thread made by CreateThread() runs its start routine between two
// events of its route: kThreadStart on the new thread before the routine,
// kThreadTerminate on it when it ends, however it ends (return,
// pthread_exit(), cancellation; after its thread_local destructors), each
// with the thread's stack region.
// The crash reporter gives new threads their alternate signal stack there,
// the allocation logger makes and frees its per-thread records.
//
// Two binaries route thread creation through it, never both for one
// thread:
//  * the allocator hook library (libtarvo_alloc_hook.so), which a host
//    preloads to interpose the allocator, interposes pthread_create too and
//    hands every thread to CreateThread() (its route's events call the
//    thread hook of its slots, hook_abi.h);
//  * the agent itself, when the hook library is not loaded, points the
//    pthread_create relocations of the loaded objects at its own entry
//    (thread_route.h). It exports no libc name.
//
// This file depends on the C library alone: the hook library compiles it
// in, and there it must not allocate through the interposed malloc (the
// route brings its allocator).
//
// Thread safety: CreateThread() may be called from any thread.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace plat::threads {

// Route events (the values of the hook library's thread hook, hook_abi.h).
inline constexpr unsigned kThreadStart = 2;
inline constexpr unsigned kThreadTerminate = 3;

using ThreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using ThreadEventFn = void (*)(unsigned event, pthread_t thread, void* stack_low, size_t stack_size);

// What a binary that routes thread creation brings. Every member but
// `quiet` is required; a route must live as long as threads made through
// it.
struct ThreadStartRoute {
  ThreadCreateFn create;         // the C library's pthread_create
  void* (*allocate)(size_t);     // the start record, freed on the new thread
  void (*release)(void*);
  ThreadEventFn on_event;        // kThreadStart / kThreadTerminate
  void (*quiet)(bool entering);  // around the trampoline's own allocations (the stack bounds); may be null
};

// pthread_create() through `route`. Answers what route.create answers, or
// EAGAIN when the start record cannot be allocated.
int CreateThread(const ThreadStartRoute& route, pthread_t* thread, const pthread_attr_t* attr,
                 void* (*start)(void*), void* arg);

}  // namespace plat::threads
