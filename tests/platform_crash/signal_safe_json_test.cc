/*
 * Exercises the signal-safe JSON writer over a file descriptor. Written runs a writer on a pipe's
 * write end, flushes it, closes that end, and drains the read end into a string. Each test
 * therefore sees exactly the bytes produced. Tests parse the text back and compare values, check
 * the number formatting helpers, and check that write failures and over-deep nesting surface
 * through Flush and failed.
 */
#include "Platform/crash/signal_safe_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tarvo/value.h"

namespace tarvo::plat::crash {
namespace {

// Runs `write` against a pipe and answers what came out.
template <class Fn>
std::string Written(Fn write, bool* ok = nullptr) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // The flush result is captured before the writer is destroyed at the closing brace.
  bool flushed;
  {
    SignalSafeJsonWriter w(fds[1]);
    write(w);
    flushed = w.Flush();
  }
  // Closing the write end lets read reach end of file; without this the loop below would block.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (ok) *ok = flushed;
  return out;
}

TEST(SignalSafeJsonTest, WritesDocumentThatParsesBackToTheSameValues) {
  const std::string long_text(10000, 'x');  // more than the writer's buffer
  const std::string text = Written([&](SignalSafeJsonWriter& w) {
    w.BeginObject(nullptr);
    w.String("quote", "a\"b\\c\n\t\x01");
    w.Int("neg", INT64_MIN);
    // 140737488355327 fits in int64, which is why AsInt can read it back below.
    w.Uint("big", UINT64_C(140737488355327));
    w.Bool("t", true);
    w.Double("time", 1700000000.25);
    w.BeginArray("list");
    w.Int(nullptr, 1);
    // A null string is written as JSON null (checked by is_null below).
    w.String(nullptr, nullptr);
    w.EndArray();
    w.String("long", long_text.c_str());
    w.Raw("raw", "{\"k\":[1,2]}", 11);
    w.EndObject();
  });
  auto v = plat::Value::ParseJson(text);
  ASSERT_TRUE(v) << text.substr(0, 200);
  EXPECT_EQ((*v)["quote"].AsString(), "a\"b\\c\n\t\x01");
  EXPECT_EQ((*v)["neg"].AsInt(), INT64_MIN);
  EXPECT_EQ((*v)["big"].AsInt(), INT64_C(140737488355327));
  EXPECT_TRUE((*v)["t"].AsBool());
  EXPECT_DOUBLE_EQ((*v)["time"].AsDouble(), 1700000000.25);
  EXPECT_EQ((*v)["list"].size(), 2u);
  EXPECT_TRUE((*v)["list"].At(1).is_null());
  EXPECT_EQ((*v)["long"].AsString(), long_text);
  EXPECT_EQ((*v)["raw"]["k"].size(), 2u);
}

TEST(SignalSafeJsonTest, NumberFormatting) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{3, "3"}, {1700000000.25, "1700000000.25"}, {0.000001, "0.000001"}, {-2.5, "-2.5"}, {0, "0"}};
  for (const auto& c : cases) {
    char out[48];
    // Fractions lose their trailing zeros: 3 prints "3" and 1700000000.25 prints "1700000000.25".
    FormatSeconds(c.seconds, out);
    EXPECT_STREQ(out, c.text);
  }
  char hex[20];
  // FormatHex16 pads to 16 digits with no prefix; FormatHex writes "0x" and no padding. Twenty
  // bytes hold 16 digits plus the NUL.
  FormatHex16(0xabc, hex);
  EXPECT_STREQ(hex, "0000000000000abc");
  FormatHex(0xabc, hex);
  EXPECT_STREQ(hex, "0xabc");
}

TEST(SignalSafeJsonTest, FailedWriteIsReportedNotHidden) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // writes now fail with EPIPE (SIGPIPE ignored below)
  // SIGPIPE's default action would end the test process on the first write to a pipe without a
  // reader.
  signal(SIGPIPE, SIG_IGN);
  SignalSafeJsonWriter w(fds[1]);
  w.BeginObject(nullptr);
  w.String("k", "v");
  w.EndObject();
  // Output may still sit in the writer's buffer, so the failure shows up at Flush at the latest.
  EXPECT_FALSE(w.Flush());
  EXPECT_TRUE(w.failed());
  close(fds[1]);
}

TEST(SignalSafeJsonTest, NestingBeyondTheLimitFails) {
  bool ok = true;
  Written(
      [](SignalSafeJsonWriter& w) {
        // The loop opens kMaxDepth + 1 arrays, one more than allowed, so the flush result in ok
        // comes back false.
        for (int i = 0; i <= SignalSafeJsonWriter::kMaxDepth; ++i) w.BeginArray(nullptr);
      },
      &ok);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace tarvo::plat::crash
