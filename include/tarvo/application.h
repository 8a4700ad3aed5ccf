// The application's lifecycle as the host reports it. Nothing on Linux
// tells a process that it went to the background or came back, so the host
// says so at its own moments (a window hidden or shown, a service paused or
// resumed). The agent reads these transitions: a session ends when the host
// stays away from the foreground for 60 seconds or more, so the next trip to
// the foreground starts a new one.
//
// The state starts inactive; a host that is in use reports DidBecomeActive()
// once it has started the agent.
//
//   foreground -> background: WillResignActive(), DidEnterBackground()
//   background -> foreground: WillEnterForeground(), DidBecomeActive()
//   the end:                  WillTerminate()
//
// Thread safety: every method may be called from any thread. On the main
// thread (tarvo/main_run_loop.h) a transition takes effect and is delivered
// before the call returns; on any other thread it is queued for the main
// thread and happens when the main run loop runs it.
#pragma once

#include "tarvo/export.h"

namespace tarvo {

enum class ApplicationState { kActive = 0, kInactive = 1, kBackground = 2 };

class TARVO_EXPORT Application {
 public:
  static void WillEnterForeground();  // background -> inactive
  static void DidBecomeActive();      // -> active
  static void WillResignActive();     // active -> inactive
  static void DidEnterBackground();   // -> background
  static void WillTerminate();
  static ApplicationState State();
};

}  // namespace tarvo
