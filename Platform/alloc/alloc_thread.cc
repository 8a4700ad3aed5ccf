/*
 * Gives the allocation logger facts about the calling thread and small thread utilities. The
 * kernel id comes from the threads layer. The stack bounds are read from pthread once per thread
 * and cached in initial-exec TLS. ForgetKernelThreadId clears the id and the cached bounds
 * together, so the next CurrentStackBounds asks pthread again.
 */
#include "Platform/alloc/alloc_thread.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Platform/threads/thread_id.h"

namespace plat::alloc {
namespace {

// A high bound of 0 means the bounds are not yet known; initial-exec TLS is read without
// allocating.
__thread uintptr_t t_stack_low __attribute__((tls_model("initial-exec"))) = 0;
__thread uintptr_t t_stack_high __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace

uint32_t KernelThreadId() { return static_cast<uint32_t>(threads::CurrentThreadId()); }

void ForgetKernelThreadId() {
  threads::ForgetCurrentThreadId();
  t_stack_low = t_stack_high = 0;
}

bool CurrentStackBounds(uintptr_t* low, uintptr_t* high) {
  if (t_stack_high == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* address = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_destroy(&attr);
    // On failure nothing is cached, so the next call tries pthread again.
    if (rc != 0 || address == nullptr) return false;
    t_stack_low = reinterpret_cast<uintptr_t>(address);
    t_stack_high = t_stack_low + size;
  }
  *low = t_stack_low;
  *high = t_stack_high;
  return true;
}

bool StartDetachedThread(void* (*run)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run, arg);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

void NameCurrentThread(const char* name) {
  char short_name[16];
  size_t i = 0;
  // Keeps at most 15 bytes plus the terminator; for example, a 20-character name keeps its first
  // 15.
  for (; name[i] != '\0' && i < sizeof(short_name) - 1; ++i) short_name[i] = name[i];
  short_name[i] = '\0';
  pthread_setname_np(pthread_self(), short_name);
}

void SleepMilliseconds(unsigned milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the time still left back into `left`, so after EINTR the loop sleeps only the
  // remainder. For example, 1500 ms starts as {1 s, 500000000 ns}.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

const char* EnvironmentValue(const char* name) { return getenv(name); }

}  // namespace plat::alloc
