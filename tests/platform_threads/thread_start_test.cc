#include "Platform/threads/thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/threads/thread_route.h"

namespace plat::threads {
namespace {

// What a route saw: its events, where they ran, and its record balance.
struct Seen {
  unsigned event;
  pthread_t reported;
  pthread_t self;
  uintptr_t low;
  size_t size;
};
std::mutex g_mu;
std::vector<Seen> g_seen;
std::atomic<int> g_records{0};

void Record(unsigned event, pthread_t thread, void* low, size_t size) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_seen.push_back({event, thread, pthread_self(), reinterpret_cast<uintptr_t>(low), size});
}
void* Allocate(size_t size) {
  g_records.fetch_add(1);
  return std::malloc(size);
}
void Release(void* p) {
  g_records.fetch_sub(1);
  std::free(p);
}
int FailToCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

std::vector<Seen> TakeSeen() {
  std::lock_guard<std::mutex> lock(g_mu);
  return std::move(g_seen);
}

// A start routine: records where its stack is, then leaves as asked.
struct Start {
  int how;  // 0 return, 1 pthread_exit, 2 wait to be cancelled
  uintptr_t local = 0;
  std::atomic<bool> waiting{false};
};
void* RunStart(void* raw) {
  auto* start = static_cast<Start*>(raw);
  // The frame itself: AddressSanitizer may keep locals elsewhere.
  start->local = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (start->how == 1) pthread_exit(nullptr);
  if (start->how == 2) {
    start->waiting = true;
    while (true) pause();  // a cancellation point
  }
  return raw;
}

// Start and end events on the new thread itself, with a stack region that
// holds the thread's frames, however the thread leaves.
void ExpectStartAndEnd(const std::vector<Seen>& seen, pthread_t thread, uintptr_t local) {
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].event, kThreadStart);
  EXPECT_EQ(seen[1].event, kThreadTerminate);
  for (const Seen& s : seen) {
    EXPECT_TRUE(pthread_equal(s.self, thread));
    EXPECT_TRUE(pthread_equal(s.reported, thread));
    EXPECT_LE(s.low, local);
    EXPECT_LT(local, s.low + s.size);
  }
}

TEST(ThreadStartTest, StartRoutineRunsBetweenTheRoutesEvents) {
  const ThreadStartRoute route{UnroutedThreadCreate(), &Allocate, &Release, &Record, nullptr};
  const struct {
    const char* name;
    int how;
  } cases[] = {{"returns", 0}, {"pthread_exit", 1}, {"cancelled", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeSeen();
    Start start{c.how};
    pthread_t thread;
    ASSERT_EQ(CreateThread(route, &thread, nullptr, &RunStart, &start), 0);
    if (c.how == 2) {
      while (!start.waiting.load()) usleep(100);
      pthread_cancel(thread);
    }
    void* result = nullptr;
    pthread_join(thread, &result);
    if (c.how == 0) {
      EXPECT_EQ(result, &start);
    }
    ExpectStartAndEnd(TakeSeen(), thread, start.local);
    EXPECT_EQ(g_records.load(), 0);
  }
}

TEST(ThreadStartTest, FailedCreationReleasesItsRecordAndReportsNothing) {
  TakeSeen();
  const ThreadStartRoute route{&FailToCreate, &Allocate, &Release, &Record, nullptr};
  Start start{0};
  pthread_t thread;
  EXPECT_EQ(CreateThread(route, &thread, nullptr, &RunStart, &start), EAGAIN);
  EXPECT_EQ(g_records.load(), 0);
  EXPECT_TRUE(TakeSeen().empty());
}

#if !defined(TARVO_SANITIZER_BUILD)
// Routing points the loaded objects' pthread_create at the trampoline: a
// thread this executable creates and one the C++ library creates both pass
// it. (Sanitizer builds route nothing: their runtimes make the threads.)
TEST(ThreadStartTest, RoutedObjectsCreateThreadsThroughTheTrampoline) {
  const ThreadEventFn previous = SetRoutedThreadHook(&Record);
  EXPECT_GT(RouteThreadCreation(), 0u);
  EXPECT_EQ(RouteThreadCreation(), 0u);  // in place already
  TakeSeen();
  Start start{0};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, &RunStart, &start), 0);
  pthread_join(thread, nullptr);
  ExpectStartAndEnd(TakeSeen(), thread, start.local);

  uintptr_t local = 0;
  pthread_t std_thread{};
  std::thread([&] {
    local = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    std_thread = pthread_self();
  }).join();
  ExpectStartAndEnd(TakeSeen(), std_thread, local);
  SetRoutedThreadHook(previous);
}
#endif

}  // namespace
}  // namespace plat::threads
