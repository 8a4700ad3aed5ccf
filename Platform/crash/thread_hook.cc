// The reporter's pthread_create wrapper: once the crash reporter is
// installed, every new thread starts by taking an alternate signal stack
// (mapped here, with a guard page below it), so a stack overflow on any
// thread still reaches the crash handler. The stack is unmapped when the
// thread ends.
//
// Sanitizer builds leave the wrapper out (their runtimes wrap
// pthread_create themselves); threads made there have no alternate stack.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace tarvo::plat::crash {
namespace {

std::atomic<size_t> g_stack_size{0};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct StartInfo {
  void* (*start)(void*);
  void* arg;
};

// Owns the thread's alternate stack; the destructor runs at thread exit
// (return or pthread_exit) and takes the stack away again.
struct AltStack {
  void* mapping = nullptr;
  size_t length = 0;
  ~AltStack() {
    if (mapping == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping, length);
  }
};

void GiveAlternateStack(size_t size) {
  static thread_local AltStack alt;
  if (alt.mapping != nullptr) return;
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
  alt.mapping = mapping;
  alt.length = length;
}

[[maybe_unused]] void* Trampoline(void* raw) {
  StartInfo info = *static_cast<StartInfo*>(raw);
  std::free(raw);
  const size_t size = g_stack_size.load(std::memory_order_relaxed);
  if (size != 0) GiveAlternateStack(size);
  return info.start(info.arg);
}

}  // namespace

void EnableThreadHook(size_t stack_size) { g_stack_size.store(stack_size); }

}  // namespace tarvo::plat::crash

#if !defined(TARVO_CRASH_NO_THREAD_HOOK)
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                     void* (*start)(void*), void* arg) {
  static const auto real = reinterpret_cast<plat::crash::CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (real == nullptr) return EAGAIN;
  if (plat::crash::g_stack_size.load(std::memory_order_relaxed) == 0) return real(thread, attr, start, arg);
  auto* info = static_cast<plat::crash::StartInfo*>(std::malloc(sizeof(plat::crash::StartInfo)));
  if (info == nullptr) return EAGAIN;
  info->start = start;
  info->arg = arg;
  const int rc = real(thread, attr, &plat::crash::Trampoline, info);
  if (rc != 0) std::free(info);
  return rc;
}
#endif
