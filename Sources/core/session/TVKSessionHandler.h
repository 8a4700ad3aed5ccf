// TVKSessionHandler starts and keeps sessions. startSession() opens a new
// session when there is none yet or when 60 seconds or more have passed
// since the last background or resign entry (or since the current session
// started); otherwise it keeps the current one. A new session draws its
// sampling decision from the remote configuration's session sampling
// (100 percent when absent), becomes the session of TVKActivityData (the
// old one becomes the previous session id) and asks for a configuration
// pull.
//
// The lifecycle handlers make the two foreground notifications start (or
// keep) a session at most once per trip: each is suppressed until the
// matching background or resign notification clears its flag.
//
// Thread safety: every method may be called from any thread (notifications
// arrive on the main thread). The two flags are tested and set under the
// handler's flag lock; the session id and lastInForeground are guarded by
// the state lock, and startSession() runs its check-and-renew as one step.
// The configuration pull is requested after the locks are released.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/foundation/mutex.h"
#include "core/event/TVKDate.h"
#include "core/utils/TVKTypes.h"

class TVKOptions;
class TVKTelemetry;
class TVKActivityData;

class TVKSessionHandler {
 public:
  // Seconds away from the foreground after which a new session starts.
  static constexpr int kSessionTimeoutSeconds = 60;

  // initWithOptions:otel: both flags false, no lastInForeground, no session.
  TVKSessionHandler(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel);

  void startSession();

  void applicationWillEnterForeground();
  void applicationDidBecomeActive();
  void applicationWillResignActive();
  void applicationDidEnterBackground();
  void applicationWillTerminate();

  // startSession().
  void applicationEnterForeground();
  // updateLastInForeground().
  void applicationEnterBackground();
  // lastInForeground = TVKClock::date().
  void updateLastInForeground();

  bool wasApplicationWillEnterForegroundCalled() const;
  void setWasApplicationWillEnterForegroundCalled(bool called);
  bool wasApplicationDidBecomeActiveCalled() const;
  void setWasApplicationDidBecomeActiveCalled(bool called);
  TVKOptionalString sessionId() const;
  std::optional<TVKDate> lastInForeground() const;
  void setLastInForeground(std::optional<TVKDate> date);
  const std::shared_ptr<TVKOptions>& options() const { return options_; }
  const std::shared_ptr<TVKTelemetry>& otel() const { return otel_; }

  // Where a new session asks for a configuration pull; by default
  // TVKConfigManager::shared().updateConfig(). An empty function restores it.
  void setConfigPullForTest(std::function<void()> pull);
  // The activity data a new session is written to (TVKActivityData::shared()
  // by default; not owned, must outlive the handler).
  void setActivityDataForTest(TVKActivityData* activity);

 private:
  // Constant after construction.
  const std::shared_ptr<TVKOptions> options_;
  const std::shared_ptr<TVKTelemetry> otel_;

  mutable plat::Mutex flag_mu_;
  bool was_application_will_enter_foreground_called_ GUARDED_BY(flag_mu_) = false;
  bool was_application_did_become_active_called_ GUARDED_BY(flag_mu_) = false;

  // Serialises startSession()'s check-and-renew; taken before state_mu_.
  plat::Mutex session_mu_;
  mutable plat::Mutex state_mu_;
  TVKOptionalString session_id_ GUARDED_BY(state_mu_);
  std::optional<TVKDate> last_in_foreground_ GUARDED_BY(state_mu_);
  std::function<void()> pull_ GUARDED_BY(state_mu_);
  TVKActivityData* activity_ GUARDED_BY(state_mu_) = nullptr;
};
