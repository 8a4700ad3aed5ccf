/*
 * Runs the shared application object's lifecycle transitions. Each public transition goes through
 * Transition(), which stores the new state (termination leaves it as it is) and posts the matching
 * notification with the application as sender. When the caller is already on the main queue this
 * happens at once; otherwise it is queued there as a task. The store happens inside the same task
 * as the post, so an observer that reads applicationState() in its handler sees the new value.
 */
#include "Platform/ui/application.h"

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/dispatch/notification_center.h"
#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat {

const char* const kUIApplicationWillEnterForegroundNotification = "UIApplicationWillEnterForegroundNotification";
const char* const kUIApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
const char* const kUIApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
const char* const kUIApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
const char* const kUIApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";

// A function-local static, so it is built on the first call and the language makes that first
// build thread-safe.
Application& Application::Shared() {
  static plat::NoDestructor<Application> app;
  return *app;
}

void Application::Transition(ApplicationState state, const char* notification, bool change_state) {
  // The lambda captures by value, including the raw notification pointer. The pointer must stay
  // valid until a queued task runs, and the five file-scope string constants do.
  auto post = [this, state, notification, change_state] {
    if (change_state) state_.store(state);
    NotificationCenter::Default().Post(notification, this);
  };
  auto main = MainQueue();
  // Running inline on the main queue keeps the transition synchronous there. Going through Async
  // would defer it until the main run loop runs again.
  if (main->IsCurrent()) {
    post();
  } else {
    main->Async(post);
  }
}

void Application::WillEnterForeground() {
  Transition(ApplicationState::kInactive, kUIApplicationWillEnterForegroundNotification, true);
}
void Application::DidBecomeActive() {
  Transition(ApplicationState::kActive, kUIApplicationDidBecomeActiveNotification, true);
}
void Application::WillResignActive() {
  Transition(ApplicationState::kInactive, kUIApplicationWillResignActiveNotification, true);
}
void Application::DidEnterBackground() {
  Transition(ApplicationState::kBackground, kUIApplicationDidEnterBackgroundNotification, true);
}
void Application::WillTerminate() {
  // Posts only: change_state is false, so the state stays as it was before termination.
  Transition(ApplicationState::kBackground, kUIApplicationWillTerminateNotification, false);
}

}  // namespace tarvo::plat
