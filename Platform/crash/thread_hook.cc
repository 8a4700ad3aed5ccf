// New threads' alternate signal stacks: once the crash reporter is
// installed, every new thread takes one at its start (mapped here, with a
// guard page below it), so a stack overflow on any thread still reaches
// the crash handler; it is unmapped when the thread ends.
//
// The stack is handed out at the thread-start trampoline's events
// (Platform/threads/thread_start.h). Which trampoline a thread passes is
// the process's: with the allocator hook library preloaded, its own
// pthread_create routes every thread, and this hook joins the library's
// thread hook (chained with the allocation logger's); without it, the
// loaded objects' pthread_create relocations are pointed at the platform
// layer's entry (thread_route.h), deliberately, at install and for every
// image loaded later. The agent exports no pthread_create of its own.
//
// Sanitizer builds route nothing (their runtimes make the threads, and
// TARVO_CRASH_NO_THREAD_HOOK is set): threads made there after install
// have no alternate stack.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "Platform/alloc/alloc_hook.h"
#include "Platform/crash/thread_stacks.h"
#include "Platform/threads/thread_route.h"

namespace plat::crash {
namespace {

std::atomic<size_t> g_stack_size{0};
// The hook this one replaced in the hook library's slot, called after it.
std::atomic<plat::threads::ThreadEventFn> g_next_hook{nullptr};
std::atomic<bool> g_routing{false};

// The calling thread's alternate stack mapping (guard page included).
__thread void* t_mapping = nullptr;
__thread size_t t_length = 0;

void GiveAlternateStack(size_t size) {
  if (t_mapping != nullptr) return;
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // has one
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t length = size + page;
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return;
  mprotect(mapping, page, PROT_NONE);  // guard page
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(mapping) + page;
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mapping, length);
    return;
  }
  t_mapping = mapping;
  t_length = length;
}

void TakeAlternateStackAway() {
  if (t_mapping == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(t_mapping, t_length);
  t_mapping = nullptr;
  t_length = 0;
}

void AltStackHook(unsigned event, pthread_t thread, void* stack_low, size_t stack_size) {
  const size_t size = g_stack_size.load(std::memory_order_relaxed);
  if (event == plat::threads::kThreadStart && size != 0) GiveAlternateStack(size);
  if (event == plat::threads::kThreadTerminate) TakeAlternateStackAway();
  if (plat::threads::ThreadEventFn next = g_next_hook.load(std::memory_order_acquire)) {
    next(event, thread, stack_low, stack_size);
  }
}

}  // namespace

void GiveNewThreadsAlternateStacks(size_t stack_size) {
  g_stack_size.store(stack_size, std::memory_order_relaxed);
  static const bool hooked = [] {
    if (plat::alloc::HookLibraryLoaded()) {
      plat::alloc::ThreadHook previous = nullptr;
      if (!plat::alloc::SetThreadHook(&AltStackHook, &previous)) return false;
      if (previous != &AltStackHook) g_next_hook.store(previous, std::memory_order_release);
      return true;
    }
#if defined(TARVO_CRASH_NO_THREAD_HOOK)
    return false;
#else
    plat::threads::ThreadEventFn previous = plat::threads::SetRoutedThreadHook(&AltStackHook);
    if (previous != &AltStackHook) g_next_hook.store(previous, std::memory_order_release);
    plat::threads::RouteThreadCreation();
    g_routing.store(true, std::memory_order_release);
    return true;
#endif
  }();
  (void)hooked;  // without a way to reach new threads, only the running ones have alternate stacks
}

void RouteNewImage(const void* header) {
  if (g_routing.load(std::memory_order_acquire)) plat::threads::RouteThreadCreation(header);
}

}  // namespace plat::crash
