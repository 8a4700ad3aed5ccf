#include "core/native/vyn_logger.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/foundation/clock.h"
#include "temp_dir.h"
#include "tests/support/log_capture.h"
#include "utc_zone.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Captures the default logger's lines (from the process log sink) at a
// fixed time in UTC.
class VynLoggerTest : public ::testing::Test {
 protected:
  VynLoggerTest() : clock_(1700000000.123456) {}
  void SetUp() override { vyn_logger__level = VYN_LOG_INFO; }
  void TearDown() override {
    vyn_logger__set_global(nullptr, nullptr);
    vyn_logger__close();
    vyn_logger__set_path(nullptr);
    vyn_logger__level = VYN_LOG_INFO;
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_STREQ(vyn_logger__describe(c.level), c.name);
  }
}

TEST_F(VynLoggerTest, NothingIsWrittenBeforeALoggerIsInstalled) {
  vyn_logger__log(VYN_LOG_ERROR, "lost %d", 1);
  EXPECT_TRUE(lines().empty());
}

TEST_F(VynLoggerTest, DefaultLineFormat) {
  EXPECT_EQ(vyn_logger__level.load(), 4);
  vyn_logger__set_global(vyn_logger__defaultlogger, nullptr);
  vyn_logger__log(VYN_LOG_INFO, "[config_start] Starting %s %d%%", "config", 100);
  vyn_logger__log(VYN_LOG_WARN, "[Path] plain");
  EXPECT_EQ(lines(), (Lines{"2023-11-14 22:13:20.123 [Tarvo-RUM] [INFO ] [config_start] Starting config 100%",
                            "2023-11-14 22:13:20.123 [Tarvo-RUM] [WARN ] [Path] plain"}));
}

// The process sink's level for the logger's levels 1..6.
const plat::LogLevel kSinkLevels[] = {plat::LogLevel::kError, plat::LogLevel::kError, plat::LogLevel::kWarn,
                                      plat::LogLevel::kInfo,  plat::LogLevel::kDebug, plat::LogLevel::kVerbose};

TEST_F(VynLoggerTest, ThresholdTable) {
  vyn_logger__set_global(vyn_logger__defaultlogger, nullptr);
  struct Case {
    int32_t threshold;
    std::vector<std::string> names;  // levels that pass, 1..6
  } cases[] = {
      {0, {}},
      {1, {"FATAL"}},
      {2, {"FATAL", "ERROR"}},
      {4, {"FATAL", "ERROR", "WARN ", "INFO "}},
      {6, {"FATAL", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    log_.clear();
    vyn_logger__level = c.threshold;
    for (int32_t level = VYN_LOG_FATAL; level <= VYN_LOG_TRACE; ++level) VYN_LOG(level, "m%d", level);
    auto entries = log_.entries();
    ASSERT_EQ(entries.size(), c.names.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].line, "2023-11-14 22:13:20.123 [Tarvo-RUM] [" + c.names[i] + "] m" +
                                     std::to_string(i + 1));
      EXPECT_EQ(entries[i].level, kSinkLevels[i]);
    }
  }
}

void Recording(int32_t level, const char* format, va_list args, void* user) {
  char buf[128];
  vsnprintf(buf, sizeof buf, format, args);
  static_cast<Lines*>(user)->push_back(std::to_string(level) + ":" + buf);
}

TEST_F(VynLoggerTest, InstalledLoggerGetsLevelArgumentsAndUserPointer) {
  Lines got;
  vyn_logger__set_global(Recording, &got);
  vyn_logger__log(5, "x=%d y=%s", 3, "z");
  EXPECT_EQ(got, Lines{"5:x=3 y=z"});
  EXPECT_TRUE(lines().empty());
}

TEST_F(VynLoggerTest, LevelSevenAlsoWritesTheLogFile) {
  TempDir tmp;
  vyn_logger__set_path(tmp.path().c_str());
  vyn_logger__set_global(vyn_logger__defaultlogger, nullptr);
  vyn_logger__log(VYN_LOG_INFO, "not in the file");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  vyn_logger__level = VYN_LOG_FILE;
  vyn_logger__log(VYN_LOG_ERROR, "first %d", 1);
  vyn_logger__log(VYN_LOG_INFO, "second");
  vyn_logger__close();
  std::string file = tmp / "log_20231114_221320.txt";
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(),
            "2023-11-14 22:13:20.123 [Tarvo-RUM] [ERROR] first 1\n"
            "2023-11-14 22:13:20.123 [Tarvo-RUM] [INFO ] second\n");
  EXPECT_EQ(lines().size(), 3u) << "the console gets every line too";
}

int WriteFile(uint64_t usec, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = vyn_logger__write_file(usec, format, args);
  va_end(args);
  return rc;
}

TEST_F(VynLoggerTest, WriteFileNeedsAFolderAndCutsLongLines) {
  EXPECT_EQ(WriteFile(1700000000000000u, "no folder\n"), 1);
  TempDir tmp;
  vyn_logger__set_path((tmp / "missing").c_str());
  EXPECT_EQ(WriteFile(1700000000000000u, "cannot open\n"), 1);
  vyn_logger__set_path(tmp.path().c_str());
  std::string big(20000, 'x');
  EXPECT_EQ(WriteFile(1700000000000000u, "%s", big.c_str()), 0);
  vyn_logger__close();
  std::string file = tmp / "log_20231114_221320.txt";
  EXPECT_EQ(fs::file_size(file), 10239u);
}

}  // namespace
