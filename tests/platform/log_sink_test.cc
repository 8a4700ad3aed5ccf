#include "Platform/foundation/log_sink.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fd_capture.h"
#include "tests/support/log_capture.h"

namespace {

using plat::LogLevel;
using tarvo_test::FdCapture;
using tarvo_test::LogCapture;
using Lines = std::vector<std::string>;

TEST(LogSinkTest, WithoutASinkLinesGoToStandardErrorOnly) {
  plat::SetLogSink(nullptr);
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  ASSERT_TRUE(out.ok() && err.ok());
  plat::Log(LogLevel::kWarn, "[test] first");
  plat::LogFormat(LogLevel::kError, "[test] %s %d%%", "second", 50);
  plat::Log(LogLevel::kInfo, "");
  EXPECT_EQ(err.Finish(), "[test] first\n[test] second 50%\n\n");
  EXPECT_EQ(out.Finish(), "");
}

TEST(LogSinkTest, InstalledSinkGetsLevelAndLineAndEmptyRestoresStandardError) {
  FdCapture err(STDERR_FILENO);
  ASSERT_TRUE(err.ok());
  {
    LogCapture log;
    const LogLevel levels[] = {LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo, LogLevel::kDebug,
                               LogLevel::kVerbose};
    for (LogLevel level : levels) plat::LogFormat(level, "level %d", static_cast<int>(level));
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 5u);
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].level, levels[i]);
      EXPECT_EQ(entries[i].line, "level " + std::to_string(i + 1));
    }
  }  // the capture installs an empty sink when it ends
  plat::Log(LogLevel::kInfo, "back on stderr");
  EXPECT_EQ(err.Finish(), "back on stderr\n");
}

// The sink is called outside the slot's lock: from inside a call it may log
// again and replace itself, and what it captured stays alive until it
// returns.
TEST(LogSinkTest, SinkMayLogAndReplaceItselfDuringACall) {
  auto seen = std::make_shared<Lines>();
  plat::SetLogSink([seen](LogLevel, const std::string& line) {
    seen->push_back(line);
    if (line != "outer") return;
    plat::Log(LogLevel::kInfo, "nested");
    plat::SetLogSink(nullptr);  // drops the only other reference to this sink
    seen->push_back("still here");
    plat::SetLogSink([](LogLevel, const std::string&) {});
  });
  plat::Log(LogLevel::kInfo, "outer");
  EXPECT_EQ(*seen, (Lines{"outer", "nested", "still here"}));
  EXPECT_EQ(seen.use_count(), 1) << "the replaced sink was released";
  plat::SetLogSink(nullptr);
}

}  // namespace
