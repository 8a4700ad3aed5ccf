// Lifecycle notifications and session reads from many threads at once: the
// flags let exactly one foreground notification through per trip, and one
// new session comes of it.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/session/TVKSessionManager.h"
#include "session_test_support.h"

namespace {

using tvk_session_test::SessionTest;

// Eight threads: odd indices send will-enter-foreground and even ones did-become-active, so both
// kinds race each other.
constexpr int kThreads = 8;

template <typename Fn>
void RunOnThreads(Fn fn) {
  std::vector<std::thread> threads;
  // fn is captured by reference; every thread is joined before RunOnThreads returns, so fn
  // outlives them all.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&fn, i] { fn(i); });
  for (auto& t : threads) t.join();
}

// On each of 20 trips, resign and background clear the flags and stamp the mark. After 60 s, eight
// concurrent foreground calls must renew exactly once, so after trip 3 the count is 4.
TEST_F(SessionTest, ConcurrentForegroundNotificationsStartOneSession) {
  handler_->startSession();
  const auto first = handler_->sessionId();
  for (int trip = 1; trip <= 20; ++trip) {
    SCOPED_TRACE(trip);
    handler_->applicationWillResignActive();
    handler_->applicationDidEnterBackground();
    clock_->Advance(60);
    RunOnThreads([&](int i) {
      if (i % 2) {
        handler_->applicationWillEnterForeground();
      } else {
        handler_->applicationDidBecomeActive();
      }
      (void)handler_->sessionId();
      (void)handler_->lastInForeground();
    });
    EXPECT_EQ(pulls_.load(), 1 + trip) << "exactly one new session per trip";
  }
  EXPECT_NE(handler_->sessionId(), first);
}

// After 61 s, eight concurrent startSession calls must produce one renewal, giving 2 pulls rather
// than 9.
TEST_F(SessionTest, ConcurrentStartSessionRenewsOnce) {
  handler_->startSession();
  clock_->Advance(61);
  RunOnThreads([&](int) { handler_->startSession(); });
  EXPECT_EQ(pulls_.load(), 2);
  EXPECT_EQ(activity_.sessionId(), handler_->sessionId());
}

// Thread 0 starts and stops observation, thread 1 sends notifications directly, and the rest read
// the id. The clock never moves, so no renewal may happen.
TEST_F(SessionTest, ManagerStartStopAndReadsRaceCleanly) {
  TVKSessionManager manager;
  manager.setSessionTrackerForTest(handler_);
  manager.startSession();
  RunOnThreads([&](int i) {
    for (int n = 0; n < 50; ++n) {
      if (i == 0) {
        manager.start();
        manager.stop();
      } else if (i == 1) {
        manager.applicationWillResignActive();
        manager.applicationDidBecomeActive();
      } else {
        EXPECT_TRUE(manager.getSessionId().has_value());
      }
    }
  });
  EXPECT_EQ(pulls_.load(), 1) << "no time passed, so no new session";
}

}  // namespace
