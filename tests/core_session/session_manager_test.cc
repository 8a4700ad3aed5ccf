/*
 * Drives TVKSessionManager through the platform notification centre. The fixture's handler is
 * injected as the session tracker. Events posted by plat::Application reach it through the five
 * observers that start registers and stop or destruction removes. The tests check that the
 * 60-second renewal rule and the flag clearing carry through the manager. They also check that
 * start and stop can be repeated, that each notification is bracketed by manager log lines, and
 * that a manager without a tracker does nothing until initWithOptions creates one.
 */
#include "core/session/TVKSessionManager.h"

#include <gtest/gtest.h>

#include "Platform/dispatch/notification_center.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/ui/application.h"
#include "session_test_support.h"

namespace {

using tvk_session_test::LogCapture;
using tvk_session_test::SessionTest;

// Adds a manager to the shared fixture and wires it to handler_, so pulls and activity data are
// the fixture's counters.
class SessionManagerTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The application posts at once on the main thread, the test's thread.
    ASSERT_TRUE(plat::IsMainThread());
    // The manager is created after SessionTest::SetUp so that handler_ already exists when it is
    // injected.
    manager_ = std::make_unique<TVKSessionManager>();
    manager_->setSessionTrackerForTest(handler_);
  }
  void TearDown() override {
    // The manager is released first, which ends its observations, before the fixture resets the
    // clock and log level.
    manager_.reset();
    SessionTest::TearDown();
  }
  std::unique_ptr<TVKSessionManager> manager_;
};

TEST_F(SessionManagerTest, ApplicationTripsThroughTheNotificationCentre) {
  auto& app = plat::Application::Shared();
  // start registers the observers, and startSession creates the first session through the tracker.
  manager_->start();
  manager_->startSession();
  const auto first = manager_->getSessionId();
  ASSERT_TRUE(first);
  app.DidBecomeActive();  // the first did-become-active after start keeps it
  EXPECT_EQ(manager_->getSessionId(), first);

  app.WillResignActive();
  app.DidEnterBackground();
  // 59 s away keeps the session, while 60 s in the next trip renews it, matching the handler's own
  // rule.
  clock_->Advance(59);
  app.WillEnterForeground();
  app.DidBecomeActive();
  EXPECT_EQ(manager_->getSessionId(), first);
  EXPECT_EQ(pulls_.load(), 1);

  app.WillResignActive();
  app.DidEnterBackground();
  clock_->Advance(60);
  app.WillEnterForeground();
  app.DidBecomeActive();
  const auto second = manager_->getSessionId();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(activity_.sessionId(), second);
  EXPECT_EQ(activity_.previousSessionId(), first);
  EXPECT_EQ(pulls_.load(), 2);

  // Terminate reaches the handler too.
  EXPECT_TRUE(handler_->wasApplicationDidBecomeActiveCalled());
  // The posted terminate clears both handler flags.
  app.WillTerminate();
  EXPECT_FALSE(handler_->wasApplicationDidBecomeActiveCalled());
  EXPECT_FALSE(handler_->wasApplicationWillEnterForegroundCalled());
}

TEST_F(SessionManagerTest, StopEndsExactlyTheFiveObservationsAndKeepsTheSession) {
  auto& center = plat::NotificationCenter::Default();
  // Counts are taken relative to this baseline, because the default centre may hold other
  // observers.
  const size_t before = center.ObserverCountForTesting();
  manager_->start();
  EXPECT_EQ(center.ObserverCountForTesting(), before + 5);
  manager_->start();  // already observing
  EXPECT_EQ(center.ObserverCountForTesting(), before + 5);
  manager_->startSession();
  const auto first = manager_->getSessionId();

  // After stop, no notification reaches the handler: 600 s away brings no renewal, and pulls stay
  // at 1.
  manager_->stop();
  EXPECT_EQ(center.ObserverCountForTesting(), before);
  auto& app = plat::Application::Shared();
  app.WillResignActive();
  app.DidEnterBackground();
  clock_->Advance(600);
  app.WillEnterForeground();
  app.DidBecomeActive();
  EXPECT_EQ(manager_->getSessionId(), first);
  EXPECT_EQ(activity_.sessionId(), first);
  EXPECT_EQ(pulls_.load(), 1);
  manager_->stop();  // twice is harmless

  // Started again, it observes again; releasing the manager ends it.
  manager_->start();
  EXPECT_EQ(center.ObserverCountForTesting(), before + 5);
  // Destroying the manager removes its five observers just as stop does.
  manager_.reset();
  EXPECT_EQ(center.ObserverCountForTesting(), before);
}

// Each of the five notifications must log the manager's lowercase "[session]" start and end lines
// once, plus the handler's own start line.
TEST_F(SessionManagerTest, EachNotificationIsBracketedByTheManagersLines) {
  manager_->start();
  LogCapture log;
  auto& app = plat::Application::Shared();
  app.WillResignActive();
  app.DidEnterBackground();
  app.WillEnterForeground();
  app.DidBecomeActive();
  app.WillTerminate();
  for (const char* name : {"applicationWillResignActive", "applicationDidEnterBackground",
                           "applicationWillEnterForeground", "applicationDidBecomeActive", "applicationWillTerminate"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(log.CountLines(std::string("[session] <") + name + "> start"), 1u);
    EXPECT_EQ(log.CountLines(std::string("[session] <") + name + "> end"), 1u);
    EXPECT_EQ(log.CountLines(std::string("[Session] [SessionHandler] <") + name + "> start"), 1u);
  }
}

// A default-constructed manager has no tracker, so startSession and notifications change nothing
// and getSessionId stays empty.
TEST_F(SessionManagerTest, InitCreatesAHandlerAndWithoutOneNothingHappens) {
  TVKSessionManager bare;
  bare.startSession();
  bare.applicationDidBecomeActive();
  EXPECT_FALSE(bare.getSessionId().has_value());
  EXPECT_EQ(bare.sessionTracker(), nullptr);

  // initWithOptions creates a handler holding the same options pointer. That handler still needs
  // startSession before it has an id.
  bare.initWithOptions(options_, nullptr);
  ASSERT_NE(bare.sessionTracker(), nullptr);
  EXPECT_EQ(bare.sessionTracker()->options(), options_);
  EXPECT_FALSE(bare.getSessionId().has_value());
  // The new handler is redirected to the fixture's activity data and counter before its first
  // session, so the checks below see it.
  bare.sessionTracker()->setActivityDataForTest(&activity_);
  bare.sessionTracker()->setConfigPullForTest([this] { pulls_.fetch_add(1); });
  bare.startSession();
  EXPECT_TRUE(bare.getSessionId().has_value());
  EXPECT_EQ(activity_.sessionId(), bare.getSessionId());
  EXPECT_EQ(pulls_.load(), 1);

  // The shared instance is one object.
  EXPECT_EQ(&TVKSessionManager::shared(), &TVKSessionManager::shared());
}

}  // namespace
