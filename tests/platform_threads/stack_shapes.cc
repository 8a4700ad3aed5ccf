#include "tests/platform_threads/stack_shapes.h"

#include <signal.h>

#include "Platform/threads/unwinder.h"

namespace {

volatile int g_sink = 0;

// The two walks into tarvo_shape_walks, from the frame of the function it
// is inlined into.
__attribute__((always_inline)) inline void TakeWalks() {
  TarvoShapeWalks* walks = tarvo_shape_walks;
  tarvo::plat::threads::FrameRegisters registers;
  tarvo::plat::threads::CallerRegisters(&registers);
  walks->cached =
      tarvo::plat::threads::WalkWithCachedRules(registers, walks->cached_frames, walks->max, walks->skip, walks->memo);
  walks->full = tarvo::plat::threads::UnwindCurrentThread(walks->full_frames, TarvoShapeWalks::kMax, 0);
}

}  // namespace

extern "C" {

thread_local TarvoShapeWalks* tarvo_shape_walks = nullptr;

__attribute__((noinline)) void tarvo_shape_take() {
  TakeWalks();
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

__attribute__((noinline)) void tarvo_shape_outer_saving(int outer, int inner) {
  // Seven values live across the call, each mixed in after it with what the
  // call left in g_sink (so none can be folded before it): more than the
  // callee-saved registers other than rbp hold.
  // Unsigned: the mixing may wrap.
  const unsigned a = static_cast<unsigned>(g_sink);
  const unsigned b = a * 3 + 1;
  const unsigned c = b ^ 0x55;
  const unsigned d = c * 7 + a;
  const unsigned e = d ^ (b << 3);
  const unsigned f = e * 11 + c;
  const unsigned h = f ^ (d << 2);
  if (outer == 0) {
    tarvo_shape_plain(inner);
  } else {
    tarvo_shape_outer_saving(outer - 1, inner);
  }
  // Kept small: the other shapes count on g_sink with a plain int sum.
  g_sink = static_cast<int>((((((((static_cast<unsigned>(g_sink) ^ a) + b) ^ c) + d) ^ e) + f) ^ h) & 0xffffu);
}

__attribute__((noinline)) void tarvo_shape_saved(int outer, int inner) {
  tarvo_shape_outer_saving(outer, inner);
  g_sink = g_sink + 1;  // no tail call
}

// Twins of one frame size: one keeps values in rbp across its call, the
// other in r15 instead.
__attribute__((noinline)) void tarvo_shape_twin_saving(int inner) {
  asm volatile("" ::: "rbx", "rbp", "r12", "r13", "r14");
  tarvo_shape_plain(inner);
  g_sink = g_sink + 1;
}
__attribute__((noinline)) void tarvo_shape_twin_keeping(int inner) {
  asm volatile("" ::: "rbx", "r12", "r13", "r14", "r15");
  tarvo_shape_plain(inner);
  g_sink = g_sink + 1;
}

namespace {
// One call site for either twin: the same return address whichever it is.
__attribute__((noinline)) void TwinCaller(bool saving, int inner) {
  void (*volatile twin)(int) = saving ? &tarvo_shape_twin_saving : &tarvo_shape_twin_keeping;
  twin(inner);
  g_sink = g_sink + 1;
}
}  // namespace

__attribute__((noinline)) void tarvo_shape_twin(bool saving, int inner) {
  TwinCaller(saving, inner);
  g_sink = g_sink + 1;
}

namespace {

// tarvo_shape_take() in a frame of another size: the walk's first frame is
// another one.
__attribute__((noinline)) void TakeWide() {
  volatile char room[64];
  room[0] = 1;
  TakeWalks();
  g_sink = g_sink + room[0];
}

// tarvo_shape_plain() with larger frames, ending in TakeWide().
__attribute__((noinline)) void ShapeWide(int depth) {
  volatile char room[96];
  room[0] = static_cast<char>(depth);
  if (depth == 0) {
    TakeWide();
  } else {
    ShapeWide(depth - 1);
  }
  g_sink = g_sink + room[0];
}

__attribute__((noinline)) void ShapeOuter(int outer, int inner, bool wide) {
  if (outer > 0) {
    ShapeOuter(outer - 1, inner, wide);
  } else if (wide) {
    ShapeWide(inner);
  } else {
    tarvo_shape_plain(inner);
  }
  g_sink = g_sink + 1;
}

// The two frames at the outer end, of different sizes.
__attribute__((noinline)) void SiteSmall(const TarvoShapeStep& step) {
  ShapeOuter(step.outer, step.inner, step.wide);
  g_sink = g_sink + 1;
}
__attribute__((noinline)) void SiteLarge(const TarvoShapeStep& step) {
  volatile char room[200];
  room[0] = 1;
  ShapeOuter(step.outer, step.inner, step.wide);
  g_sink = g_sink + room[0];
}

}  // namespace

__attribute__((noinline)) void* tarvo_shape_run_thread(void* arg) {
  const auto* run = static_cast<const TarvoShapeRun*>(arg);
  for (int i = 0; i < run->count; ++i) {
    const TarvoShapeStep& step = run->steps[i];
    tarvo_shape_walks = &run->walks[i];
    if (step.in_signal) {
      raise(SIGUSR2);
    } else if (step.site == 0) {
      SiteSmall(step);
    } else {
      SiteLarge(step);
    }
    tarvo_shape_walks = nullptr;
    run->leading[i] = run->walks[i].memo->leading;
  }
  g_sink = g_sink + 1;
  return nullptr;
}

namespace {

// Where the last middle frame's stack pointer was when it made its call.
thread_local uintptr_t t_middle_sp = 0;

// The middle frames: each saves five registers (the same frame size), one
// of them rbp in the first, which then holds a value that is no frame
// pointer until the frame returns. A depth below 0: no call.
__attribute__((noinline)) void MiddleSaving(int inner) {
  uintptr_t sp = 0;
  asm volatile("movq %%rsp, %0\n\tmovq $0x5eed, %%rbp" : "=r"(sp) : : "rbx", "rbp", "r12", "r13", "r14");
  t_middle_sp = sp;
  if (inner >= 0) tarvo_shape_plain(inner);
  g_sink = g_sink + 1;
}
__attribute__((noinline)) void MiddleKeeping(int inner) {
  uintptr_t sp = 0;
  asm volatile("movq %%rsp, %0\n\tmovq $0x5eed, %%r15" : "=r"(sp) : : "rbx", "r12", "r13", "r14", "r15");
  t_middle_sp = sp;
  if (inner >= 0) tarvo_shape_plain(inner);
  g_sink = g_sink + 1;
}

using Middle = void (*)(int);

__attribute__((noinline)) void UnderFixed(Middle middle, int inner, size_t) {
  volatile char room[256];
  room[0] = 1;
  middle(inner);
  g_sink = g_sink + room[0];
}
__attribute__((noinline)) void UnderAlloca(Middle middle, int inner, size_t pad) {
  auto* room = static_cast<volatile char*>(__builtin_alloca(pad + 16));
  room[0] = 1;
  middle(inner);
  g_sink = g_sink + room[0];
}

// One call site for either frame under the middle one: the same return
// address, the same stack pointer.
__attribute__((noinline)) void RbpShape(const TarvoRbpStep& step, size_t pad) {
  void (*volatile under)(Middle, int, size_t) = step.under_fp ? &UnderAlloca : &UnderFixed;
  under(step.middle_saves ? &MiddleSaving : &MiddleKeeping, step.inner, pad);
  g_sink = g_sink + 1;
}

}  // namespace

__attribute__((noinline)) void* tarvo_shape_rbp_run_thread(void* arg) {
  const auto* run = static_cast<const TarvoRbpRun*>(arg);
  // The alloca's size that puts the middle frame where it is under the
  // fixed frame, found by trying (no walk: the middle frame calls nothing).
  TarvoRbpStep probe{false, true, -1};
  RbpShape(probe, 0);
  const uintptr_t fixed_sp = t_middle_sp;
  probe.under_fp = true;
  size_t pad = 0;
  for (; pad < 4096; pad += 8) {
    RbpShape(probe, pad);
    if (t_middle_sp <= fixed_sp) break;
  }
  for (int i = 0; i < run->count; ++i) {
    tarvo_shape_walks = &run->walks[i];
    t_middle_sp = 0;
    RbpShape(run->steps[i], pad);
    tarvo_shape_walks = nullptr;
    run->middle_sp[i] = t_middle_sp;
  }
  g_sink = g_sink + 1;
  return nullptr;
}

}  // extern "C"
