#include "Platform/threads/cached_unwinder.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <string>
#include <vector>

#include "Platform/threads/unwinder.h"
#include "tests/platform_threads/frame_names.h"

// Stacks of several shapes, each ending in Compare(), which takes the stack
// both ways: by the cached rules and by libunwind's full unwind.
namespace {

constexpr size_t kMax = 128;

struct Walks {
  int cached = -2;
  uintptr_t cached_frames[kMax];
  size_t full = 0;
  uintptr_t full_frames[kMax];
};
thread_local Walks* t_walks = nullptr;
volatile int g_sink = 0;

__attribute__((noinline)) void Compare() {
  tarvo::plat::threads::FrameRegisters registers;
  tarvo::plat::threads::CallerRegisters(&registers);
  t_walks->cached = tarvo::plat::threads::WalkWithCachedRules(registers, t_walks->cached_frames, kMax, 0);
  t_walks->full = tarvo::plat::threads::UnwindCurrentThread(t_walks->full_frames, kMax, 0);
  g_sink = g_sink + 1;  // no tail call
}

}  // namespace

extern "C" {
// Without a frame pointer: bases are the stack pointer plus a constant.
__attribute__((noinline)) void tarvo_cached_plain(int depth) {
  if (depth == 0) {
    Compare();
  } else {
    tarvo_cached_plain(depth - 1);
  }
  g_sink = g_sink + 1;
}
// With a frame pointer, and a frame whose size the caller chooses: the base
// is only right from the frame pointer.
__attribute__((noinline, optimize("no-omit-frame-pointer"))) void tarvo_cached_sized(int depth, size_t bytes) {
  auto* room = static_cast<volatile char*>(__builtin_alloca(bytes));
  room[0] = static_cast<char>(depth);
  if (depth == 0) {
    Compare();
  } else {
    tarvo_cached_sized(depth - 1, bytes * 3 + 40);
  }
  g_sink = g_sink + room[0];
}
// A local aligned above the stack's alignment: the frame is realigned.
__attribute__((noinline)) void tarvo_cached_aligned(int depth) {
  alignas(128) volatile char block[256];
  block[0] = static_cast<char>(depth);
  if (depth == 0) {
    Compare();
  } else {
    tarvo_cached_aligned(depth - 1);
  }
  g_sink = g_sink + block[0];
}
// A frame-pointer frame between plain ones, and the reverse.
__attribute__((noinline, optimize("no-omit-frame-pointer"))) void tarvo_cached_mixed_fp(int depth);
__attribute__((noinline)) void tarvo_cached_mixed_plain(int depth) {
  if (depth == 0) {
    Compare();
  } else {
    tarvo_cached_mixed_fp(depth - 1);
  }
  g_sink = g_sink + 1;
}
__attribute__((noinline, optimize("no-omit-frame-pointer"))) void tarvo_cached_mixed_fp(int depth) {
  auto* room = static_cast<volatile char*>(__builtin_alloca(16 + depth * 24));
  room[0] = 1;
  if (depth == 0) {
    Compare();
  } else {
    tarvo_cached_mixed_plain(depth - 1);
  }
  g_sink = g_sink + room[0];
}
}

namespace tarvo::plat::threads {
namespace {

struct Shape {
  const char* name;
  void (*run)();
  const char* innermost;  // the function that called Compare()
  bool must_walk;         // the cached walk must answer (not hand over to libunwind)
};

const Shape kShapes[] = {
    {"plain, 3 deep", [] { tarvo_cached_plain(3); }, "tarvo_cached_plain", true},
    {"plain, 40 deep", [] { tarvo_cached_plain(40); }, "tarvo_cached_plain", true},
    {"frame pointer and sized frames", [] { tarvo_cached_sized(6, 24); }, "tarvo_cached_sized", true},
    {"the same, other sizes", [] { tarvo_cached_sized(6, 1000); }, "tarvo_cached_sized", true},
    {"mixed", [] { tarvo_cached_mixed_plain(9); }, "tarvo_cached_mixed_fp", true},
    {"realigned frames", [] { tarvo_cached_aligned(4); }, "tarvo_cached_aligned", false},
};

// Runs `shape` and checks the cached walk against libunwind's: the same
// return addresses after the first (which lie at two different calls in
// Compare()), or no answer where that is allowed.
void ExpectSameStack(const Shape& shape) {
  Walks walks;
  t_walks = &walks;
  shape.run();
  t_walks = nullptr;
  if (!shape.must_walk && walks.cached == -1) return;
  ASSERT_GE(walks.cached, 0);
  std::vector<uintptr_t> cached(walks.cached_frames, walks.cached_frames + walks.cached);
  std::vector<uintptr_t> full(walks.full_frames, walks.full_frames + walks.full);
  ASSERT_EQ(cached.size(), full.size()) << test::Describe(test::NameFrames(cached.data(), cached.size(), false))
                                        << "\nlibunwind:\n"
                                        << test::Describe(test::NameFrames(full.data(), full.size(), false));
  ASSERT_GT(cached.size(), 2u);
  EXPECT_EQ(test::NameFrames(cached.data(), 2, false)[1].function, shape.innermost);
  cached.erase(cached.begin());
  full.erase(full.begin());
  EXPECT_EQ(cached, full) << test::Describe(test::NameFrames(cached.data(), cached.size(), false));
}

// Each shape twice: the second walk reads its rules from the table.
TEST(CachedUnwinderTest, WalksAsLibunwindDoesOnEveryShapeOfStack) {
  for (int pass = 0; pass < 2; ++pass) {
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(std::string(shape.name) + (pass == 0 ? ", first walk" : ", from the table"));
      ExpectSameStack(shape);
    }
  }
}

TEST(CachedUnwinderTest, WalksAsLibunwindDoesOnANewThread) {
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void*) -> void* {
                  for (const Shape& shape : kShapes) {
                    SCOPED_TRACE(shape.name);
                    ExpectSameStack(shape);
                  }
                  return nullptr;
                },
                nullptr),
            0);
  pthread_join(thread, nullptr);
}

// A signal frame is not a rule the walk takes: it hands the stack over, and
// the caller's fallback (libunwind) goes through the signal frame.
TEST(CachedUnwinderTest, HandsOverAtASignalFrame) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = [](int) { tarvo_cached_plain(2); };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
  Walks walks;
  t_walks = &walks;
  raise(SIGUSR2);
  t_walks = nullptr;
  sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_EQ(walks.cached, -1);
  EXPECT_GT(walks.full, 5u);
}

}  // namespace
}  // namespace tarvo::plat::threads
