// NotificationCenter delivers named notifications to the observers that
// registered for them. Names are strings ("UIApplicationDidBecomeActiveNotification"
// and the like are defined by the parts that post them).
//
// An observer matches a notification when its name is unset or equal and its
// object is null or the posting object (objects are compared by identity).
// Post() calls the matching observers in the order they were added: those
// without a queue synchronously on the posting thread; those with a queue by
// submitting the block to that queue (run inline when the posting thread is
// already running that queue, e.g. the main queue on the main thread). Post()
// does not wait for queued deliveries, so a poster can never deadlock on an
// observer's queue.
//
// Removal: after RemoveObserver() returns, posts no longer reach the observer
// and deliveries queued for it but not yet started are dropped. A delivery
// that another thread is already making (or running) at that moment finishes.
//
// Thread safety: every method may be called from any thread, also from inside
// an observer's block. Blocks run without the centre's lock held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/value.h"

namespace tarvo::plat {

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender, compared by identity; may be null
  Value user_info;               // null or an object
};

// The registration of one observer; hand it back to RemoveObserver().
class NotificationObserver {
 public:
  bool IsActive() const { return active_.load(std::memory_order_acquire); }

 private:
  friend class NotificationCenter;
  struct Key {};

 public:
  NotificationObserver(Key, std::optional<std::string> name, const void* object,
                       std::shared_ptr<DispatchQueue> queue, std::function<void(const Notification&)> block)
      : name_(std::move(name)), object_(object), queue_(std::move(queue)), block_(std::move(block)) {}

 private:
  // Constant after construction.
  const std::optional<std::string> name_;
  const void* const object_;
  const std::shared_ptr<DispatchQueue> queue_;
  const std::function<void(const Notification&)> block_;
  std::atomic<bool> active_{true};
};

class NotificationCenter {
 public:
  // The process-wide default centre (never destroyed).
  static NotificationCenter& Default();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Observes notifications named `name` (every name when unset) from `object`
  // (any sender when null), delivered on `queue` (the posting thread when
  // null). Answers the registration, which the centre keeps until removed.
  std::shared_ptr<NotificationObserver> AddObserver(std::optional<std::string> name, const void* object,
                                                    std::shared_ptr<DispatchQueue> queue,
                                                    std::function<void(const Notification&)> block);
  // Ends the observation; null or already removed registrations are ignored.
  void RemoveObserver(const std::shared_ptr<NotificationObserver>& observer);

  void Post(const Notification& notification);
  void Post(const std::string& name, const void* object = nullptr, Value user_info = Value());

  size_t ObserverCountForTesting() const;

 private:
  mutable plat::Mutex mu_;
  std::vector<std::shared_ptr<NotificationObserver>> observers_ GUARDED_BY(mu_);  // in registration order
};

}  // namespace tarvo::plat
