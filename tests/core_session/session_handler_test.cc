/*
 * Exercises the session handler against the fixture's fake clock, private activity data and
 * counted configuration pulls. Each test calls startSession and the lifecycle notifications in a
 * set order, then checks the published id, the previous id, the foreground mark, the two flags,
 * the pull count and the log lines. A new session comes when at least 60 seconds of uptime have
 * passed since the last mark. That check runs on the first foreground notification of a trip. A
 * flag makes a repeated notification return early until resign, background or terminate clears it.
 * Each new id takes its sampling suffix from the remote configuration in force at that moment.
 */
#include "core/session/TVKSessionHandler.h"

#include <gtest/gtest.h>

#include "core/session/TVKSessionId.h"
#include "session_test_support.h"

namespace {

using tvk_session_test::LogCapture;
using tvk_session_test::RemoteConfigFromJson;
using tvk_session_test::SessionTest;

// A handler fresh from MakeHandler has published nothing. Both optional reads, both flags and the
// activity data stay empty until startSession runs.
TEST_F(SessionTest, NewHandlerHasNoSessionAndNoMark) {
  EXPECT_FALSE(handler_->sessionId().has_value());
  EXPECT_FALSE(handler_->lastInForeground().has_value());
  EXPECT_FALSE(handler_->wasApplicationWillEnterForegroundCalled());
  EXPECT_FALSE(handler_->wasApplicationDidBecomeActiveCalled());
  EXPECT_FALSE(activity_.sessionId().has_value());
}

// A first startSession creates an id and publishes it to the activity data with no previous id. It
// stamps the mark at the current fake time and triggers exactly one configuration pull.
TEST_F(SessionTest, FirstSessionIsPublishedMarkedAndPullsOnce) {
  LogCapture log;
  handler_->startSession();
  ASSERT_TRUE(handler_->sessionId().has_value());
  EXPECT_EQ(activity_.sessionId(), handler_->sessionId());
  EXPECT_FALSE(activity_.previousSessionId().has_value());
  ASSERT_TRUE(handler_->lastInForeground().has_value());
  // The mark is compared by its uptime reading. No time has been advanced, so it equals the fake
  // clock's current uptime.
  EXPECT_EQ(handler_->lastInForeground()->uptimeNanos(), TVKClock::date().uptimeNanos());
  EXPECT_EQ(pulls_.load(), 1);
  EXPECT_EQ(log.CountLines("[Session] [SessionHandler] <startSession> start"), 1u);
  EXPECT_EQ(log.Count("[Session] [SessionHandler] <startSession> start new session"), 1u);
  // The published id is appended to the expected text, so this checks that the log names exactly
  // the id the handler now holds.
  EXPECT_EQ(log.Count("[Session] [SessionHandler] <startSession> session id: " + *handler_->sessionId()), 1u);
  // No mark before the first session, so nothing was "out of 60".
  EXPECT_EQ(log.Count("last in foreground is out of"), 0u);
}

// A full foreground trip through the handler's notifications: resign and
// background mark the time; the first foreground notification decides.
TEST_F(SessionTest, ForegroundTripKeepsOrRenewsAtSixtySeconds) {
  // Each case gives the seconds spent away and whether a new session is expected. The bound is
  // inclusive at 60: 59.999 keeps the session, 60 renews it.
  const struct {
    double away;
    bool renewed;
  } kCases[] = {{0, false}, {59, false}, {59.999, false}, {60, true}, {3600, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.away);
    // The activity data, the pull counter and the handler are reset for each case, so every case
    // starts from one pull after startSession.
    activity_.ResetForTest();
    pulls_ = 0;
    handler_ = MakeHandler();
    handler_->startSession();
    const auto first = handler_->sessionId();
    ASSERT_TRUE(first);

    LogCapture log;
    handler_->applicationWillResignActive();
    handler_->applicationDidEnterBackground();
    // Resign and background stamp the mark before the clock moves, so the gap seen at foreground
    // is exactly c.away. For example, mark at T and foreground at T+60 gives 60, which renews.
    clock_->Advance(c.away);
    handler_->applicationWillEnterForeground();
    handler_->applicationDidBecomeActive();

    // On renewal the old id becomes the activity data's previous id, and a second pull runs for
    // the new session.
    if (c.renewed) {
      ASSERT_TRUE(handler_->sessionId());
      EXPECT_NE(handler_->sessionId(), first);
      EXPECT_EQ(activity_.sessionId(), handler_->sessionId());
      EXPECT_EQ(activity_.previousSessionId(), first);
      EXPECT_EQ(pulls_.load(), 2) << "one pull at start, one for the new session";
      EXPECT_EQ(log.Count("[Session] [SessionHandler] <startSession> last in foreground is out of 60, update session"),
                1u);
    } else {
      // Otherwise nothing changes: same id, no previous id, still one pull, and no "start new
      // session" text.
      EXPECT_EQ(handler_->sessionId(), first);
      EXPECT_EQ(activity_.sessionId(), first);
      EXPECT_FALSE(activity_.previousSessionId().has_value());
      EXPECT_EQ(pulls_.load(), 1);
      EXPECT_EQ(log.Count("start new session"), 0u);
    }
  }
}

// Resign alone, with no background, also stamps the mark. The next didBecomeActive measures from
// it: 59 s keeps the session, and a later 60 s renews it.
TEST_F(SessionTest, ResignWithoutBackgroundFollowsTheSameRule) {
  handler_->startSession();
  // This call sets the did-become-active flag. Each later resign must clear that flag, or the
  // following didBecomeActive would return early without checking the time.
  handler_->applicationDidBecomeActive();
  const auto first = handler_->sessionId();
  handler_->applicationWillResignActive();
  clock_->Advance(59);
  handler_->applicationDidBecomeActive();
  EXPECT_EQ(handler_->sessionId(), first);
  handler_->applicationWillResignActive();
  clock_->Advance(60);
  handler_->applicationDidBecomeActive();
  EXPECT_NE(handler_->sessionId(), first);
  EXPECT_EQ(activity_.previousSessionId(), first);
  EXPECT_EQ(pulls_.load(), 2);
}

// Five seconds after start, the mark from startSession is only 5 s old, so both first
// notifications keep the session. Each one leaves its own flag set.
TEST_F(SessionTest, FirstForegroundNotificationsAfterStartKeepTheSession) {
  handler_->startSession();
  const auto first = handler_->sessionId();
  clock_->Advance(5);
  handler_->applicationDidBecomeActive();
  handler_->applicationWillEnterForeground();
  EXPECT_EQ(handler_->sessionId(), first);
  EXPECT_EQ(pulls_.load(), 1);
  EXPECT_TRUE(handler_->wasApplicationDidBecomeActiveCalled());
  EXPECT_TRUE(handler_->wasApplicationWillEnterForegroundCalled());
}

TEST_F(SessionTest, ARepeatedForegroundNotificationIsSuppressedUntilItsFlagIsCleared) {
  handler_->startSession();
  handler_->applicationDidBecomeActive();
  const auto first = handler_->sessionId();
  // 120 s pass with no resign, which is well past the 60 s limit.
  clock_->Advance(120);
  {
    LogCapture log;
    // The flag is still set from the earlier call, so this one returns early. It keeps the old
    // session despite 120 s, and logs its start line and return line but no end line.
    handler_->applicationDidBecomeActive();  // no resign in between
    EXPECT_EQ(handler_->sessionId(), first);
    EXPECT_EQ(pulls_.load(), 1);
    EXPECT_EQ(log.Count("[Session] [SessionHandler] <applicationDidBecomeActive> ApplicationDidBecomeActiveCalled "
                        "called, return"),
              1u);
    EXPECT_EQ(log.CountLines("[Session] [SessionHandler] <applicationDidBecomeActive> start"), 1u);
    EXPECT_EQ(log.CountLines("[Session] [SessionHandler] <applicationDidBecomeActive> end"), 0u)
        << "an early return logs no end line";
  }
  {
    LogCapture log;
    // The will-enter-foreground flag was never set, so this call is checked. The mark from
    // startSession is 120 s old, so it renews; the second call then returns early.
    handler_->applicationWillEnterForeground();  // first one: not suppressed, 120 s since start
    handler_->applicationWillEnterForeground();
    EXPECT_EQ(log.Count("<applicationWillEnterForeground> ApplicationWillEnterForeground called, return"), 1u);
    EXPECT_EQ(log.CountLines("[Session] [SessionHandler] <applicationWillEnterForeground> end"), 1u);
  }
  // The renewal came from applicationWillEnterForeground and accounts for the second pull.
  EXPECT_NE(handler_->sessionId(), first);
  EXPECT_EQ(pulls_.load(), 2);
}

// Each clearing notification clears specific flags: resign clears did-become-active, background
// clears will-enter-foreground, and terminate clears both.
TEST_F(SessionTest, BackgroundResignAndTerminateClearTheirFlags) {
  handler_->startSession();
  handler_->applicationWillEnterForeground();
  handler_->applicationDidBecomeActive();
  handler_->applicationWillResignActive();
  EXPECT_FALSE(handler_->wasApplicationDidBecomeActiveCalled());
  EXPECT_TRUE(handler_->wasApplicationWillEnterForegroundCalled());
  handler_->applicationDidBecomeActive();
  handler_->applicationDidEnterBackground();
  EXPECT_TRUE(handler_->wasApplicationDidBecomeActiveCalled());
  EXPECT_FALSE(handler_->wasApplicationWillEnterForegroundCalled());
  handler_->applicationWillEnterForeground();
  // The mark and session are read after the foreground call, so the comparisons after terminate
  // check only what terminate itself changed.
  const auto mark = handler_->lastInForeground();
  const auto session = handler_->sessionId();
  clock_->Advance(100);
  handler_->applicationWillTerminate();
  EXPECT_FALSE(handler_->wasApplicationDidBecomeActiveCalled());
  EXPECT_FALSE(handler_->wasApplicationWillEnterForegroundCalled());
  // Terminate does nothing else: no mark, no session.
  EXPECT_EQ(handler_->lastInForeground(), mark);
  EXPECT_EQ(handler_->sessionId(), session);
}

// Each case pairs an application JSON with the suffix every id must end with. A rate of 0 gives
// "-00". A rate of 100, an absent key, a string value, a missing session section or no
// configuration gives "-01".
TEST_F(SessionTest, SamplingComesFromTheRemoteConfiguration) {
  const struct {
    const char* app_json;  // nullptr: no remote configuration at all
    const char* suffix;
  } kCases[] = {
      {R"({"session": {"sampling": 0}})", "-00"},
      {R"({"session": {"sampling": 0.0}})", "-00"},
      {R"({"session": {"sampling": 100}})", "-01"},
      {R"({"session": {"sampling": 100.0}})", "-01"},
      {R"({"session": {}})", "-01"},
      {R"({"session": {"sampling": "0"}})", "-01"},  // wrong type counts as absent
      {R"({"enable": true})", "-01"},
      {nullptr, "-01"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.app_json ? c.app_json : "(no configuration)");
    options_->setRemoteConfig(c.app_json ? RemoteConfigFromJson(c.app_json) : nullptr);
    // Ten fresh handlers per case: at rates 0 and 100 the suffix must come out the same on every
    // repetition.
    for (int i = 0; i < 10; ++i) {
      handler_ = MakeHandler();
      handler_->startSession();
      ASSERT_TRUE(handler_->sessionId());
      const std::string id = *handler_->sessionId();
      EXPECT_EQ(id.substr(id.size() - 3), c.suffix) << id;
      // The id text is parsed back, and its sampled() must match the suffix, so the decision can
      // be read from the id alone.
      EXPECT_EQ(TVKSessionId::idWithSessionId(id).sampled(), std::string(c.suffix) == "-01");
    }
  }
}

// The rate is read when each session is created, not when the handler is built. Changing the
// configuration between sessions changes the next id's suffix.
TEST_F(SessionTest, ANewSessionReadsTheConfigurationOfItsTime) {
  options_->setRemoteConfig(RemoteConfigFromJson(R"({"session": {"sampling": 0}})"));
  handler_->startSession();
  // substr(37) skips the 36-character UUID and its dash, leaving the two-character suffix.
  EXPECT_EQ(handler_->sessionId()->substr(37), "00");
  options_->setRemoteConfig(RemoteConfigFromJson(R"({"session": {"sampling": 100}})"));
  // Background stamps the mark. The foreground call 60 s later renews, reading the configuration
  // set just before.
  handler_->applicationDidEnterBackground();
  clock_->Advance(60);
  handler_->applicationWillEnterForeground();
  EXPECT_EQ(handler_->sessionId()->substr(37), "01");
}

}  // namespace

namespace {

using tvk_session_test::SessionTest;

// The test moves the wall reading with SetWall and uptime with Advance. A day's forward wall jump
// with 10 s of uptime keeps the session. A backward wall jump with 60 s of uptime renews it.
TEST_F(SessionTest, AwayTimeIsMeasuredOnTheMonotonicClock) {
  handler_->startSession();
  const auto first = handler_->sessionId();
  handler_->applicationDidEnterBackground();
  // The device's wall clock jumps a day ahead, then back; only 10 s pass.
  clock_->SetWall(1700000000.0 + 86400);
  clock_->Advance(10);
  handler_->applicationWillEnterForeground();
  EXPECT_EQ(handler_->sessionId(), first);
  handler_->applicationDidEnterBackground();
  clock_->SetWall(1600000000.0);
  clock_->Advance(60);
  handler_->applicationWillEnterForeground();
  EXPECT_NE(handler_->sessionId(), first);
}

// Built without setActivityDataForTest, the handler publishes to TVKActivityData::shared(). The
// shared object is reset before and after so other tests see it empty.
TEST_F(SessionTest, ByDefaultTheSharedActivityDataGetsTheSession) {
  TVKActivityData::shared().ResetForTest();
  TVKSessionHandler handler(options_, nullptr);
  // Only the pull is replaced, so it can still be counted.
  handler.setConfigPullForTest([this] { pulls_.fetch_add(1); });
  handler.startSession();
  EXPECT_EQ(TVKActivityData::shared().sessionId(), handler.sessionId());
  EXPECT_EQ(pulls_.load(), 1);
  // The default pull asks the configuration manager, which is not running
  // here and ignores it.
  handler.setConfigPullForTest(nullptr);
  handler.applicationDidEnterBackground();
  clock_->Advance(60);
  handler.applicationWillEnterForeground();
  EXPECT_EQ(pulls_.load(), 1);
  EXPECT_EQ(TVKActivityData::shared().sessionId(), handler.sessionId());
  TVKActivityData::shared().ResetForTest();
}

}  // namespace
