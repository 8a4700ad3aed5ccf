/*
 * Registrations live in one mutex-guarded list. Post() copies the matches out under the lock, then
 * calls them after releasing it, either directly or through each observer's queue. Removal clears
 * the observer's active flag, and every delivery checks that flag again, including inside queued
 * blocks.
 */
#include "Platform/dispatch/notification_center.h"

#include <algorithm>

#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat {

NotificationCenter& NotificationCenter::Default() {
  static plat::NoDestructor<NotificationCenter> center;
  return *center;
}

std::shared_ptr<NotificationObserver> NotificationCenter::AddObserver(
    std::optional<std::string> name, const void* object, std::shared_ptr<DispatchQueue> queue,
    std::function<void(const Notification&)> block) {
  auto observer = std::make_shared<NotificationObserver>(NotificationObserver::Key{}, std::move(name), object,
                                                         std::move(queue), std::move(block));
  // A registration without a block starts inactive, so it is handed back but never stored or
  // called.
  if (!observer->block_) observer->active_.store(false);
  plat::MutexLock lock(mu_);
  if (observer->IsActive()) observers_.push_back(observer);
  return observer;
}

void NotificationCenter::RemoveObserver(const std::shared_ptr<NotificationObserver>& observer) {
  if (!observer) return;
  plat::MutexLock lock(mu_);
  observer->active_.store(false, std::memory_order_release);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void NotificationCenter::Post(const std::string& name, const void* object, Value user_info) {
  Post(Notification{name, object, std::move(user_info)});
}

void NotificationCenter::Post(const Notification& notification) {
  // Matches are copied out so that blocks run unlocked and may add or remove observers without
  // deadlocking on mu_.
  std::vector<std::shared_ptr<NotificationObserver>> matching;
  {
    plat::MutexLock lock(mu_);
    for (const auto& o : observers_) {
      if (o->name_ && *o->name_ != notification.name) continue;
      if (o->object_ != nullptr && o->object_ != notification.object) continue;
      matching.push_back(o);
    }
  }
  std::shared_ptr<const Notification> queued;  // one copy shared by every queued delivery
  for (const auto& o : matching) {
    if (!o->IsActive()) continue;  // removed by an earlier observer of this post
    if (!o->queue_ || o->queue_->IsCurrent()) {
      o->block_(notification);
      continue;
    }
    // Copied once, and only when some match needs a queue.
    if (!queued) queued = std::make_shared<const Notification>(notification);
    // Capturing o keeps the registration alive until the block runs, even after it has been
    // removed.
    o->queue_->Async([o, queued] {
      if (o->IsActive()) o->block_(*queued);
    });
  }
}

size_t NotificationCenter::ObserverCountForTesting() const {
  plat::MutexLock lock(mu_);
  return observers_.size();
}

}  // namespace tarvo::plat
