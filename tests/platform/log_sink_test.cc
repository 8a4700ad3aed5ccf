#include "Platform/foundation/log_sink.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/foundation/clock.h"
#include "tests/support/fd_capture.h"
#include "tests/support/log_capture.h"

namespace {

using plat::LogLevel;
using tarvo_test::FdCapture;
using tarvo_test::LogCapture;
using Lines = std::vector<std::string>;

constexpr LogLevel kLevels[] = {LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo, LogLevel::kDebug,
                                LogLevel::kVerbose};

TEST(LogSinkTest, WithoutASinkLinesGoToStandardErrorOnlyInTheOneFormat) {
  plat::SetLogSink(nullptr);
  ASSERT_EQ(plat::LogThreshold(), LogLevel::kWarn) << "warnings and errors until set";
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  ASSERT_TRUE(out.ok() && err.ok());
  plat::Log(LogLevel::kWarn, "test", "first");
  plat::Logf(LogLevel::kError, "test", "%s %d%%", "second", 50);
  plat::Log(LogLevel::kInfo, "test", "below the threshold");
  plat::Log(LogLevel::kWarn, "", "");
  EXPECT_EQ(err.Finish(),
            "[TarvoRUM] [WARN   ] [test] first\n"
            "[TarvoRUM] [ERROR  ] [test] second 50%\n"
            "[TarvoRUM] [WARN   ] [] \n");
  EXPECT_EQ(out.Finish(), "");
}

// Each threshold lets its own level and the more severe ones through;
// errors always pass.
TEST(LogSinkTest, ThresholdDecidesWhichLevelsPass) {
  const LogLevel before = plat::LogThreshold();
  for (LogLevel threshold : kLevels) {
    SCOPED_TRACE(static_cast<int>(threshold));
    LogCapture log(threshold);
    for (LogLevel level : kLevels) {
      EXPECT_EQ(plat::LogEnabled(level), level <= threshold);
      plat::Logf(level, "t", "level %d", static_cast<int>(level));
    }
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), static_cast<size_t>(threshold));
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].level, kLevels[i]);
      EXPECT_TRUE(entries[i].line.ends_with("] [t] level " + std::to_string(i + 1))) << entries[i].line;
    }
  }
  EXPECT_EQ(plat::LogThreshold(), before) << "the capture restored the threshold";
}

TEST(LogSinkTest, EachLevelNamedPaddedToSevenCharacters) {
  const char* names[] = {"ERROR  ", "WARN   ", "INFO   ", "DEBUG  ", "VERBOSE"};
  for (size_t i = 0; i < std::size(kLevels); ++i) {
    EXPECT_EQ(plat::FormatLogLine(kLevels[i], "config", "m"), std::string("[TarvoRUM] [") + names[i] + "] [config] m");
  }
}

TEST(LogSinkTest, InstalledSinkGetsLevelAndLineAndEmptyRestoresStandardError) {
  FdCapture err(STDERR_FILENO);
  ASSERT_TRUE(err.ok());
  {
    LogCapture log;
    plat::Log(LogLevel::kDebug, "m", "to the sink");
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::kDebug);
    EXPECT_EQ(entries[0].line, "[TarvoRUM] [DEBUG  ] [m] to the sink");
  }  // the capture installs an empty sink when it ends
  plat::Log(LogLevel::kWarn, "m", "back on stderr");
  EXPECT_EQ(err.Finish(), "[TarvoRUM] [WARN   ] [m] back on stderr\n");
}

// The sink is called outside the slot's lock: from inside a call it may log
// again and replace itself, and what it captured stays alive until it
// returns.
TEST(LogSinkTest, SinkMayLogAndReplaceItselfDuringACall) {
  auto seen = std::make_shared<Lines>();
  plat::SetLogSink([seen](LogLevel, const std::string& line) {
    seen->push_back(line);
    if (!line.ends_with("outer")) return;
    plat::Log(LogLevel::kWarn, "m", "nested");
    plat::SetLogSink(nullptr);  // drops the only other reference to this sink
    seen->push_back("still here");
    plat::SetLogSink([](LogLevel, const std::string&) {});
  });
  plat::Log(LogLevel::kWarn, "m", "outer");
  EXPECT_EQ(*seen, (Lines{"[TarvoRUM] [WARN   ] [m] outer", "[TarvoRUM] [WARN   ] [m] nested", "still here"}));
  EXPECT_EQ(seen.use_count(), 1) << "the replaced sink was released";
  plat::SetLogSink(nullptr);
}

// A line that repeats is logged once per period of the platform clock, each
// time with the count of the lines held back and the time since the last
// one logged.
TEST(RepeatedLogTest, OneLinePerPeriodWithTheCountHeldBack) {
  plat::ScopedFakeClock clock;
  LogCapture log;
  plat::RepeatedLog repeated(60LL * 1000000000LL);
  struct Step {
    double advance_s;  // before this line
    const char* logged;  // the line's message as logged, or null when held back
  } steps[] = {
      {0, "down"},
      {10, nullptr},
      {49.9, nullptr},
      {0.1, "down (2 more like it in the last 60 s)"},
      {59, nullptr},
      {100, "down (1 more like it in the last 159 s)"},
      {61, "down"},
  };
  Lines want;
  for (const Step& s : steps) {
    clock->Advance(s.advance_s);
    repeated.Logf(LogLevel::kWarn, "producer", "%s", "down");
    if (s.logged) want.push_back(std::string("[TarvoRUM] [WARN   ] [producer] ") + s.logged);
  }
  EXPECT_EQ(log.lines(), want);
}

TEST(RepeatedLogTest, LinesBelowTheThresholdAreNeitherLoggedNorCounted) {
  plat::ScopedFakeClock clock;
  plat::RepeatedLog repeated;
  {
    LogCapture quiet(LogLevel::kWarn);
    repeated.Log(LogLevel::kInfo, "m", "retry");
    repeated.Log(LogLevel::kInfo, "m", "retry");
    EXPECT_EQ(quiet.size(), 0u);
  }
  LogCapture log;
  repeated.Log(LogLevel::kInfo, "m", "retry");
  EXPECT_EQ(log.lines(), Lines{"[TarvoRUM] [INFO   ] [m] retry"});
}

}  // namespace
