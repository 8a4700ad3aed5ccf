#include "Platform/threads/thread_route.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "Platform/threads/relocation_patch.h"

namespace plat::threads {
namespace {

// Acquire/release: a hook's own state, set up before it is stored here, is
// seen by the threads that call it.
std::atomic<ThreadEventFn> g_hook{nullptr};

void OnRoutedEvent(unsigned event, pthread_t thread, void* stack_low, size_t stack_size) {
  if (ThreadEventFn hook = g_hook.load(std::memory_order_acquire)) hook(event, thread, stack_low, stack_size);
}

int RoutedCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static const ThreadStartRoute route{UnroutedThreadCreate(), &std::malloc, &std::free, &OnRoutedEvent, nullptr};
  if (route.create == nullptr) return EAGAIN;
  return CreateThread(route, thread, attr, start, arg);
}

}  // namespace

ThreadCreateFn UnroutedThreadCreate() {
  // The agent defines no pthread_create, so the process's first definition
  // is the C library's or one that a host or a sanitizer put in front.
  static const auto create = reinterpret_cast<ThreadCreateFn>(dlsym(RTLD_DEFAULT, "pthread_create"));
  return create;
}

ThreadEventFn SetRoutedThreadHook(ThreadEventFn hook) { return g_hook.exchange(hook, std::memory_order_acq_rel); }

size_t RouteThreadCreation(const void* only_header) {
  if (UnroutedThreadCreate() == nullptr) return 0;
  return PatchRelocations("pthread_create", reinterpret_cast<void*>(&RoutedCreate), only_header);
}

}  // namespace plat::threads
