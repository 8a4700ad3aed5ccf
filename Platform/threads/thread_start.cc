#include "Platform/threads/thread_start.h"

#include <cerrno>

namespace plat::threads {
namespace {

// Made on the creating thread, then owned by the new thread until its end.
struct StartRecord {
  const ThreadStartRoute* route;
  void* (*start)(void*);
  void* arg;
  void* stack_low;
  size_t stack_size;
};

// The end of a thread is found through a thread-specific key's destructor,
// which the C library runs when the thread ends, however it ends (return,
// pthread_exit(), cancellation), after the thread's C++ thread_local
// destructors. Unlike a cleanup handler it does not depend on unwinding
// through the start routine's frames, which fails in a process where
// another unwinder's _Unwind_* functions come before the C++ runtime's.
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_end_key;
bool g_have_end_key = false;

void OnThreadEnd(void* raw) {
  auto* record = static_cast<StartRecord*>(raw);
  const ThreadStartRoute* route = record->route;
  route->on_event(kThreadTerminate, pthread_self(), record->stack_low, record->stack_size);
  route->release(record);
}

void MakeEndKey() { g_have_end_key = pthread_key_create(&g_end_key, &OnThreadEnd) == 0; }

void* Trampoline(void* raw) {
  auto* record = static_cast<StartRecord*>(raw);
  const ThreadStartRoute* route = record->route;
  // Reading the stack bounds allocates (the CPU set), and so may a key's
  // second-level block.
  if (route->quiet != nullptr) route->quiet(true);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &record->stack_low, &record->stack_size);
    pthread_attr_destroy(&attr);
  }
  const bool end_reported = g_have_end_key && pthread_setspecific(g_end_key, record) == 0;
  if (route->quiet != nullptr) route->quiet(false);
  route->on_event(kThreadStart, pthread_self(), record->stack_low, record->stack_size);
  void* result = record->start(record->arg);
  // Without the key the end is reported only when the routine returns.
  if (!end_reported) OnThreadEnd(record);
  return result;
}

}  // namespace

int CreateThread(const ThreadStartRoute& route, pthread_t* thread, const pthread_attr_t* attr,
                 void* (*start)(void*), void* arg) {
  pthread_once(&g_key_once, &MakeEndKey);
  auto* record = static_cast<StartRecord*>(route.allocate(sizeof(StartRecord)));
  if (record == nullptr) return EAGAIN;
  *record = StartRecord{&route, start, arg, nullptr, 0};
  const int rc = route.create(thread, attr, &Trampoline, record);
  if (rc != 0) route.release(record);
  return rc;
}

}  // namespace plat::threads
