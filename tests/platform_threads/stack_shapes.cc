#include "tests/platform_threads/stack_shapes.h"

#include "Platform/threads/unwinder.h"

namespace {
volatile int g_sink = 0;
}

extern "C" {

thread_local TarvoShapeWalks* tarvo_shape_walks = nullptr;

__attribute__((noinline)) void tarvo_shape_take() {
  TarvoShapeWalks* walks = tarvo_shape_walks;
  tarvo::plat::threads::FrameRegisters registers;
  tarvo::plat::threads::CallerRegisters(&registers);
  walks->cached =
      tarvo::plat::threads::WalkWithCachedRules(registers, walks->cached_frames, walks->max, walks->skip, walks->memo);
  walks->full = tarvo::plat::threads::UnwindCurrentThread(walks->full_frames, TarvoShapeWalks::kMax, 0);
  g_sink = g_sink + 1;  // no tail call
}

__attribute__((noinline)) void tarvo_shape_plain(int depth) {
  if (depth == 0) {
    tarvo_shape_take();
  } else {
    tarvo_shape_plain(depth - 1);
  }
  g_sink = g_sink + 1;
}

__attribute__((noinline)) void tarvo_shape_sized(int depth, size_t bytes) {
  auto* room = static_cast<volatile char*>(__builtin_alloca(bytes));
  room[0] = static_cast<char>(depth);
  if (depth == 0) {
    tarvo_shape_take();
  } else {
    tarvo_shape_sized(depth - 1, bytes * 3 + 40);
  }
  g_sink = g_sink + room[0];
}

__attribute__((noinline)) void tarvo_shape_aligned(int depth) {
  alignas(128) volatile char block[256];
  block[0] = static_cast<char>(depth);
  if (depth == 0) {
    tarvo_shape_take();
  } else {
    tarvo_shape_aligned(depth - 1);
  }
  g_sink = g_sink + block[0];
}

__attribute__((noinline)) void tarvo_shape_mixed_fp(int depth);
__attribute__((noinline)) void tarvo_shape_mixed(int depth) {
  if (depth == 0) {
    tarvo_shape_take();
  } else {
    tarvo_shape_mixed_fp(depth - 1);
  }
  g_sink = g_sink + 1;
}
__attribute__((noinline)) void tarvo_shape_mixed_fp(int depth) {
  auto* room = static_cast<volatile char*>(__builtin_alloca(16 + depth * 24));
  room[0] = 1;
  if (depth == 0) {
    tarvo_shape_take();
  } else {
    tarvo_shape_mixed(depth - 1);
  }
  g_sink = g_sink + room[0];
}

__attribute__((noinline)) void tarvo_shape_outer(int outer, int inner) {
  if (outer == 0) {
    tarvo_shape_plain(inner);
  } else {
    tarvo_shape_outer(outer - 1, inner);
  }
  g_sink = g_sink + 1;
}

}  // extern "C"
