/*
 * Tests vyn_logger, which filters messages by a numeric level and hands them to an installed
 * callback, here mostly vyn_logger__defaultlogger, whose lines go to the shared platform logger
 * where LogCapture collects them. The fixture fixes the clock and puts the process in UTC so
 * timestamps and log file names are known in advance, and sets the threshold to INFO. TearDown
 * uninstalls the callback, closes any open log file and clears the folder so no state carries into
 * the next test. At level 7, lines are also written to a timestamped file in the configured
 * folder.
 */
#include "core/native/vyn_logger.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/foundation/clock.h"
#include "tests/support/temp_folder.h"
#include "tests/support/log_capture.h"
#include "utc_zone.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Captures the default logger's lines (from the one logger) at a fixed time
// in UTC; the threshold is 4 (info) and restored afterwards.
class VynLoggerTest : public ::testing::Test {
 protected:
  // 1700000000.123456 seconds appears in UTC as 2023-11-14 22:13:20.123 in file lines and as
  // 20231114_221320 in the log file name.
  VynLoggerTest() : clock_(1700000000.123456) {}
  void SetUp() override { vyn_logger__set_level(VYN_LOG_INFO); }
  void TearDown() override {
    vyn_logger__set_global(nullptr, nullptr);
    vyn_logger__close();
    vyn_logger__set_path(nullptr);
  }
  Lines lines() const { return log_.lines(); }
  UtcZone utc_;
  plat::ScopedFakeClock clock_;
  tarvo_test::LogCapture log_;
};

TEST_F(VynLoggerTest, LevelNames) {
  struct Case {
    int32_t level;
    const char* name;
  } cases[] = {{1, "FATAL"}, {2, "ERROR"}, {3, "WARN "}, {4, "INFO "}, {5, "DEBUG"},
               {6, "TRACE"}, {0, "UKNON"}, {7, "UKNON"}, {9, "UKNON"}, {-1, "UKNON"}};
  // Every name is five characters, padded with a space, and any level outside 1..6 gets the same
  // UKNON text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_STREQ(vyn_logger__describe(c.level), c.name);
  }
}

TEST_F(VynLoggerTest, NothingIsWrittenBeforeALoggerIsInstalled) {
  // With no callback installed, messages are dropped even at ERROR.
  vyn_logger__log(VYN_LOG_ERROR, "lost %d", 1);
  EXPECT_TRUE(lines().empty());
}

TEST_F(VynLoggerTest, DefaultLineFormat) {
  EXPECT_EQ(vyn_logger__level(), 4);
  vyn_logger__set_global(vyn_logger__defaultlogger, nullptr);
  vyn_logger__log(VYN_LOG_INFO, "[config_start] Starting %s %d%%", "config", 100);
  vyn_logger__log(VYN_LOG_WARN, "[Path] plain");
  // The sink line carries a seven-wide level field and the [config] tag; %% in the format comes
  // out as a single %.
  EXPECT_EQ(lines(), (Lines{"[TarvoRUM] [INFO   ] [config] [config_start] Starting config 100%",
                            "[TarvoRUM] [WARN   ] [config] [Path] plain"}));
}

// The one logger's level for the logger's levels 1..6.
const plat::LogLevel kSinkLevels[] = {plat::LogLevel::kError, plat::LogLevel::kError, plat::LogLevel::kWarn,
                                      plat::LogLevel::kInfo,  plat::LogLevel::kDebug, plat::LogLevel::kVerbose};

// The threshold is the one logger's, read and set on this logger's scale;
// FATAL and ERROR are errors, which always pass.
TEST_F(VynLoggerTest, ThresholdTable) {
  vyn_logger__set_global(vyn_logger__defaultlogger, nullptr);
  struct Case {
    int32_t threshold;
    int32_t read_back;
    plat::LogLevel one_threshold;
    size_t passing;  // levels 1..passing pass
  } cases[] = {
      {0, 2, plat::LogLevel::kError, 2},   {1, 2, plat::LogLevel::kError, 2},  {2, 2, plat::LogLevel::kError, 2},
      {3, 3, plat::LogLevel::kWarn, 3},    {4, 4, plat::LogLevel::kInfo, 4},   {5, 5, plat::LogLevel::kDebug, 5},
      {6, 6, plat::LogLevel::kVerbose, 6}, {7, 7, plat::LogLevel::kVerbose, 6},
  };
  const char* names[] = {"FATAL", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    log_.clear();
    vyn_logger__set_level(c.threshold);
    // Thresholds below 2 read back as 2, since errors always pass; 7 reads back as 7 but maps to
    // the same platform threshold as 6.
    EXPECT_EQ(vyn_logger__level(), c.read_back);
    EXPECT_EQ(plat::LogThreshold(), c.one_threshold);
    for (int32_t level = VYN_LOG_FATAL; level <= VYN_LOG_TRACE; ++level) {
      // enabled must agree with what reaches the sink: threshold 3 lets levels 1 to 3 through, so
      // 3 entries follow.
      EXPECT_EQ(vyn_logger__enabled(level), static_cast<size_t>(level) <= c.passing);
      VYN_LOG(level, "m %s", names[level - 1]);
    }
    auto entries = log_.entries();
    ASSERT_EQ(entries.size(), c.passing);
    for (size_t i = 0; i < entries.size(); ++i) {
      // Passing levels always form the prefix 1..passing, so entry i is level i + 1; FATAL and
      // ERROR both arrive with the platform error level.
      EXPECT_TRUE(entries[i].line.ends_with(std::string("] [config] m ") + names[i])) << entries[i].line;
      EXPECT_EQ(entries[i].level, kSinkLevels[i]);
    }
  }
  // Restores the fixture's threshold, since this test changed it.
  vyn_logger__set_level(VYN_LOG_INFO);
}

// Formats into a 128-byte buffer, so longer messages are cut at 127 characters, and prefixes the
// raw level.
void Recording(int32_t level, const char* format, va_list args, void* user) {
  char buf[128];
  vsnprintf(buf, sizeof buf, format, args);
  static_cast<Lines*>(user)->push_back(std::to_string(level) + ":" + buf);
}

TEST_F(VynLoggerTest, InstalledLoggerGetsLevelArgumentsAndUserPointer) {
  Lines got;
  vyn_logger__set_global(Recording, &got);
  // The callback gets the level unchanged and the user pointer given at install; the default sink
  // sees nothing.
  vyn_logger__log(5, "x=%d y=%s", 3, "z");
  EXPECT_EQ(got, Lines{"5:x=3 y=z"});
  EXPECT_TRUE(lines().empty());
}

TEST_F(VynLoggerTest, LevelSevenAlsoWritesTheLogFile) {
  tarvo_test::TempFolder tmp;
  vyn_logger__set_path(tmp.path.c_str());
  vyn_logger__set_global(vyn_logger__defaultlogger, nullptr);
  vyn_logger__log(VYN_LOG_INFO, "not in the file");
  // At INFO no file is created at all, so the folder stays empty.
  EXPECT_TRUE(fs::is_empty(tmp.path));
  vyn_logger__set_level(VYN_LOG_FILE);
  vyn_logger__log(VYN_LOG_ERROR, "first %d", 1);
  vyn_logger__log(VYN_LOG_INFO, "second");
  // Closing flushes the file before it is read back.
  vyn_logger__close();
  std::string file = tmp.File("log_20231114_221320.txt");
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  // File lines carry the date, the time to milliseconds, a different tag and the five-character
  // level names.
  EXPECT_EQ(content.str(),
            "2023-11-14 22:13:20.123 [Tarvo-RUM] [ERROR] first 1\n"
            "2023-11-14 22:13:20.123 [Tarvo-RUM] [INFO ] second\n");
  // Three lines: the one logged before level 7 plus the two that also went to the file.
  EXPECT_EQ(lines().size(), 3u) << "the console gets every line too";
  vyn_logger__set_level(VYN_LOG_INFO);
}

// Packs the arguments into a va_list because write_file takes one.
int WriteFile(uint64_t usec, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = vyn_logger__write_file(usec, format, args);
  va_end(args);
  return rc;
}

TEST_F(VynLoggerTest, WriteFileNeedsAFolderAndCutsLongLines) {
  // With no folder set the write fails with 1, and likewise when the folder does not exist.
  EXPECT_EQ(WriteFile(1700000000000000u, "no folder\n"), 1);
  tarvo_test::TempFolder tmp;
  vyn_logger__set_path((tmp.File("missing")).c_str());
  EXPECT_EQ(WriteFile(1700000000000000u, "cannot open\n"), 1);
  vyn_logger__set_path(tmp.path.c_str());
  std::string big(20000, 'x');
  EXPECT_EQ(WriteFile(1700000000000000u, "%s", big.c_str()), 0);
  vyn_logger__close();
  std::string file = tmp.File("log_20231114_221320.txt");
  // A 20000-character message ends as a 10239-byte file: the line is cut, not refused, and the
  // call still returns 0.
  EXPECT_EQ(fs::file_size(file), 10239u);
}

}  // namespace
