// The application object: its state and the five lifecycle notifications.
// On Linux nothing drives an application's lifecycle, so the host (or a
// test) simulates it by calling the transition methods; each one sets the
// state and posts its notification on the main thread, through the default
// notification centre, with the application as the sender.
//
// Thread safety: every method may be called from any thread. Called on the
// main thread, a transition posts at once; elsewhere it is submitted to the
// main queue and happens when the main run loop runs it.
#pragma once

#include <atomic>

#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat {

extern const char* const kUIApplicationWillEnterForegroundNotification;
extern const char* const kUIApplicationDidEnterBackgroundNotification;
extern const char* const kUIApplicationDidBecomeActiveNotification;
extern const char* const kUIApplicationWillResignActiveNotification;
extern const char* const kUIApplicationWillTerminateNotification;

enum class ApplicationState { kActive = 0, kInactive = 1, kBackground = 2 };

class Application {
 public:
  static Application& Shared();

  ApplicationState applicationState() const { return state_.load(); }

  void WillEnterForeground();  // background -> inactive
  void DidBecomeActive();      // -> active
  void WillResignActive();     // active -> inactive
  void DidEnterBackground();   // -> background
  void WillTerminate();

  // Sets the state without posting anything.
  void SetStateForTesting(ApplicationState state) { state_.store(state); }

 private:
  Application() = default;
  friend class plat::NoDestructor<Application>;
  void Transition(ApplicationState state, const char* notification, bool change_state);

  std::atomic<ApplicationState> state_{ApplicationState::kInactive};
};

}  // namespace tarvo::plat
