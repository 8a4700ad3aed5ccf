/*
 * A process-wide object that subscribes to five application notifications when it is first built
 * and relays each one to the matching method of every live registered delegate. Registration keeps
 * one entry per delegate object, and FanOut walks the weak list under lock_.
 */
#include "core/lifecycle/TVKAppLifeCycle.h"

#include <algorithm>

#include "Platform/foundation/no_destructor.h"
#include "Platform/ui/application.h"

TVKAppLifeCycle& TVKAppLifeCycle::shared() {
  static plat::NoDestructor<TVKAppLifeCycle> instance;
  return *instance;
}

TVKAppLifeCycle::TVKAppLifeCycle() { setupNotification(); }

void TVKAppLifeCycle::setupNotification() {
  auto& center = plat::NotificationCenter::Default();
  // Each handler captures this and a member pointer; the instance is never destroyed, so this
  // stays valid.
  auto observe = [&](const char* name, void (TVKAppLifeCycle::*method)()) {
    observers_.push_back(center.AddObserver(std::string(name), nullptr, nullptr,
                                            [this, method](const plat::Notification&) { (this->*method)(); }));
  };
  observe(plat::kUIApplicationWillEnterForegroundNotification, &TVKAppLifeCycle::onAppWillEnterForeground);
  observe(plat::kUIApplicationDidEnterBackgroundNotification, &TVKAppLifeCycle::onAppDidEnterBackground);
  observe(plat::kUIApplicationDidBecomeActiveNotification, &TVKAppLifeCycle::onAppDidBecomeActive);
  observe(plat::kUIApplicationWillResignActiveNotification, &TVKAppLifeCycle::onAppWillResignActive);
  observe(plat::kUIApplicationWillTerminateNotification, &TVKAppLifeCycle::onAppWillTerminate);
}

// Compares raw pointers after lock(); an expired entry yields null and so never matches a live
// delegate.
bool TVKAppLifeCycle::ContainsLocked(const TVKAppLifeCycleDelegate* delegate) const {
  return std::any_of(lifecycle_delegates_.begin(), lifecycle_delegates_.end(),
                     [&](const auto& weak) { return weak.lock().get() == delegate; });
}

// A null delegate, or one already listed, is ignored; new delegates go at the end.
void TVKAppLifeCycle::registerLifeCycle(const std::shared_ptr<TVKAppLifeCycleDelegate>& delegate) {
  if (!delegate) return;
  plat::MutexLock lock(lock_);
  if (!ContainsLocked(delegate.get())) lifecycle_delegates_.push_back(delegate);
}

// The index is clamped, so 5 with two entries appends at 2. Expired entries still occupy
// positions.
void TVKAppLifeCycle::registerLifeCycle(const std::shared_ptr<TVKAppLifeCycleDelegate>& delegate, size_t index) {
  if (!delegate) return;
  plat::MutexLock lock(lock_);
  if (ContainsLocked(delegate.get())) return;
  index = std::min(index, lifecycle_delegates_.size());
  lifecycle_delegates_.insert(lifecycle_delegates_.begin() + static_cast<ptrdiff_t>(index), delegate);
}

// Removes the first entry whose lock() equals the delegate; registration keeps at most one such
// entry.
void TVKAppLifeCycle::unregisterLifeCycle(const std::shared_ptr<TVKAppLifeCycleDelegate>& delegate) {
  plat::MutexLock lock(lock_);
  auto it = std::find_if(lifecycle_delegates_.begin(), lifecycle_delegates_.end(),
                         [&](const auto& weak) { return weak.lock() == delegate; });
  if (it != lifecycle_delegates_.end()) lifecycle_delegates_.erase(it);
}

// lock() keeps each delegate alive through its call; expired entries are skipped but stay in the
// vector.
template <typename Fn>
void TVKAppLifeCycle::FanOut(Fn fn) {
  plat::MutexLock lock(lock_);
  for (const auto& weak : lifecycle_delegates_) {
    if (auto delegate = weak.lock()) fn(*delegate);
  }
}

void TVKAppLifeCycle::onAppWillEnterForeground() { FanOut([](auto& d) { d.onAppWillEnterForeground(); }); }
void TVKAppLifeCycle::onAppDidEnterBackground() { FanOut([](auto& d) { d.onAppDidEnterBackground(); }); }
void TVKAppLifeCycle::onAppDidBecomeActive() { FanOut([](auto& d) { d.onAppDidBecomeActive(); }); }
void TVKAppLifeCycle::onAppWillResignActive() { FanOut([](auto& d) { d.onAppWillResignActive(); }); }
void TVKAppLifeCycle::onAppWillTerminate() { FanOut([](auto& d) { d.onAppWillTerminate(); }); }
