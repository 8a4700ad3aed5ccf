// TVKAppLifeCycle fans the five application lifecycle notifications out to
// registered delegates, in list order. Delegates are held weakly: one that
// goes away drops out by itself. A delegate overrides only the callbacks it
// cares about; the others do nothing.
//
// Thread safety: notifications arrive on the main thread; registration may
// come from any thread. One lock serialises both, and delegates run while it
// is held, so a delegate must not register or unregister from its callback.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/dispatch/notification_center.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"

class TVKAppLifeCycleDelegate {
 public:
  virtual ~TVKAppLifeCycleDelegate() = default;
  virtual void onAppWillEnterForeground() {}
  virtual void onAppDidEnterBackground() {}
  virtual void onAppDidBecomeActive() {}
  virtual void onAppWillResignActive() {}
  virtual void onAppWillTerminate() {}
};

class TVKAppLifeCycle {
 public:
  static TVKAppLifeCycle& shared();

  void registerLifeCycle(const std::shared_ptr<TVKAppLifeCycleDelegate>& delegate);
  void registerLifeCycle(const std::shared_ptr<TVKAppLifeCycleDelegate>& delegate, size_t index);
  void unregisterLifeCycle(const std::shared_ptr<TVKAppLifeCycleDelegate>& delegate);

  void onAppWillEnterForeground();
  void onAppDidEnterBackground();
  void onAppDidBecomeActive();
  void onAppWillResignActive();
  void onAppWillTerminate();

 private:
  TVKAppLifeCycle();
  friend class plat::NoDestructor<TVKAppLifeCycle>;
  void setupNotification();
  bool ContainsLocked(const TVKAppLifeCycleDelegate* delegate) const REQUIRES(lock_);
  template <typename Fn>
  void FanOut(Fn fn);

  plat::Mutex lock_;
  std::vector<std::weak_ptr<TVKAppLifeCycleDelegate>> lifecycle_delegates_ GUARDED_BY(lock_);
  std::vector<std::shared_ptr<plat::NotificationObserver>> observers_;      // never removed
};
