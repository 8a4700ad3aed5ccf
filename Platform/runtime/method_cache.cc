#include "Platform/runtime/method_cache.h"

#include <algorithm>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat::internal {
namespace {

// Header and entries in one allocation, so a look-up touches the header's
// line and the entry's.
constexpr size_t kHeaderBytes = (sizeof(MethodCache) + alignof(MethodCache::Entry) - 1) /
                                alignof(MethodCache::Entry) * alignof(MethodCache::Entry);

// Every slot ever made, newest first; never shrinks.
std::atomic<GuardSlot*> g_slots{nullptr};

// Gives the thread's slot back when the thread exits. Touched once per
// thread, when the slot is taken, so that its destructor is registered.
// After it ran, the thread takes no slot again.
thread_local bool t_exited = false;
struct SlotRelease {
  bool armed = false;
  ~SlotRelease() {
    t_exited = true;
    GuardSlot*& slot = ThreadGuardSlot();
    if (slot == nullptr) return;
    slot->guarded.store(nullptr, std::memory_order_relaxed);
    slot->in_use.store(false, std::memory_order_release);
    slot = nullptr;
  }
};
thread_local SlotRelease t_release;
void RegisterSlotRelease() { t_release.armed = true; }

bool IsGuarded(const void* cache) {
  // seq_cst, as the listing of a new slot: a slot listed by a thread about
  // to read its first cache is not missed.
  for (GuardSlot* slot = g_slots.load(std::memory_order_seq_cst); slot != nullptr; slot = slot->next) {
    if (slot->guarded.load(std::memory_order_seq_cst) == cache) return true;
  }
  return false;
}

// Caches a reader still held when they were retired; freed by a later
// Retire().
struct Deferred {
  plat::Mutex mu;
  std::vector<const MethodCache*> caches GUARDED_BY(mu);
};
Deferred& DeferredCaches() {
  static plat::NoDestructor<Deferred> deferred;
  return *deferred;
}

// How many times Retire() lets readers go on before it defers a cache. A
// reader holds a cache for a few dozen instructions.
constexpr int kRetireWaits = 64;

}  // namespace

MethodCache* MethodCache::Make(size_t entries) {
  entries = std::min(std::max<size_t>(entries, 1), kMaxEntries);
  size_t capacity = 8;
  while (capacity < 2 * entries) capacity *= 2;
  void* memory = ::operator new(kHeaderBytes + capacity * sizeof(Entry));
  auto* first = reinterpret_cast<Entry*>(static_cast<char*>(memory) + kHeaderBytes);
  for (size_t i = 0; i < capacity; ++i) new (first + i) Entry();
  return new (memory) MethodCache(first, capacity - 1);
}

MethodCache::~MethodCache() {
  for (size_t i = 0; i <= mask_; ++i) entries_[i].~Entry();
}

void MethodCache::Destroy(const MethodCache* cache) {
  if (cache == nullptr) return;
  auto* mutable_cache = const_cast<MethodCache*>(cache);
  mutable_cache->~MethodCache();
  ::operator delete(static_cast<void*>(mutable_cache));
}

void MethodCache::Put(const void* key, Imp imp) {
  size_t i = Slot(key);
  while (entries_[i].key != nullptr) i = (i + 1) & mask_;
  entries_[i].key = key;
  entries_[i].imp = std::move(imp);
  ++count_;
}

GuardSlot* AcquireGuardSlot() {
  if (t_exited) return nullptr;
  RegisterSlotRelease();
  GuardSlot* slot = nullptr;
  for (GuardSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr && slot == nullptr; s = s->next) {
    bool expected = false;
    if (!s->in_use.load(std::memory_order_relaxed) &&
        s->in_use.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      slot = s;
    }
  }
  if (slot == nullptr) {
    slot = new GuardSlot();  // listed for the life of the process
    slot->in_use.store(true, std::memory_order_relaxed);
    GuardSlot* head = g_slots.load(std::memory_order_relaxed);
    do {
      slot->next = head;
    } while (!g_slots.compare_exchange_weak(head, slot, std::memory_order_seq_cst, std::memory_order_relaxed));
  }
  ThreadGuardSlot() = slot;
  return slot;
}

void Retire(const MethodCache* cache) {
  // Caches deferred earlier whose readers have gone are freed with this one.
  std::vector<const MethodCache*> free_now;
  {
    Deferred& deferred = DeferredCaches();
    plat::MutexLock lock(deferred.mu);
    auto held = std::partition(deferred.caches.begin(), deferred.caches.end(),
                               [](const MethodCache* c) { return IsGuarded(c); });
    free_now.assign(held, deferred.caches.end());
    deferred.caches.erase(held, deferred.caches.end());
  }
  if (cache != nullptr) {
    bool guarded = IsGuarded(cache);
    for (int waits = 0; guarded && waits < kRetireWaits; ++waits) {
      std::this_thread::yield();
      guarded = IsGuarded(cache);
    }
    if (!guarded) {
      free_now.push_back(cache);
    } else {
      Deferred& deferred = DeferredCaches();
      plat::MutexLock lock(deferred.mu);
      deferred.caches.push_back(cache);
    }
  }
  // No lock held: the implementations' destructors may do anything.
  for (const MethodCache* c : free_now) MethodCache::Destroy(c);
}

}  // namespace tarvo::plat::internal
