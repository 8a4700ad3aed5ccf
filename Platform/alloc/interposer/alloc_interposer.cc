// The allocator hook library: preloaded into a host (LD_PRELOAD), it takes
// the place of the whole malloc family, of mmap/munmap and of
// pthread_create. Every call is forwarded to glibc (its __libc_* entry
// points, the kernel for mappings, the next pthread_create), and then,
// when a logger is installed in the process-wide slot, the logger is told
// what happened with the allocator's event bits (see hook_abi.h). New
// threads run through the platform layer's thread-start trampoline
// (Platform/threads/thread_start.h), which calls the slot's thread hook at
// their start and end.
//
// Rules of this file, because it runs inside every allocation of the host:
//  * nothing here allocates through the interposed functions;
//  * thread state is initial-exec TLS only (no pthread keys, no C++
//    thread_local objects with destructors: both allocate and recurse);
//  * a thread that is already inside the logger (the logger's own stack
//    walk may allocate) reaches glibc directly, without a second event;
//  * failed calls report nothing, except a failed reallocation to size 0,
//    which glibc treats as a release.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Platform/alloc/hook_abi.h"
#include "Platform/threads/thread_start.h"

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* block);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace {

using plat::alloc::kCleared;
using plat::alloc::kHeapAllocation;
using plat::alloc::kHeapRelease;
using plat::alloc::kMappedFile;
using plat::alloc::kVmAllocation;
using plat::alloc::kVmRelease;

tarvo_alloc_hook_slots_t g_slots{TARVO_ALLOC_HOOK_ABI_VERSION, {nullptr}, {nullptr}};

// Set while this thread runs the logger or the thread hook.
__thread int t_in_logger __attribute__((tls_model("initial-exec"))) = 0;

inline void Report(uint32_t type, uintptr_t first, uintptr_t second, uintptr_t result) {
  tarvo_alloc_logger_fn logger = g_slots.logger.load(std::memory_order_acquire);
  if (logger == nullptr || t_in_logger != 0) return;
  t_in_logger = 1;
  logger(type, 0, first, second, result, 0);
  t_in_logger = 0;
}

inline void* ReportAllocation(void* result, size_t size, uint32_t extra = 0) {
  if (result != nullptr) Report(kHeapAllocation | extra, size, 0, reinterpret_cast<uintptr_t>(result));
  return result;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) tarvo_alloc_hook_slots_t* tarvo_alloc_hook_slots() { return &g_slots; }

__attribute__((visibility("default"))) void* malloc(size_t size) {
  return ReportAllocation(__libc_malloc(size), size);
}

__attribute__((visibility("default"))) void free(void* block) {
  if (block == nullptr) return;
  // Reported before the block goes back: once glibc has it, another thread
  // may be handed the same address and report its allocation first.
  Report(kHeapRelease, reinterpret_cast<uintptr_t>(block), 0, 0);
  __libc_free(block);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  void* result = __libc_calloc(count, size);
  // A product that overflows makes glibc fail, so `count * size` is exact here.
  return ReportAllocation(result, count * size, kCleared);
}

__attribute__((visibility("default"))) void* realloc(void* block, size_t size) {
  if (block == nullptr) return ReportAllocation(__libc_realloc(nullptr, size), size);
  if (size == 0) {
    // glibc releases the block and answers null.
    Report(kHeapRelease, reinterpret_cast<uintptr_t>(block), 0, 0);
    return __libc_realloc(block, 0);
  }
  void* result = __libc_realloc(block, size);
  if (result == nullptr) return nullptr;  // the old block is still there
  Report(kHeapAllocation | kHeapRelease, reinterpret_cast<uintptr_t>(block), size,
         reinterpret_cast<uintptr_t>(result));
  return result;
}

__attribute__((visibility("default"))) void* reallocarray(void* block, size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, total);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
  return ReportAllocation(__libc_memalign(alignment, size), size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
  return ReportAllocation(__libc_memalign(alignment, size), size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  void* result = __libc_memalign(alignment, size);
  if (result == nullptr) return ENOMEM;
  *out = ReportAllocation(result, size);
  return 0;
}

__attribute__((visibility("default"))) void* valloc(size_t size) {
  return ReportAllocation(__libc_valloc(size), size);
}

__attribute__((visibility("default"))) void* pvalloc(size_t size) {
  return ReportAllocation(__libc_pvalloc(size), size);
}

__attribute__((visibility("default"))) void* mmap(void* address, size_t length, int protection, int flags, int fd,
                                                  off_t offset) {
  const long raw = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  if (raw == -1) return MAP_FAILED;  // syscall() has set errno
  const bool anonymous_private = (flags & MAP_ANONYMOUS) != 0 && (flags & MAP_SHARED) == 0;
  Report(kVmAllocation | (anonymous_private ? 0 : kMappedFile), length, 0, static_cast<uintptr_t>(raw));
  return reinterpret_cast<void*>(raw);
}

__attribute__((visibility("default"))) void* mmap64(void* address, size_t length, int protection, int flags, int fd,
                                                    off_t offset) {
  return mmap(address, length, protection, flags, fd, offset);
}

__attribute__((visibility("default"))) int munmap(void* address, size_t length) {
  long rc = syscall(SYS_munmap, address, length);
  if (rc != 0) return -1;  // errno set by syscall()
  Report(kVmRelease, reinterpret_cast<uintptr_t>(address), length, 0);
  return 0;
}

}  // extern "C"

namespace {

// The trampoline's events: the slot's thread hook, whose own allocations
// are its business (the flag is cleared for it and put back after).
void CallThreadHook(unsigned event, pthread_t thread, void* stack_low, size_t stack_size) {
  tarvo_thread_hook_fn hook = g_slots.thread_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return;
  const int saved = t_in_logger;
  t_in_logger = 0;
  hook(event, thread, stack_low, stack_size);
  t_in_logger = saved;
}

// The trampoline's own allocations (the stack bounds) stay out of the log.
void Quiet(bool entering) { t_in_logger = entering ? 1 : 0; }

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                     void* (*start)(void*), void* arg) {
  static const plat::threads::ThreadStartRoute route{
      reinterpret_cast<plat::threads::ThreadCreateFn>(dlsym(RTLD_NEXT, "pthread_create")), &__libc_malloc,
      &__libc_free, &CallThreadHook, &Quiet};
  if (route.create == nullptr) return EAGAIN;
  return plat::threads::CreateThread(route, thread, attr, start, arg);
}
