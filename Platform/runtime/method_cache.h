// The per-class cache of method look-ups (see class.h) and the slots
// through which reading threads tell a freeing thread which cache they are
// reading. Internal to the runtime.
//
// A MethodCache is immutable once published: a small open-addressing table
// from a selector's key to the implementation the class's chain resolved it
// to (a null implementation records "no method"). A new entry means a new
// cache; the one it replaces is handed to Retire().
//
// Reading a published cache (Find and the Imp copy) happens between
// GuardCache() and ReleaseGuard(): the reading thread's slot names the
// cache, and Retire() frees a cache only when no slot names it (it waits
// a little for readers, else keeps the cache for a later Retire()).
//
// Thread safety: Find() and the accessors of a guarded or unpublished cache
// from any thread; Put() only before the cache is published. GuardCache()
// and ReleaseGuard() on the reading thread; Retire() from any thread, with
// no lock of the runtime held (it may run the destructors of
// implementations).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Platform/runtime/imp.h"

namespace tarvo::plat::internal {

class MethodCache {
 public:
  struct Entry {
    const void* key = nullptr;  // a selector's key; null: a free entry
    Imp imp;                    // null: the chain has no method
  };

  // The most selectors one class caches; look-ups of others take the slow
  // path each time.
  static constexpr size_t kMaxEntries = 256;

  // An empty cache with room for `entries` selectors (at most kMaxEntries).
  static MethodCache* Make(size_t entries);
  static void Destroy(const MethodCache* cache);

  // The entry of `key`, or null when the cache has none.
  const Entry* Find(const void* key) const {
    for (size_t i = Slot(key);; i = (i + 1) & mask_) {
      const Entry& entry = entries_[i];
      if (entry.key == key) return &entry;
      if (entry.key == nullptr) return nullptr;
    }
  }
  // Adds `key`, which the cache does not have; there is room for it.
  void Put(const void* key, Imp imp);

  size_t size() const { return count_; }
  template <typename F>
  void ForEach(F&& visit) const {
    for (size_t i = 0; i <= mask_; ++i) {
      if (entries_[i].key != nullptr) visit(entries_[i]);
    }
  }

 private:
  MethodCache(Entry* entries, size_t mask) : entries_(entries), mask_(mask) {}
  ~MethodCache();

  size_t Slot(const void* key) const {
    // Selector keys are addresses of interned texts: mix the bits above
    // their alignment.
    const uint64_t bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>(bits >> 32) & mask_;
  }

  Entry* const entries_;  // in the same allocation, after the header
  const size_t mask_;     // capacity - 1 (a power of two, at least twice the room)
  size_t count_ = 0;
};

// A reading thread's slot: the cache it is reading, or null. Slots are
// never freed; a thread's slot is given to a later thread once it exits.
struct alignas(64) GuardSlot {
  std::atomic<const void*> guarded{nullptr};
  std::atomic<bool> in_use{false};
  GuardSlot* next = nullptr;  // the list of every slot; set before the slot is listed
};

// The calling thread's slot (made or taken on first use), or null when the
// thread is exiting: its look-ups then take the slow path.
GuardSlot* AcquireGuardSlot();
inline GuardSlot*& ThreadGuardSlot() {
  static thread_local GuardSlot* slot = nullptr;
  return slot;
}
inline GuardSlot* CurrentGuardSlot() {
  GuardSlot* slot = ThreadGuardSlot();
  return slot != nullptr ? slot : AcquireGuardSlot();
}

// Reads `cache` and publishes what it read in `slot`, so that it is not
// freed until ReleaseGuard(); answers it (maybe null). The publication is
// checked against a second read of `cache`: a freeing thread either sees
// the slot or has already unpublished the cache, which the check then sees.
inline const MethodCache* GuardCache(GuardSlot* slot, const std::atomic<const MethodCache*>& cache) {
  const MethodCache* seen = cache.load(std::memory_order_relaxed);
  for (;;) {
    slot->guarded.store(seen, std::memory_order_seq_cst);
    const MethodCache* again = cache.load(std::memory_order_seq_cst);
    if (again == seen) return seen;
    seen = again;
  }
}
inline void ReleaseGuard(GuardSlot* slot) { slot->guarded.store(nullptr, std::memory_order_release); }

// Frees `cache` (no longer published) once no thread reads it.
void Retire(const MethodCache* cache);

}  // namespace tarvo::plat::internal
