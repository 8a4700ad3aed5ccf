// TVKStack is a small locked stack (bottom first). The activity data keeps
// the events that are currently active in one.
//
// Thread safety: every method may be called from any thread; each one is a
// single locked step.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/foundation/mutex.h"

template <typename T>
class TVKStack {
 public:
  // Null objects are ignored.
  void push(T object) {
    if (!object) return;
    plat::MutexLock lock(lock_);
    array_.push_back(std::move(object));
    count_.store(array_.size(), std::memory_order_release);
  }

  // The top object, removed; null when empty.
  T pop() {
    plat::MutexLock lock(lock_);
    if (array_.empty()) return T{};
    T top = std::move(array_.back());
    array_.pop_back();
    count_.store(array_.size(), std::memory_order_release);
    return top;
  }

  // The top object; null when empty.
  T peek() const {
    plat::MutexLock lock(lock_);
    return array_.empty() ? T{} : array_.back();
  }

  // Removes the topmost object for which `match` answers true, wherever it
  // sits, in one locked step; answers whether one was removed.
  template <typename Pred>
  bool removeLast(Pred&& match) {
    if (count_.load(std::memory_order_acquire) == 0) return false;
    plat::MutexLock lock(lock_);
    for (size_t i = array_.size(); i-- > 0;) {
      if (match(array_[i])) {
        array_.erase(array_.begin() + static_cast<std::ptrdiff_t>(i));
        count_.store(array_.size(), std::memory_order_release);
        return true;
      }
    }
    return false;
  }

  size_t size() const {
    plat::MutexLock lock(lock_);
    return array_.size();
  }
  bool isEmpty() const { return size() == 0; }
  // Without the lock: may be stale against a concurrent push or pop, but a
  // push made before this thread learnt of the object is always seen.
  bool isEmptyFast() const { return count_.load(std::memory_order_acquire) == 0; }

  // A copy of the objects, bottom first.
  std::vector<T> array() const {
    plat::MutexLock lock(lock_);
    return array_;
  }

  void clear() {
    plat::MutexLock lock(lock_);
    array_.clear();
    count_.store(0, std::memory_order_release);
  }

 private:
  mutable plat::Mutex lock_;
  std::vector<T> array_ GUARDED_BY(lock_);
  std::atomic<size_t> count_{0};  // array_.size(), readable without the lock
};
