// TVKSessionManager is the process-wide owner of the session handler. The
// facade sends the shared instance initWithOptions() once, then start(),
// which observes the five application lifecycle notifications on the
// default notification centre (any sender), and startSession() for the
// first session. Each notification is forwarded to the handler's method of
// the same name between two verbose log lines. stop() ends exactly these
// observations; the current session stays in the activity data.
//
// Thread safety: every method may be called from any thread; notifications
// arrive on the posting thread (the main thread for the application). The
// handler and the observations are guarded; the handler is called outside
// the lock. start() while started and stop() while stopped do nothing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "core/session/TVKSessionHandler.h"
#include "core/utils/TVKTypes.h"

namespace tarvo::plat {
class NotificationObserver;
}

class TVKSessionManager {
 public:
  // The one instance of the process (never destroyed), not yet initialised.
  static TVKSessionManager& shared();

  TVKSessionManager() = default;
  // Stops (removes the observations).
  ~TVKSessionManager();
  TVKSessionManager(const TVKSessionManager&) = delete;
  TVKSessionManager& operator=(const TVKSessionManager&) = delete;

  // Creates the handler (replacing an earlier one).
  void initWithOptions(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);

  void start();
  void stop();

  // Forward to the handler; without a handler startSession() does nothing
  // and getSessionId() answers nullopt.
  void startSession();
  TVKOptionalString getSessionId();

  void applicationWillEnterForeground();
  void applicationDidBecomeActive();
  void applicationWillResignActive();
  void applicationDidEnterBackground();
  void applicationWillTerminate();

  std::shared_ptr<TVKSessionHandler> sessionTracker() const;
  void setSessionTrackerForTest(std::shared_ptr<TVKSessionHandler> tracker);

 private:
  template <typename Method>
  void Forward(const char* name, Method method);

  mutable plat::Mutex mu_;
  std::shared_ptr<TVKSessionHandler> session_tracker_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<plat::NotificationObserver>> observers_ GUARDED_BY(mu_);
};
