/*
 * Tests the bounded JSON decoder and how the crash reporter reads stored reports. A table of cases
 * feeds DecodeJsonBounded crafted text and limits. Each result is checked three ways: the
 * truncated flag, whether an error text is set, and the kept value compared with its expected
 * JSON. A fixture points the shared CrashReporter at a fresh temporary folder, so ReportPath and
 * ReadReport work there, and removes the folder afterwards. The file tests then write report files
 * by hand, one huge and some not regular, and check what ReadReport answers.
 */
#include "Platform/crash/report_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Platform/crash/crash_reporter.h"
#include "Platform/system/file.h"

namespace tarvo::plat::crash {
namespace {

// One row of the table: the input text, the limits to decode it under, and the outcome the decoder
// must give.
struct DecodeCase {
  const char* label;
  std::string text;
  JsonLimits limits;
  const char* expected;  // the value's JSON; nullptr: no value
  // truncated is set when a limit cut something away; error is set when the text itself is not
  // valid JSON. The "cut short, parts kept" row shows that the two can differ: error without
  // truncated.
  bool truncated;
  bool error;
};

// Fills every limit by position so each table row fits on one line. All four sizes are size_t, so
// swapped arguments would still compile.
JsonLimits Limits(size_t depth, size_t elements, size_t string_bytes, size_t kept, bool drop_nulls, bool partial) {
  JsonLimits limits;
  limits.max_depth = depth;
  limits.max_elements = elements;
  limits.max_string_bytes = string_bytes;
  limits.max_kept_bytes = kept;
  limits.drop_nulls = drop_nulls;
  limits.keep_partial = partial;
  return limits;
}

TEST(ReportReaderTest, LimitsBoundWhatIsKeptAndErrorsKeepPartsOnlyWhenAsked) {
  // Generous enough that no well-formed input below reaches a limit: depth 64, 4096 elements, 1
  // MiB per string and 16 MiB kept. Nulls are kept and no partial value is returned on error.
  const JsonLimits plain = Limits(64, 4096, 1 << 20, 16 << 20, false, false);
  // Worked row: under "too many elements", max_elements 2 applies to each container. The array
  // keeps [1,2], the object keeps only a and b, and truncated is set. The "empty" row gets no
  // value even with keep_partial on.
  const DecodeCase cases[] = {
      {"whole", R"({"a":[1,2,{"b":null}],"c":"x"})", plain, R"({"a":[1,2,{"b":null}],"c":"x"})", false, false},
      {"nulls dropped", R"({"a":[1,null,2],"b":null,"c":{"d":null}})", Limits(64, 4096, 1 << 20, 16 << 20, true, false),
       R"({"a":[1,2],"c":{}})", false, false},
      {"too deep", R"({"a":{"b":{"c":1}},"z":2})", Limits(2, 4096, 1 << 20, 16 << 20, false, false),
       R"({"a":{},"z":2})", true, false},
      {"too many elements", R"({"a":[1,2,3,4],"b":1,"c":2})", Limits(64, 2, 1 << 20, 16 << 20, false, false),
       R"({"a":[1,2],"b":1})", true, false},
      // "é" is two bytes: a cut never splits it.
      {"long string", "[\"ab\xc3\xa9\"]", Limits(64, 4096, 3, 16 << 20, false, false), R"(["ab"])", true, false},
      {"kept bytes run out", R"([1,2,3,4,5,6,7,8])", Limits(64, 4096, 1 << 20, 200, false, false), R"([1,2])", true,
       false},
      {"cut short", R"({"a":[1,2],"b":{"c":)", plain, nullptr, false, true},
      {"cut short, parts kept", R"({"a":[1,2],"b":{"c":)", Limits(64, 4096, 1 << 20, 16 << 20, false, true),
       R"({"a":[1,2],"b":{}})", false, true},
      {"garbage", "not json", plain, nullptr, false, true},
      {"empty", "", Limits(64, 4096, 1 << 20, 16 << 20, false, true), nullptr, false, true},
  };
  // The label is traced so a failing expectation names its row.
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    const JsonDecoded decoded = DecodeJsonBounded(c.text, c.limits);
    EXPECT_EQ(decoded.truncated, c.truncated);
    // An error is signalled by a non-empty text. Streaming it prints the decoder's message when
    // the expectation fails.
    EXPECT_EQ(!decoded.error.empty(), c.error) << decoded.error;
    if (c.expected == nullptr) {
      EXPECT_FALSE(decoded.value.has_value());
    } else {
      ASSERT_TRUE(decoded.value.has_value());
      // Compared as parsed values, not text, so spacing in the expected JSON does not matter.
      EXPECT_EQ(*decoded.value, *plat::Value::ParseJson(c.expected));
    }
  }
}

class ReportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl names the created folder afterwards.
    char tmpl[] = "/tmp/tarvo-report-reader-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The reporter is process-wide. Its store folder and bundle name must be set before any
    // ReportPath call, and they stay set after the test.
    CrashReporter::Shared().SetStoreFolder(root_);
    CrashReporter::Shared().SetBundleName("reader");
  }
  // The result is discarded, so a failed cleanup does not fail the test.
  void TearDown() override { (void)plat::file::RemoveAll(root_); }
  std::string root_;
};

// A report far larger than anything the reporter writes (20,000 threads of
// 40 frames, about 30 MB) is read in bounded memory: what comes back holds
// at most the limits' worth, and it is still a report whose first threads
// can be turned into an event.
TEST_F(ReportFileTest, AHugeReportIsReadInBoundedMemory) {
  const std::string path = CrashReporter::Shared().ReportPath(1);
  {
    // One frame; forty of them, comma-joined, make each thread's backtrace.
    std::string frame = R"({"instruction_addr":140737488355327,"object_addr":140737488000000,"object_name":"/usr/lib/x86_64-linux-gnu/libc.so.6"})";
    std::string thread = R"({"index":1,"crashed":false,"name":"worker","backtrace":{"contents":[)";
    for (int i = 0; i < 40; ++i) thread += (i ? "," : "") + frame;
    thread += "]}}";
    std::string text = R"({"crash":{"error":{"type":"signal","signal":{"signal":11,"name":"SIGSEGV"}},"threads":[)";
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(text.c_str(), out);
    // Streamed to the file one thread at a time, so the test never holds the whole text in memory.
    for (int i = 0; i < 20000; ++i) {
      if (i) std::fputc(',', out);
      std::fputs(thread.c_str(), out);
    }
    std::fputs("]}}", out);
    std::fclose(out);
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 24 << 20 is 24 MiB. The check proves the file really is large before the read is judged.
  ASSERT_GT(st.st_size, 24 << 20);

  const std::optional<plat::Value> report = CrashReporter::Shared().ReadReport(1);
  ASSERT_TRUE(report.has_value());
  const JsonLimits limits = ReportLimits();
  // The report, written back out, fits the kept-byte limit, so most of the file was dropped rather
  // than kept.
  EXPECT_LE(report->ToJson().size(), limits.max_kept_bytes);
  const plat::Value& threads = (*report)["crash"]["threads"];
  EXPECT_GT(threads.size(), 0u);
  EXPECT_LE(threads.size(), limits.max_elements);
  // The first thread comes back whole with all 40 frames.
  EXPECT_EQ(threads.At(0)["backtrace"]["contents"].size(), 40u);
  // The written text holds no diagnosis field, so ReadReport adds one after decoding.
  EXPECT_EQ((*report)["crash"]["diagnosis"].AsString(), "Attempted to dereference a null pointer (address 0x0)");
}

// Only a regular file is read: a FIFO answers at once (no reader waits on
// it) and a link is not followed.
TEST_F(ReportFileTest, OnlyRegularFilesAreRead) {
  auto& reporter = CrashReporter::Shared();
  const std::string target = reporter.ReportPath(1);
  std::FILE* out = std::fopen(target.c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fputs(R"({"crash":{}})", out);
  std::fclose(out);
  // Report 2 is a symlink to report 1's file, report 3 is a FIFO with no writer, and report 4
  // never exists.
  ASSERT_EQ(symlink(target.c_str(), reporter.ReportPath(2).c_str()), 0);
  ASSERT_EQ(mkfifo(reporter.ReportPath(3).c_str(), 0600), 0);
  EXPECT_TRUE(reporter.ReadReport(1).has_value());
  EXPECT_FALSE(reporter.ReadReport(2).has_value());
  // Opening a FIFO for reading blocks until a writer appears. That this call returns at all is
  // part of the check.
  EXPECT_FALSE(reporter.ReadReport(3).has_value());
  // A report that does not exist gives no value.
  EXPECT_FALSE(reporter.ReadReport(4).has_value());
}

}  // namespace
}  // namespace tarvo::plat::crash
