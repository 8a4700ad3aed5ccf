// tarvo::Application: the host's lifecycle transitions, forwarded to the
// platform layer's application object, which posts the notifications the
// agent observes.
#include "tarvo/application.h"

#include "Platform/ui/application.h"

namespace tarvo {

void Application::WillEnterForeground() { plat::Application::Shared().WillEnterForeground(); }
void Application::DidBecomeActive() { plat::Application::Shared().DidBecomeActive(); }
void Application::WillResignActive() { plat::Application::Shared().WillResignActive(); }
void Application::DidEnterBackground() { plat::Application::Shared().DidEnterBackground(); }
void Application::WillTerminate() { plat::Application::Shared().WillTerminate(); }

ApplicationState Application::State() {
  switch (plat::Application::Shared().applicationState()) {
    case plat::ApplicationState::kActive:
      return ApplicationState::kActive;
    case plat::ApplicationState::kBackground:
      return ApplicationState::kBackground;
    case plat::ApplicationState::kInactive:
      break;
  }
  return ApplicationState::kInactive;
}

}  // namespace tarvo
