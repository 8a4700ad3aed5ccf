// The instance of a class made last, for the shared() of a capture service
// or pipeline: its factory sets it, shared() answers it (null before the
// first). One slot per class, never destroyed.
//
// Thread safety: set() and get() may be called from any thread.
#pragma once

#include <memory>
#include <utility>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"

template <typename T>
class TVKLastInstance {
 public:
  static void set(std::shared_ptr<T> value) {
    Slot& slot = TheSlot();
    plat::MutexLock lock(slot.mu);
    slot.value = std::move(value);
  }
  static std::shared_ptr<T> get() {
    Slot& slot = TheSlot();
    plat::MutexLock lock(slot.mu);
    return slot.value;
  }

 private:
  struct Slot {
    plat::Mutex mu;
    std::shared_ptr<T> value GUARDED_BY(mu);
  };
  static Slot& TheSlot() {
    static plat::NoDestructor<Slot> slot;
    return *slot;
  }
};
