// TVKPublished<T> holds a value that a few threads replace now and then and
// many threads read on every event (session and view ids, the common
// attributes, the serialised extra information).
//
// Writers replace the value under a mutex and bump an atomic version.
// Readers keep a per-thread copy of the shared snapshot and take the mutex
// only when the version moved, so the hot read path touches no shared cache
// line that anyone writes.
//
// Thread safety: every method may be called from any thread. The reference
// answered by Read() stays valid on the calling thread until that thread
// sees two further changes of the value, or reads more than kCacheSlots
// other TVKPublished<T> instances; callers copy what they keep.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "Platform/foundation/mutex.h"

namespace tvk_internal {
// A process-wide source of instance ids, so a per-thread cache never
// mistakes a new instance for a destroyed one at the same address.
inline uint64_t NextPublishedId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace tvk_internal

template <typename T>
class TVKPublished {
 public:
  TVKPublished() : TVKPublished(T{}) {}
  explicit TVKPublished(T initial)
      : id_(tvk_internal::NextPublishedId()),
        value_(std::make_shared<const T>(std::move(initial))) {}
  TVKPublished(const TVKPublished&) = delete;
  TVKPublished& operator=(const TVKPublished&) = delete;

  // Replaces the value.
  void Set(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    plat::MutexLock lock(mu_);
    value_ = std::move(next);
    version_.fetch_add(1, std::memory_order_release);
  }

  // Applies `change` to a copy of the current value and publishes the copy,
  // all under the writer lock (so concurrent updates are not lost).
  template <typename F>
  void Update(F&& change) {
    plat::MutexLock lock(mu_);
    T copy = *value_;
    change(copy);
    value_ = std::make_shared<const T>(std::move(copy));
    version_.fetch_add(1, std::memory_order_release);
  }

  // The current snapshot, shared.
  std::shared_ptr<const T> Snapshot() const {
    plat::MutexLock lock(mu_);
    return value_;
  }

  // The current value through this thread's cached snapshot.
  const T& Read() const {
    uint64_t v = version_.load(std::memory_order_acquire);
    for (Slot& s : cache_) {
      if (s.id == id_) {
        if (s.version != v) Refresh(s);
        return *s.value;
      }
    }
    Slot& s = cache_[next_victim_++ % kCacheSlots];
    s.id = id_;
    Refresh(s);
    return *s.value;
  }

  // Changes with every replacement; lets readers key derived caches on it.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  // Unique per instance for the life of the process.
  uint64_t id() const { return id_; }

 private:
  static constexpr size_t kCacheSlots = 4;
  struct Slot {
    uint64_t id = 0;
    uint64_t version = 0;
    std::shared_ptr<const T> value;
    // The snapshot a refresh replaced, kept one refresh longer so a caller
    // that re-enters Read() while using the old reference stays safe.
    std::shared_ptr<const T> previous;
  };

  void Refresh(Slot& s) const {
    std::shared_ptr<const T> old = std::move(s.value);
    plat::MutexLock lock(mu_);
    s.previous = std::move(old);
    s.value = value_;
    s.version = version_.load(std::memory_order_relaxed);
  }

  static thread_local Slot cache_[kCacheSlots];
  static thread_local size_t next_victim_;

  const uint64_t id_;
  mutable plat::Mutex mu_;
  std::shared_ptr<const T> value_ GUARDED_BY(mu_);
  std::atomic<uint64_t> version_{1};
};

template <typename T>
thread_local typename TVKPublished<T>::Slot TVKPublished<T>::cache_[TVKPublished<T>::kCacheSlots];
template <typename T>
thread_local size_t TVKPublished<T>::next_victim_ = 0;
