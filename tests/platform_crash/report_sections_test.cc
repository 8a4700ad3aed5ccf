/*
 * Checks that the report layout functions produce the same report whichever sink they write into.
 * WriteEverySection drives every section writer through a ReportSink reference, with a fake frame
 * namer standing in for symbol lookup. The same call fills both the signal-safe text writer over a
 * fixed buffer and the value-building writer. The test parses the text and compares it with the
 * built value, then checks single fields. Smaller tests cover the fixed buffer running out and the
 * hexadecimal form of build ids.
 */
#include "Platform/crash/report_sections.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Platform/crash/report_layout.h"
#include "Platform/crash/signal_safe_json.h"
#include "tarvo/value.h"

namespace tarvo::plat::crash {
namespace {

namespace r = report;

// Names 0x1000..0x1fff as "libx.so" with a symbol, 0x2000.. as an image
// without symbols, and nothing else.
bool TestNamer(uintptr_t address, FrameNames* out, void*) {
  // The third argument is an opaque context, unused here. A hit in this range fills all four
  // names: image base, image path, symbol address and symbol name.
  if (address >= 0x1000 && address < 0x2000) {
    *out = FrameNames{0x1000, "/lib/libx.so", 0x1100, "x_function"};
    return true;
  }
  // Only the image fields are set, so frame 0x2010 comes out with an object name but no symbol
  // name, as checked below.
  if (address >= 0x2000 && address < 0x3000) {
    out->image_base = 0x2000;
    out->image_name = "/bin/app";
    return true;
  }
  // No image holds the address; 0x9999 takes this path.
  return false;
}

// One report with every section, written through any back-end.
void WriteEverySection(ReportSink& w) {
  SystemFacts system;
  std::strcpy(system.system_name, "Linux");
  std::strcpy(system.machine, "x86_64");
  std::strcpy(system.app_uuid, "00ff");
  system.process_id = 42;
  system.has_cpu_usage = true;
  system.cpu_usage = 12.5;
  // One frame per namer outcome: 0x1180 has a symbol, 0x2010 has an image only, and 0x9999 has
  // nothing.
  const uintptr_t frames[] = {0x1180, 0x2010, 0x9999};
  ThreadFacts thread;
  thread.index = 0;
  thread.crashed = true;
  thread.tid = 7;
  thread.name = "main";
  thread.frames = frames;
  thread.frame_count = 3;
  ThreadFacts silent;
  silent.index = 1;
  silent.tid = 8;
  // A thread without a backtrace must leave the backtrace key out entirely (checked below).
  silent.has_backtrace = false;
  ImageFacts image;
  image.name = "/lib/libx.so";
  image.address = 0x1000;
  image.size = 0x1000;
  image.uuid = "abcdef";

  // Begin and End calls pair up in nesting order. Members of an object pass a name; the top level
  // and array items pass nullptr.
  w.BeginObject(nullptr);
  WriteReportHead(w, "0000000000000001", 1700000000.5, r::kReportTypeCrash);
  WriteSystem(w, system);
  w.BeginArray(r::kBinaryImages);
  WriteImage(w, image);
  w.EndArray();
  w.BeginObject(r::kCrash);
  w.BeginArray(r::kThreads);
  WriteThread(w, thread, &TestNamer, nullptr);
  WriteThread(w, silent, &TestNamer, nullptr);
  w.EndArray();
  w.EndObject();
  // Raw inserts JSON that is already written. 18 is the literal's byte length without its
  // terminating NUL.
  w.Raw(r::kUser, "{\"session.id\":\"s\"}", 18);
  w.EndObject();
}

// The layout is written once for both back-ends: the signal-safe text
// parses back to exactly the value the value back-end built.
TEST(ReportSectionsTest, BothBackEndsWriteTheSameReport) {
  // Static keeps the 16 KiB buffer off the test's stack.
  static char memory[16384];
  SignalSafeJsonWriter text(memory, sizeof(memory));
  WriteEverySection(text);
  ASSERT_FALSE(text.failed());
  ValueReportWriter value;
  WriteEverySection(value);
  ASSERT_FALSE(value.failed());

  // Only the first bytes_written() bytes of the buffer form the document.
  const auto parsed = plat::Value::ParseJson(std::string(memory, text.bytes_written()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, value.value());

  const plat::Value& report = value.value();
  // WriteReportHead writes kReportTypeCrash as the text "standard".
  EXPECT_EQ(report[r::kReport][r::kType].AsString(), "standard");
  EXPECT_EQ(report[r::kSystem][r::kAppUuid].AsString(), "00ff");
  EXPECT_EQ(report[r::kSystem][r::kCpuUsage].AsDouble(), 12.5);
  EXPECT_FALSE(report[r::kSystem].Contains(r::kBundleId)) << "empty texts are left out";
  const plat::Value& frames = report[r::kCrash][r::kThreads].At(0)[r::kBacktrace][r::kContents];
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames.At(0)[r::kSymbolName].AsString(), "x_function");
  // 0x1100 is the symbol start the namer gave, not the frame address 0x1180.
  EXPECT_EQ(frames.At(0)[r::kSymbolAddr].AsInt(), 0x1100);
  EXPECT_EQ(frames.At(1)[r::kObjectName].AsString(), "/bin/app");
  EXPECT_FALSE(frames.At(1).Contains(r::kSymbolName));
  EXPECT_EQ(frames.At(2).size(), 1u) << "an address no image holds keeps only itself";
  EXPECT_FALSE(report[r::kCrash][r::kThreads].At(1).Contains(r::kBacktrace));
  EXPECT_EQ(report[r::kUser]["session.id"].AsString(), "s");
}

TEST(ReportSectionsTest, MemoryBackEndThatRunsOutOfRoomFails) {
  char memory[32];
  // Thirty-two bytes cannot hold this object, so a later call fails. The next check shows nothing
  // was written past the buffer.
  SignalSafeJsonWriter w(memory, sizeof(memory));
  w.BeginObject(nullptr);
  w.String("key", "a value longer than the room left");
  w.EndObject();
  EXPECT_TRUE(w.failed());
  EXPECT_LE(w.bytes_written(), sizeof(memory));
}

// The one form of an image id: every byte of the build id, lower-case
// hexadecimal, no separators; cut at a whole byte when the room ends.
TEST(ReportLayoutTest, ImageIdIsTheWholeBuildIdInLowerCase) {
  const uint8_t id[20] = {0x93, 0xAC, 0x61, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                          0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xFF};
  // Each byte becomes two digits with its leading zero kept (0x00 gives "00", 0x0A gives "0a"), so
  // 20 bytes give 40 characters.
  EXPECT_EQ(r::ImageIdText(id, sizeof(id)), "93ac61000102030405060708090a0b0c0d0e0fff");
  EXPECT_EQ(r::ImageIdText(nullptr, 0), "");
  char small[6];
  // Worked: 6 bytes of room leave 5 characters after the NUL. Two whole bytes take 4 of them, and
  // a third would need 6, so 4 is returned.
  EXPECT_EQ(r::FormatImageId(id, sizeof(id), small, sizeof(small)), 4u);
  EXPECT_STREQ(small, "93ac");
}

}  // namespace
}  // namespace tarvo::plat::crash
