/*
 * Implements the shared session manager: one TVKSessionHandler behind mu_, one observer per
 * lifecycle notification registered by start() and removed by stop(), and Forward() to pass each
 * notification on. Every call copies the handler pointer under mu_ and calls it after the lock is
 * released. A handler replaced meanwhile by initWithOptions() therefore stays alive for that call.
 */
#include "core/session/TVKSessionManager.h"

#include "Platform/dispatch/notification_center.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/ui/application.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKTypes.h"

TVKSessionManager& TVKSessionManager::shared() {
  // NoDestructor means the shared instance is never destroyed, so its destructor's stop() never
  // runs.
  static plat::NoDestructor<TVKSessionManager> instance;
  return *instance;
}

TVKSessionManager::~TVKSessionManager() { stop(); }

void TVKSessionManager::initWithOptions(std::shared_ptr<TVKOptions> options, std::shared_ptr<TVKTelemetry> otel) {
  // Built before mu_ is taken, so the handler's construction happens outside the lock.
  auto tracker = std::make_shared<TVKSessionHandler>(std::move(options), std::move(otel));
  plat::MutexLock lock(mu_);
  session_tracker_ = std::move(tracker);
}

void TVKSessionManager::start() {
  using Handler = void (TVKSessionManager::*)();
  // Pairs each notification name with its forwarding member; the names are held as pointers to the
  // platform constants and read only when start() runs.
  static const struct {
    const char* const* name;
    Handler handler;
  } kObservations[] = {
      {&plat::kUIApplicationWillEnterForegroundNotification, &TVKSessionManager::applicationWillEnterForeground},
      {&plat::kUIApplicationDidBecomeActiveNotification, &TVKSessionManager::applicationDidBecomeActive},
      {&plat::kUIApplicationWillResignActiveNotification, &TVKSessionManager::applicationWillResignActive},
      {&plat::kUIApplicationDidEnterBackgroundNotification, &TVKSessionManager::applicationDidEnterBackground},
      {&plat::kUIApplicationWillTerminateNotification, &TVKSessionManager::applicationWillTerminate},
  };
  plat::MutexLock lock(mu_);
  // A non-empty list means start() already ran; stop() empties it, so start() can register again
  // afterwards.
  if (!observers_.empty()) return;  // already observing
  auto& center = plat::NotificationCenter::Default();
  for (const auto& o : kObservations) {
    Handler handler = o.handler;
    // The closure captures this as a raw pointer, so the observations must be removed before the
    // manager is destroyed, which the destructor's stop() does.
    observers_.push_back(center.AddObserver(std::string(*o.name), nullptr, nullptr,
                                            [this, handler](const plat::Notification&) { (this->*handler)(); }));
  }
}

void TVKSessionManager::stop() {
  std::vector<std::shared_ptr<plat::NotificationObserver>> observers;
  {
    plat::MutexLock lock(mu_);
    // Swapped out under the lock and removed after it is released; a start() in between sees an
    // empty list and registers anew.
    observers.swap(observers_);
  }
  auto& center = plat::NotificationCenter::Default();
  for (const auto& o : observers) center.RemoveObserver(o);
}

void TVKSessionManager::startSession() {
  if (auto tracker = sessionTracker()) tracker->startSession();
}

TVKOptionalString TVKSessionManager::getSessionId() {
  auto tracker = sessionTracker();
  return tracker ? tracker->sessionId() : std::nullopt;
}

template <typename Method>
void TVKSessionManager::Forward(const char* name, Method method) {
  TVKLogger::verbose("[session] <%s> start", name);
  // The copied pointer keeps the handler alive for the call even if it is replaced concurrently;
  // without a handler only the two log lines are written.
  if (auto tracker = sessionTracker()) ((*tracker).*method)();
  TVKLogger::verbose("[session] <%s> end", name);
}

void TVKSessionManager::applicationWillEnterForeground() {
  Forward("applicationWillEnterForeground", &TVKSessionHandler::applicationWillEnterForeground);
}

void TVKSessionManager::applicationDidBecomeActive() {
  Forward("applicationDidBecomeActive", &TVKSessionHandler::applicationDidBecomeActive);
}

void TVKSessionManager::applicationWillResignActive() {
  Forward("applicationWillResignActive", &TVKSessionHandler::applicationWillResignActive);
}

void TVKSessionManager::applicationDidEnterBackground() {
  Forward("applicationDidEnterBackground", &TVKSessionHandler::applicationDidEnterBackground);
}

void TVKSessionManager::applicationWillTerminate() {
  Forward("applicationWillTerminate", &TVKSessionHandler::applicationWillTerminate);
}

std::shared_ptr<TVKSessionHandler> TVKSessionManager::sessionTracker() const {
  plat::MutexLock lock(mu_);
  return session_tracker_;
}

void TVKSessionManager::setSessionTrackerForTest(std::shared_ptr<TVKSessionHandler> tracker) {
  plat::MutexLock lock(mu_);
  session_tracker_ = std::move(tracker);
}
