/*
 * Tests that application lifecycle transitions reach registered delegates. It covers registration
 * order, including insertion at an index, single registration, skipping released delegates,
 * unregistering, and delivery of a transition posted from another thread only once the main run
 * loop runs. Each delegate appends name:event to the shared g_calls vector, which each test clears
 * first, so one list records the order across all delegates.
 */
#include "core/lifecycle/TVKAppLifeCycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/runloop/main_thread.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/ui/application.h"

namespace {

std::vector<std::string> g_calls;

class Recorder : public TVKAppLifeCycleDelegate {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  void onAppWillEnterForeground() override { g_calls.push_back(name_ + ":foreground"); }
  void onAppDidEnterBackground() override { g_calls.push_back(name_ + ":background"); }
  void onAppDidBecomeActive() override { g_calls.push_back(name_ + ":active"); }
  void onAppWillResignActive() override { g_calls.push_back(name_ + ":resign"); }
  void onAppWillTerminate() override { g_calls.push_back(name_ + ":terminate"); }

 private:
  std::string name_;
};

// Overrides only onAppDidBecomeActive. The other transitions record nothing for this delegate, as
// the expected call lists show.
class ActiveOnly : public TVKAppLifeCycleDelegate {
 public:
  void onAppDidBecomeActive() override { g_calls.push_back("active-only:active"); }
};

TEST(AppLifeCycleTest, FanOutOrderRegistrationAndWeakDelegates) {
  g_calls.clear();
  auto& lc = TVKAppLifeCycle::shared();
  auto a = std::make_shared<Recorder>("a");
  auto b = std::make_shared<Recorder>("b");
  auto partial = std::make_shared<ActiveOnly>();
  auto gone = std::make_shared<Recorder>("gone");
  lc.registerLifeCycle(a);
  lc.registerLifeCycle(a);  // once only
  lc.registerLifeCycle(gone);
  lc.registerLifeCycle(partial);
  // Index 0 places b ahead of the delegates registered earlier, so b is told first.
  lc.registerLifeCycle(b, 0);  // told first
  // Once its last shared_ptr is reset, the released delegate must not be called.
  gone.reset();                // released: skipped

  // The application posts on the main thread; here that is the test thread.
  ASSERT_TRUE(plat::IsMainThread());
  auto& app = plat::Application::Shared();
  app.DidBecomeActive();
  app.WillResignActive();
  // a appears once despite being registered twice, gone is absent, and active-only records only
  // the active call.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"b:active", "a:active", "active-only:active", "b:resign", "a:resign"}));

  g_calls.clear();
  lc.unregisterLifeCycle(b);
  app.DidEnterBackground();
  app.WillEnterForeground();
  app.WillTerminate();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"a:background", "a:foreground", "a:terminate"}));
  lc.unregisterLifeCycle(a);
  lc.unregisterLifeCycle(partial);
}

TEST(AppLifeCycleTest, TransitionsFromOtherThreadsArriveThroughTheMainRunLoop) {
  g_calls.clear();
  auto a = std::make_shared<Recorder>("a");
  TVKAppLifeCycle::shared().registerLifeCycle(a);
  // Joining the thread makes sure the transition was posted before the check that nothing was
  // delivered yet.
  std::thread([] { plat::Application::Shared().DidEnterBackground(); }).join();
  EXPECT_TRUE(g_calls.empty()) << "delivered before the main run loop ran";
  // Runs the main loop until a call is recorded, or until the limit of 10 passes and RunUntil
  // returns false.
  ASSERT_TRUE(plat::RunLoop::Main().RunUntil([] { return !g_calls.empty(); }, 10));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"a:background"}));
  EXPECT_EQ(plat::Application::Shared().applicationState(), plat::ApplicationState::kBackground);
  TVKAppLifeCycle::shared().unregisterLifeCycle(a);
}

}  // namespace
