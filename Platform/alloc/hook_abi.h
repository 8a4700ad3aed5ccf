// The binary contract between the opt-in allocator hook library
// (libtarvo_alloc_hook.so, interposer/alloc_interposer.cc) and the rest of
// the platform layer (alloc_hook.cc). Both sides are built from this one
// header; a host that preloads the hook library and links the agent gets the
// two halves of the same build.
//
// The hook library exports one function, tarvo_alloc_hook_slots(), that
// answers its process-wide slots. The agent finds it with the loader at the
// time it installs its logger; without the hook library it is absent and no
// allocation event is ever delivered.
//
// Thread safety: the slots are atomics; the hook library reads them inside
// every allocation, the agent writes them at install and removal.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {

// Called after every allocator operation with the event type bits below: (type, zone, first value, second value, result, frames to
// skip). Allocation: first value = size, result = address. Release: first
// value = address. Reallocation: first value = old address, second value =
// new size, result = new address. Virtual memory: first value = address
// (release) or length (allocation), second value = length (release).
typedef void (*tarvo_alloc_logger_fn)(uint32_t type, uintptr_t zone, uintptr_t first, uintptr_t second,
                                      uintptr_t result, uint32_t frames_to_skip);

// Called on a new thread before its start routine (event 2) and on the
// ending thread after it (event 3), with the thread's stack region (lowest
// address and size).
typedef void (*tarvo_thread_hook_fn)(unsigned event, pthread_t thread, void* stack_low, size_t stack_size);

struct tarvo_alloc_hook_slots_t {
  uint32_t abi_version;
  std::atomic<tarvo_alloc_logger_fn> logger;
  std::atomic<tarvo_thread_hook_fn> thread_hook;
};

#define TARVO_ALLOC_HOOK_ABI_VERSION 1u
#define TARVO_ALLOC_HOOK_SLOTS_SYMBOL "tarvo_alloc_hook_slots"

}  // extern "C"

namespace plat::alloc {

// Event type bits passed to the logger.
inline constexpr uint32_t kHeapAllocation = 0x2;
inline constexpr uint32_t kHeapRelease = 0x4;  // both set: a reallocation
inline constexpr uint32_t kVmAllocation = 0x10;
inline constexpr uint32_t kVmRelease = 0x20;
inline constexpr uint32_t kCleared = 0x40;     // calloc
inline constexpr uint32_t kMappedFile = 0x80;  // file-backed or shared mapping
// Bits 24-31 carry a virtual-memory tag (always 0 on Linux).
inline constexpr int kVmTagShift = 24;

}  // namespace plat::alloc
