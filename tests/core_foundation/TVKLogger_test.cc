/*
 * Tests TVKLogger's line format, its level threshold, and how that threshold maps onto the
 * process-wide platform log threshold. LogCapture collects the lines and levels that reach the
 * sink, and ScopedLoggerLevel sets the logger's level for one case. LogAll writes one line per
 * level through each of the two entry families, so the expected lines for any threshold are the
 * ten lines filtered by level.
 */
#include "core/utils/TVKLogger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_logger_level.h"
#include "tests/support/log_capture.h"

namespace {

using Lines = std::vector<std::string>;
using tarvo_test::LogCapture;
using plat::LogLevel;

// Every level through both the printf-style and the plain-string entry.
void LogAll() {
  TVKLogger::verbose("v %d", 1);
  TVKLogger::debug("d %s", "two");
  TVKLogger::info("i %.1f", 3.0);
  TVKLogger::warn("w %c", '4');
  TVKLogger::error("e %u", 5u);
  TVKLogger::logVerbose("lv");
  TVKLogger::logDebug("ld");
  TVKLogger::logInfo("li");
  TVKLogger::logWarn("lw");
  TVKLogger::logError("le");
}

// The logger's level values 8, 4, 2, 1 and 0 mean verbose, debug, info, warn and error; each step
// down drops the lowest level from both families.
TEST(TVKLoggerTest, LineFormatsAndThresholds) {
  const std::string v1 = "[TarvoRUM] [VERBOSE] [rum] v 1", d1 = "[TarvoRUM] [DEBUG  ] [rum] d two",
                    i1 = "[TarvoRUM] [INFO   ] [rum] i 3.0", w1 = "[TarvoRUM] [WARN   ] [rum] w 4",
                    e1 = "[TarvoRUM] [ERROR  ] [rum] e 5", v2 = "[TarvoRUM] [VERBOSE] [rum] lv",
                    d2 = "[TarvoRUM] [DEBUG  ] [rum] ld", i2 = "[TarvoRUM] [INFO   ] [rum] li",
                    w2 = "[TarvoRUM] [WARN   ] [rum] lw", e2 = "[TarvoRUM] [ERROR  ] [rum] le";
  struct Case {
    uint64_t level;
    Lines want;
  } cases[] = {
      {8, {v1, d1, i1, w1, e1, v2, d2, i2, w2, e2}},
      {4, {d1, i1, w1, e1, d2, i2, w2, e2}},
      {2, {i1, w1, e1, i2, w2, e2}},
      {1, {w1, e1, w2, e2}},
      {0, {e1, e2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    LogCapture log;
    ScopedLoggerLevel level(c.level);
    EXPECT_EQ(TVKLogger::level(), c.level);
    LogAll();
    EXPECT_EQ(log.lines(), c.want);
  }
}

// The threshold is the one logger's: warnings and errors until set, so a
// run where all is well logs nothing.
TEST(TVKLoggerTest, DefaultThresholdIsWarn) {
  // Before anything sets it, the level reads 1, which is warn; the capture is built with the
  // current platform threshold so it does not lower that threshold.
  EXPECT_EQ(TVKLogger::level(), 1u);
  LogCapture log(plat::LogThreshold());
  TVKLogger::warn("shown");
  TVKLogger::info("hidden");
  EXPECT_EQ(log.lines(), Lines{"[TarvoRUM] [WARN   ] [rum] shown"});
}

// Levels between the logger's own values set the next lower one; the one
// threshold follows.
TEST(TVKLoggerTest, SetLevelRoundsDownToTheLoggersLevels) {
  LogCapture log;
  struct Case {
    uint64_t set;
    uint64_t read;
    LogLevel threshold;
  } cases[] = {{15, 8, LogLevel::kVerbose}, {7, 4, LogLevel::kDebug}, {3, 2, LogLevel::kInfo},
               {1, 1, LogLevel::kWarn},     {0, 0, LogLevel::kError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    ScopedLoggerLevel level(c.set);
    EXPECT_EQ(TVKLogger::level(), c.read);
    EXPECT_EQ(plat::LogThreshold(), c.threshold);
  }
}

TEST(TVKLoggerTest, PlainStringsKeepPercentSigns) {
  LogCapture log;
  // logInfo prints its text as given; in the second call "50% %n" is only an argument to %s, so
  // its %n is never taken as a format directive.
  TVKLogger::logInfo("100% done %s %d");
  TVKLogger::info("%s", "50% %n");
  EXPECT_EQ(log.lines(), (Lines{"[TarvoRUM] [INFO   ] [rum] 100% done %s %d", "[TarvoRUM] [INFO   ] [rum] 50% %n"}));
}

TEST(TVKLoggerTest, LongMessagesAreNotCut) {
  LogCapture log;
  // Five thousand bytes plus a trailing "|" shows the whole formatted text reached the line,
  // including the final character.
  std::string big(5000, 'x');
  TVKLogger::info("%s|", big.c_str());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "[TarvoRUM] [INFO   ] [rum] " + big + "|");
}

TEST(TVKLoggerTest, SystemLogLinesAreErrors) {
  LogCapture log(LogLevel::kError);
  // TVKSystemLog writes at error level, so a capture at kError still sees it.
  TVKSystemLog("NSString to NSDictionary error. x");
  EXPECT_EQ(log.lines(), Lines{"[TarvoRUM] [ERROR  ] [rum] NSString to NSDictionary error. x"});
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].level, LogLevel::kError);
}

// Each of the logger's levels reaches the process sink with its own level.
TEST(TVKLoggerTest, SinkLevelFollowsTheLineLevel) {
  LogCapture log(LogLevel::kVerbose);
  LogAll();
  const LogLevel want[] = {LogLevel::kVerbose, LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError};
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 10u);
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].line);
    // LogAll calls the five levels twice in the same order, so entry i has level want[i % 5].
    EXPECT_EQ(entries[i].level, want[i % 5]);
  }
}

}  // namespace
