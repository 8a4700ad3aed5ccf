/*
 * Keeps one stack record per thread, made by a thread start/stop hook chained in front of whatever
 * hook was there before, and captures and hashes the calling thread's stack for the allocation
 * logger. The record pointer is a thread variable read through memory_logging_pthread_stack_info,
 * which answers null until the install has both set the hook and made the installing thread's
 * record. thread_stack_pcs stores the hash of each four-frame prefix in the record, so the next
 * capture on that thread that begins with the same frames resumes the fold instead of starting
 * over. The recent-hash slots let the caller tell whether a stack hash was already sent.
 */
#include "monitor/memory/tvk_zarn_thread_stacks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "Platform/alloc/alloc_hook.h"
#include "Platform/alloc/alloc_thread.h"
#include "Platform/alloc/stack_capture.h"
#include "monitor/memory/tvk_zarn_event_buffer.h"
#include "monitor/memory/tvk_zarn_logger_internal.h"
#include "monitor/memory/tvk_zarn_memory_logging.h"

namespace {

__thread tvk_zarn_pthread_stack_info* t_stack_info __attribute__((tls_model("initial-exec"))) = nullptr;

std::atomic<plat::alloc::ThreadHook> s_old_pthread_introspection_hook{nullptr};
std::atomic<bool> s_hook_success{false};
std::atomic<tvk_zarn_app_range_reader> s_app_range_reader{nullptr};

// inter_calloc zeroes the record, so every recent-hash slot starts empty and prefix_fold_count
// starts at 0. Without given bounds (the installing thread, or a start event that carries none),
// the bounds come from CurrentStackBounds; if that fails too, top and bottom stay 0.
tvk_zarn_pthread_stack_info* MakeRecord(pthread_t thread, uintptr_t low, size_t size) {
  auto* info = static_cast<tvk_zarn_pthread_stack_info*>(inter_calloc(1, sizeof(tvk_zarn_pthread_stack_info)));
  if (info == nullptr) return nullptr;
  info->thread = thread;
  if (low == 0 || size == 0) {
    uintptr_t high = 0;
    if (plat::alloc::CurrentStackBounds(&low, &high)) size = high - low;
  }
  info->stack_top = low + size;
  info->stack_bottom = low;
  t_stack_info = info;
  return info;
}

}  // namespace

int memory_logging_pthread_introspection_hook_install() {
  plat::alloc::ThreadHook previous = nullptr;
  if (!plat::alloc::SetThreadHook(&memory_logging_pthread_introspection_hook, &previous)) return ENOSYS;
  // Skipping our own hook keeps a second install from chaining the hook to itself, which would
  // make it call itself on every event.
  if (previous != &memory_logging_pthread_introspection_hook) s_old_pthread_introspection_hook.store(previous);
  if (t_stack_info == nullptr && MakeRecord(pthread_self(), 0, 0) == nullptr) {
    memory_logging_pthread_introspection_hook_uninstall();
    return ENOMEM;
  }
  // Set last: until now memory_logging_pthread_stack_info answers null, so no caller sees a
  // half-made state.
  s_hook_success.store(true, std::memory_order_release);
  return 0;
}

void memory_logging_pthread_introspection_hook_uninstall() {
  // Cleared first, so callers stop receiving records before the calling thread's record is freed.
  s_hook_success.store(false, std::memory_order_release);
  plat::alloc::ThreadHook current = nullptr;
  if (plat::alloc::SetThreadHook(s_old_pthread_introspection_hook.exchange(nullptr), &current) &&
      current != &memory_logging_pthread_introspection_hook) {
    (void)plat::alloc::SetThreadHook(current, nullptr);  // not ours (any more): left in place
  }
  tvk_zarn_pthread_stack_info* info = t_stack_info;
  t_stack_info = nullptr;
  inter_free(info);
}

void memory_logging_pthread_introspection_hook(unsigned event, pthread_t thread, void* address, size_t size) {
  if (event == plat::alloc::kThreadStart) {
    // A thread that already has a record keeps it.
    if (t_stack_info == nullptr) MakeRecord(thread, reinterpret_cast<uintptr_t>(address), size);
  } else if (event == plat::alloc::kThreadTerminate) {
    if (address != nullptr && size != 0) {
      // The stack region's release is reported while the thread's record still exists; the record
      // is freed only after it.
      __memory_event_callback(plat::alloc::kVmRelease, 0, reinterpret_cast<uintptr_t>(address), size, 0, 0);
    }
    tvk_zarn_pthread_stack_info* info = t_stack_info;
    t_stack_info = nullptr;
    inter_free(info);
  }
  plat::alloc::ThreadHook previous = s_old_pthread_introspection_hook.load(std::memory_order_acquire);
  if (previous != nullptr) previous(event, thread, address, size);
}

tvk_zarn_pthread_stack_info* memory_logging_pthread_stack_info() {
  if (!s_hook_success.load(std::memory_order_acquire)) return nullptr;
  return t_stack_info;
}

bool memory_logging_pthread_stack_exist(tvk_zarn_pthread_stack_info* info, uint64_t hash) {
  if (info == nullptr) return false;
  // Example: hashes 5 and 258 both map to slot 5 (258 % 253 = 5), so stacks that alternate between
  // them evict each other and every answer is false.
  uint64_t& slot = info->recent_hashes[hash % kTvkZarnRecentStackSlots];
  if (slot == hash) return true;
  slot = hash;
  return false;
}

void memory_logging_pthread_stack_remove(tvk_zarn_pthread_stack_info* info, uint64_t hash) {
  // Hash 0 is the empty mark, and clearing its slot would remove whatever hash lives in slot 0.
  if (info == nullptr || hash == 0) return;
  info->recent_hashes[hash % kTvkZarnRecentStackSlots] = 0;
}

void thread_stack_set_app_range_reader(tvk_zarn_app_range_reader reader) {
  s_app_range_reader.store(reader, std::memory_order_release);
}

__attribute__((noinline)) int thread_stack_pcs(tvk_zarn_pthread_stack_info* info, uint64_t* room, int max,
                                               int skip, bool filter, uint64_t* hash, const uint64_t** frames) {
  static_assert(sizeof(uintptr_t) == sizeof(uint64_t));
  *hash = 0;
  if (max > kTvkZarnMaxStackFrames) max = kTvkZarnMaxStackFrames;
  int got = 0;
  // One more for this function's own frame. The same 64-bit words.
  const uintptr_t* pcs = plat::alloc::CaptureCallerStack(reinterpret_cast<uintptr_t*>(room), max, skip + 1,
                                                         info != nullptr ? &info->capture_memo : nullptr, &got);
  *frames = reinterpret_cast<const uint64_t*>(pcs);
  // The prefix hashes are of the last capture: any other answer than a
  // hashed one leaves none.
  int step = 0;  // of four frames, the first this capture takes
  if (info != nullptr) {
    if (info->prefix_fold_count > 0) {
      // The memo's shared-frame count, in whole steps of four, picks the stored prefix to resume
      // from, capped at the last one stored. Example: same = 10 and prefix_fold_count = 3 give
      // step = min(2, 2) = 2, so the fold resumes from folds[2], the hash of the first 8 frames,
      // at pcs[8].
      step = std::min(static_cast<int>(static_cast<unsigned>(info->capture_memo.same) / 4), info->prefix_fold_count - 1);
    }
    info->prefix_fold_count = 0;
  }
  int budget = filter ? tvk_zarn_skip_max_stack_depth : 0;
  uintptr_t app_start = 0;
  uintptr_t app_end = 0;
  if (budget > 0) {
    tvk_zarn_app_range_reader reader = s_app_range_reader.load(std::memory_order_acquire);
    // With no reader the range stays [0, 0), so no frame falls in it and a positive budget always
    // rejects the stack.
    if (reader != nullptr) reader(&app_start, &app_end);
  }
  if (budget > 0) {
    // The frames are kept as they are; an application frame must come soon
    // enough after the first.
    for (int i = 1; i < got; ++i) {
      const uintptr_t pc = pcs[i];
      if (pc >= app_start && pc < app_end) {
        budget = 0;
        break;
      }
      // Example: with a depth of 3 and frames [a, x, y, z, app], the frames x, y and z use the
      // budget up before app is reached, so 0 frames and hash 0 are answered.
      if (--budget == 0) return 0;
    }
    // A stack that ends before the budget does, with no application frame, is rejected as well.
    if (budget > 0) return 0;
  }
  // The fold hash * 131 + pc over the frames, four frames a step: the
  // products of a step do not wait for each other, and the steps wait for
  // one multiply each. The hash before each step is kept: the next capture
  // starts from the last step of the frames it shares with this one.
  constexpr uint64_t k131 = 131;
  constexpr uint64_t k131p2 = k131 * k131;
  constexpr uint64_t k131p3 = k131p2 * k131;
  constexpr uint64_t k131p4 = k131p3 * k131;
  uint64_t scratch[kTvkZarnStackFoldSteps];
  // Without a record the prefix hashes go to scratch and are dropped on return.
  uint64_t* folds = info != nullptr ? info->prefix_folds : scratch;
  uint64_t folded = step > 0 ? folds[step] : 0;
  const uintptr_t* pc = pcs + 4 * step;
  const uintptr_t* const steps_end = pcs + (got & ~3);
  for (; pc != steps_end; pc += 4) {
    // got is at most kTvkZarnMaxStackFrames, so step reaches at most kTvkZarnMaxStackFrames / 4,
    // the last index of folds.
    folds[step++] = folded;
    // This gives the same value as four single steps of hash * 131 + pc: from 0, frames p0..p3
    // give p0*131^3 + p1*131^2 + p2*131 + p3. Example: 6 frames take one step over p0..p3, store
    // folds[1], set prefix_fold_count to 2, and fold p4 and p5 one at a time below.
    folded = folded * k131p4 + (pc[0] * k131p3 + pc[1] * k131p2 + pc[2] * k131 + pc[3]);
  }
  folds[step] = folded;
  if (info != nullptr) info->prefix_fold_count = step + 1;
  for (; pc != pcs + got; ++pc) folded = folded * k131 + *pc;
  *hash = folded;
  return got;
}
