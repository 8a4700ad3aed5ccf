/*
 * Implements the session handler. startSession() holds session_mu_ while it decides whether the
 * last foreground time is recent enough to keep the session. If not, it draws a sampled id from
 * the remote configuration's session sampling, records it, and hands it to the activity data; the
 * configuration pull waits until the locks are released. Foreground notifications pass a
 * once-per-trip flag under flag_mu_ before reaching startSession(). Background and resign
 * notifications stamp lastInForeground and clear their matching flag, and terminate clears both.
 * session_mu_ is always taken before state_mu_.
 */
#include "core/session/TVKSessionHandler.h"

#include "core/config/TVKConfigManager.h"
#include "core/config/TVKRemoteConfig.h"
#include "core/config/TVKVynConfig.h"
#include "core/event/TVKActivityData.h"
#include "core/event/TVKClock.h"
#include "core/options/TVKOptions.h"
#include "core/session/TVKSessionId.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

namespace {

// The session sampling of the current remote configuration's application
// document, or nullopt (counted as 100) when there is none.
std::optional<double> SessionSampling(const std::shared_ptr<TVKOptions>& options) {
  // Each missing link (no options, no remote configuration, no application document or session
  // section, a non-numeric sampling) answers nullopt, which TVKSessionId counts as 100 percent.
  if (!options) return std::nullopt;
  auto remote = options->remoteConfig();
  if (!remote) return std::nullopt;
  auto app = remote->getAppConfig();
  if (!app || !app->session()) return std::nullopt;
  const plat::Value& sampling = app->session()->sampling();
  if (!sampling.is_number()) return std::nullopt;
  return sampling.AsDouble(100.0);
}

void Verbose(const char* method, const char* phase) {
  TVKLogger::verbose("[Session] [SessionHandler] <%s> %s", method, phase);
}

}  // namespace

TVKSessionHandler::TVKSessionHandler(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel)
    : options_(std::move(options)), otel_(std::move(otel)) {}

void TVKSessionHandler::startSession() {
  Verbose("startSession", "start");
  std::function<void()> pull;
  {
    plat::MutexLock session_lock(session_mu_);
    // With no lastInForeground (none recorded yet, or cleared through setLastInForeground), a new
    // session starts without the timeout test.
    std::optional<TVKDate> last = lastInForeground();
    if (last) {
      const TVKDate now = TVKClock::date();
      // Keeps the session when under 60 seconds have passed: a background stamp at 100 s and a
      // return at 159 s gives 59 and keeps the id, while 160 s gives 60 and renews it. This early
      // return also skips the stamp and the configuration pull.
      if (last->timeIntervalInSecond(now) < kSessionTimeoutSeconds) return;
      TVKLogger::debug("[Session] [SessionHandler] <startSession> last in foreground is out of %d, update session",
                       kSessionTimeoutSeconds);
    }
    TVKLogger::debug("[Session] [SessionHandler] <startSession> start new session");
    const TVKSessionId id = TVKSessionId::idWithSampling(SessionSampling(options_));
    const std::string session_id = id.sessionId().value_or("");
    // The pointer is read under state_mu_ and used after it is released, so an activity object set
    // for tests must outlive the handler.
    TVKActivityData* activity;
    {
      plat::MutexLock lock(state_mu_);
      session_id_ = session_id;
      activity = activity_ ? activity_ : &TVKActivityData::shared();
      // Copied under the lock so the pull can run after both locks are released; an empty pull_
      // falls back to the shared configuration manager below.
      pull = pull_;
    }
    // The old session id of the activity data becomes the previous one.
    activity->startNewSession(session_id);
    TVKLogger::debug("[Session] [SessionHandler] <startSession> session id: %s", session_id.c_str());
    // Stamping here makes the timeout also count from the session's start. When
    // WillEnterForeground and DidBecomeActive both arrive, the second startSession() finds this
    // fresh stamp and keeps the session.
    updateLastInForeground();
  }
  // Runs outside session_mu_ and state_mu_, so the pull holds none of the handler's locks.
  if (pull) {
    pull();
  } else {
    TVKConfigManager::shared().updateConfig();
  }
}

void TVKSessionHandler::applicationWillEnterForeground() {
  Verbose("applicationWillEnterForeground", "start");
  bool already;
  {
    // Test and set happen under one lock, so of two concurrent calls only the first goes on to
    // startSession().
    plat::MutexLock lock(flag_mu_);
    already = was_application_will_enter_foreground_called_;
    was_application_will_enter_foreground_called_ = true;
  }
  if (already) {
    TVKLogger::debug(
        "[Session] [SessionHandler] <applicationWillEnterForeground> ApplicationWillEnterForeground called, return");
    return;
  }
  applicationEnterForeground();
  Verbose("applicationWillEnterForeground", "end");
}

void TVKSessionHandler::applicationDidBecomeActive() {
  Verbose("applicationDidBecomeActive", "start");
  bool already;
  {
    plat::MutexLock lock(flag_mu_);
    already = was_application_did_become_active_called_;
    was_application_did_become_active_called_ = true;
  }
  if (already) {
    TVKLogger::debug(
        "[Session] [SessionHandler] <applicationDidBecomeActive> ApplicationDidBecomeActiveCalled called, return");
    return;
  }
  applicationEnterForeground();
  Verbose("applicationDidBecomeActive", "end");
}

void TVKSessionHandler::applicationWillResignActive() {
  Verbose("applicationWillResignActive", "start");
  applicationEnterBackground();
  // Resign clears only the did-become-active flag. An inactive-to-active trip without
  // backgrounding therefore lets DidBecomeActive through again, while WillEnterForeground stays
  // suppressed.
  setWasApplicationDidBecomeActiveCalled(false);
  Verbose("applicationWillResignActive", "end");
}

void TVKSessionHandler::applicationDidEnterBackground() {
  Verbose("applicationDidEnterBackground", "start");
  applicationEnterBackground();
  // Background clears only the will-enter-foreground flag; the did-become-active flag is cleared
  // by the resign notification that precedes it.
  setWasApplicationWillEnterForegroundCalled(false);
  Verbose("applicationDidEnterBackground", "end");
}

void TVKSessionHandler::applicationWillTerminate() {
  Verbose("applicationWillTerminate", "start");
  {
    // Terminate clears both flags but, unlike the background paths, leaves lastInForeground
    // unstamped.
    plat::MutexLock lock(flag_mu_);
    was_application_will_enter_foreground_called_ = false;
    was_application_did_become_active_called_ = false;
  }
  Verbose("applicationWillTerminate", "end");
}

void TVKSessionHandler::applicationEnterForeground() { startSession(); }

void TVKSessionHandler::applicationEnterBackground() { updateLastInForeground(); }

void TVKSessionHandler::updateLastInForeground() { setLastInForeground(TVKClock::date()); }

bool TVKSessionHandler::wasApplicationWillEnterForegroundCalled() const {
  plat::MutexLock lock(flag_mu_);
  return was_application_will_enter_foreground_called_;
}

void TVKSessionHandler::setWasApplicationWillEnterForegroundCalled(bool called) {
  plat::MutexLock lock(flag_mu_);
  was_application_will_enter_foreground_called_ = called;
}

bool TVKSessionHandler::wasApplicationDidBecomeActiveCalled() const {
  plat::MutexLock lock(flag_mu_);
  return was_application_did_become_active_called_;
}

void TVKSessionHandler::setWasApplicationDidBecomeActiveCalled(bool called) {
  plat::MutexLock lock(flag_mu_);
  was_application_did_become_active_called_ = called;
}

TVKOptionalString TVKSessionHandler::sessionId() const {
  plat::MutexLock lock(state_mu_);
  return session_id_;
}

std::optional<TVKDate> TVKSessionHandler::lastInForeground() const {
  plat::MutexLock lock(state_mu_);
  return last_in_foreground_;
}

void TVKSessionHandler::setLastInForeground(std::optional<TVKDate> date) {
  plat::MutexLock lock(state_mu_);
  last_in_foreground_ = std::move(date);
}

void TVKSessionHandler::setConfigPullForTest(std::function<void()> pull) {
  plat::MutexLock lock(state_mu_);
  pull_ = std::move(pull);
}

void TVKSessionHandler::setActivityDataForTest(TVKActivityData* activity) {
  plat::MutexLock lock(state_mu_);
  activity_ = activity;
}
