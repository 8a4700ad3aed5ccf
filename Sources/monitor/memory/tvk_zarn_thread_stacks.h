// Thread stacks for the allocation logger: one record per thread (its stack
// bounds, a 253-slot cache of stack hashes it has recently sent, its
// last stack capture, which the next one shares frames with, and the
// hashes of that capture's first frames), the
// thread start/stop hook that makes and frees the records, and the stack
// capture of the calling thread with its hash and application-frame filter.
//
// Thread safety: a record is used only by its own thread (the hooks run on
// the starting, ending or allocating thread itself); the record pointer is an
// initial-exec thread variable, so reading it allocates nothing.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "Platform/alloc/stack_capture.h"
#include "monitor/memory/tvk_zarn_event_buffer.h"

inline constexpr int kTvkZarnRecentStackSlots = 253;
// Hashes of a stack's first 0, 4, 8, ... frames, up to its most.
inline constexpr int kTvkZarnStackFoldSteps = kTvkZarnMaxStackFrames / 4 + 1;

struct tvk_zarn_pthread_stack_info {
  uint64_t recent_hashes[kTvkZarnRecentStackSlots];  // 0 = empty; hash h lives in slot h % 253
  pthread_t thread;
  uintptr_t stack_top;     // highest address of the stack
  uintptr_t stack_bottom;  // stack_top - stack size
  plat::alloc::CallerStackMemo capture_memo;  // the thread's last stack capture
  // The hash of the last capture's first 4 * i frames in prefix_folds[i],
  // for i below prefix_fold_count: a capture that begins with the same
  // frames goes on from there.
  uint64_t prefix_folds[kTvkZarnStackFoldSteps];
  int prefix_fold_count;
};

// Installs the thread start/stop hook (keeping the previous one) and makes
// the calling thread's record. 0 on success; ENOSYS without the allocator
// hook library, ENOMEM when the record cannot be made (the hook is removed
// again).
int memory_logging_pthread_introspection_hook_install();
// Puts back the hook that the install replaced (a hook installed over this
// one since is left in place) and frees the calling thread's record. For a
// start that fails after the install; records of threads started meanwhile
// stay.
void memory_logging_pthread_introspection_hook_uninstall();
// The thread hook: start makes the starting thread's record; terminate
// reports the release of the thread's stack region (0x20) to the allocation
// hook and frees the record; then the previous hook runs.
void memory_logging_pthread_introspection_hook(unsigned event, pthread_t thread, void* address, size_t size);
// The calling thread's record, or null (hook not installed, or a thread
// that existed before the install other than the installing thread).
tvk_zarn_pthread_stack_info* memory_logging_pthread_stack_info();
// Null record: false. Hash already in its slot: true. Otherwise the slot
// takes the hash and the answer is false.
bool memory_logging_pthread_stack_exist(tvk_zarn_pthread_stack_info* info, uint64_t hash);
// Empties the hash's slot (record and non-zero hash only).
void memory_logging_pthread_stack_remove(tvk_zarn_pthread_stack_info* info, uint64_t hash);

// Where the application's own code lies: the image list answers [start,
// end) (0, 0 while unknown). Null: no filter range (every frame counts as
// outside the application).
using tvk_zarn_app_range_reader = void (*)(uintptr_t* start, uintptr_t* end);
void thread_stack_set_app_range_reader(tvk_zarn_app_range_reader reader);

// Room thread_stack_pcs() needs for its walk.
inline constexpr int kTvkZarnStackWalkRoom = plat::alloc::kCallerStackRoom;

// The calling thread's return addresses, innermost first: the caller of the
// allocator comes first (the logger's and the hook library's frames are
// left out; `skip` more frames are left out when the logger was called
// directly). With `filter`, an application frame must be among the
// `tvk_zarn_skip_max_stack_depth` addresses after the first, else nothing is
// answered (0 frames, hash 0). *hash = fold of hash * 131 + pc. Answers the
// count of frames (at most `max`, at most 48). The stack is walked into
// `room` (kTvkZarnStackWalkRoom addresses) and left there, uncopied: *frames
// points at its first frame.
int thread_stack_pcs(tvk_zarn_pthread_stack_info* info, uint64_t* room, int max, int skip, bool filter,
                     uint64_t* hash, const uint64_t** frames);
