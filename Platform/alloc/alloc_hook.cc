/*
 * Finds the hook library's process-wide slots through the loader and writes the logger and the
 * thread hook into them. Slots() caches the first slots that pass the ABI version check in
 * g_slots. Every public call goes through it and reports failure (false or null) when no slots are
 * found. TestOnlyUseInProcessSlots points the cache at local slots, and it only takes effect while
 * nothing is cached yet.
 */
#include "Platform/alloc/alloc_hook.h"

#include <dlfcn.h>

#include <atomic>

#include "Platform/alloc/stack_capture.h"

namespace plat::alloc {
namespace {

using SlotsFn = tarvo_alloc_hook_slots_t* (*)();

tarvo_alloc_hook_slots_t g_local_slots{TARVO_ALLOC_HOOK_ABI_VERSION, {nullptr}, {nullptr}};
std::atomic<tarvo_alloc_hook_slots_t*> g_slots{nullptr};

tarvo_alloc_hook_slots_t* Slots() {
  tarvo_alloc_hook_slots_t* slots = g_slots.load(std::memory_order_acquire);
  if (slots != nullptr) return slots;
  auto fn = reinterpret_cast<SlotsFn>(dlsym(RTLD_DEFAULT, TARVO_ALLOC_HOOK_SLOTS_SYMBOL));
  if (fn == nullptr) return nullptr;
  slots = fn();
  // A missing symbol or a version mismatch is not cached, so each later call looks the symbol up
  // again.
  if (slots == nullptr || slots->abi_version != TARVO_ALLOC_HOOK_ABI_VERSION) return nullptr;
  tarvo_alloc_hook_slots_t* expected = nullptr;
  // If another thread, or the test switch, stored slots first, the stored pointer wins and is
  // returned.
  if (!g_slots.compare_exchange_strong(expected, slots)) return expected;
  return slots;
}

}  // namespace

bool HookLibraryLoaded() { return Slots() != nullptr; }

bool SetLogger(Logger logger) {
  tarvo_alloc_hook_slots_t* slots = Slots();
  if (slots == nullptr) return false;
  // Before the hook can call the logger: what its stacks need, made here.
  if (logger != nullptr) PrepareCallerStacks();
  slots->logger.store(logger, std::memory_order_release);
  return true;
}

Logger CurrentLogger() {
  tarvo_alloc_hook_slots_t* slots = Slots();
  return slots == nullptr ? nullptr : slots->logger.load(std::memory_order_acquire);
}

bool SetThreadHook(ThreadHook hook, ThreadHook* previous) {
  tarvo_alloc_hook_slots_t* slots = Slots();
  if (slots == nullptr) return false;
  // The exchange reads the old hook and installs the new one in one step, so no concurrent
  // install's hook is lost between the two.
  ThreadHook old = slots->thread_hook.exchange(hook, std::memory_order_acq_rel);
  if (previous != nullptr) *previous = old;
  return true;
}

void TestOnlyUseInProcessSlots() {
  tarvo_alloc_hook_slots_t* expected = nullptr;
  g_slots.compare_exchange_strong(expected, &g_local_slots);
}

}  // namespace plat::alloc
