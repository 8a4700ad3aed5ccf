// Growable strings: growth policy, copies, formatting, escaping.
#include "c_producer/src/log_sds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds the string from log_sdslen rather than the terminator, so embedded zero bytes are kept.
std::string Str(log_sds s) { return std::string(s, log_sdslen(s)); }

TEST(LogSdsTest, NewStringHasNoFreeSpaceAndATerminator) {
  log_sds s = log_sdsnewlen("abc", 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(log_sdslen(s), 3u);
  EXPECT_EQ(log_sdsavail(s), 0u);
  EXPECT_EQ(s[3], '\0');
  // A new string's allocation is its 3 content bytes, 0 free bytes and a fixed 9-byte overhead.
  EXPECT_EQ(log_sdsAllocSize(s), 3u + 0u + 9u);
  log_sdsfree(s);

  log_sds z = log_sdsnewlen(nullptr, 4);  // zero-filled
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(Str(z), std::string(4, '\0'));
  log_sdsfree(z);

  log_sds e = log_sdsnew(nullptr);
  EXPECT_EQ(log_sdslen(e), 0u);
  log_sdsfree(e);
  // A null source duplicates to null, and freeing null does nothing.
  EXPECT_EQ(log_sdsdup(nullptr), nullptr);
  log_sdsfree(nullptr);  // ignored
}

TEST(LogSdsTest, AppendDoublesBelowOneMiBAndAddsOneMiBAbove) {
  log_sds s = log_sdsnewlen("abc", 3);
  s = log_sdscatlen(s, "d", 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Str(s), "abcd");
  EXPECT_EQ(log_sdsavail(s), 4u);  // (3 + 1) * 2 = 8 bytes of room
  log_sdsfree(s);

  const size_t mib = 1024 * 1024;
  log_sds big = log_sdsnewlen(nullptr, mib);
  // Past one MiB the room grows by exactly one MiB: length mib + 2 plus mib free bytes.
  big = log_sdscatlen(big, "xy", 2);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(log_sdslen(big), mib + 2);
  EXPECT_EQ(log_sdslen(big) + log_sdsavail(big), mib + 2 + mib);
  log_sdsfree(big);
}

TEST(LogSdsTest, KeepsEmbeddedZerosAndAppendsOtherStrings) {
  log_sds s = log_sdsnewlen("a\0b", 3);
  log_sds t = log_sdsnew("cd");
  s = log_sdscatsds(s, t);
  s = log_sdscatchar(s, '\0');
  s = log_sdscat(s, "ef");
  s = log_sdscat(s, nullptr);  // left as it is
  // Traced: "a\0b" + "cd" + '\0' + "ef" gives 8 bytes, and the null append added nothing.
  EXPECT_EQ(Str(s), std::string("a\0bcd\0ef", 8));
  log_sds d = log_sdsdup(s);
  EXPECT_EQ(Str(d), Str(s));
  // Appending to a null string yields null.
  EXPECT_EQ(log_sdscat(nullptr, "x"), nullptr);
  log_sdsfree(s);
  log_sdsfree(t);
  log_sdsfree(d);
}

TEST(LogSdsTest, CopyReusesTheSpace) {
  log_sds s = log_sdsnew("0123456789");
  size_t before = log_sdsavail(s);
  s = log_sdscpylen(s, "ab", 2);
  EXPECT_EQ(Str(s), "ab");
  // A fresh string has no free space, so copying 2 bytes over 10 frees the 8 bytes it no longer
  // uses.
  EXPECT_EQ(log_sdsavail(s), before + 8);
  // This text is longer than the 2-byte length plus its free space, so the copy must grow the
  // buffer.
  s = log_sdscpy(s, "a much longer text than before");
  EXPECT_EQ(Str(s), "a much longer text than before");
  log_sdsfree(s);
}

TEST(LogSdsTest, FormatsLongResultsCompletely) {
  std::string big(5000, 'q');
  log_sds s = log_sdsnew("<");
  s = log_sdscatprintf(s, "%s|%d", big.c_str(), 42);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Str(s), "<" + big + "|42");
  // A long format takes the heap path from the start.
  std::string fmt(1200, 'f');
  fmt += "%d";
  s = log_sdscatprintf(s, fmt.c_str(), 7);
  // Traced: "<" (1) + 5000 'q' + "|42" (3) + 1200 'f' + "7" (1) = 6205 bytes.
  EXPECT_EQ(log_sdslen(s), 1 + 5000 + 3 + 1200 + 1);
  log_sdsfree(s);
}

TEST(LogSdsTest, EscapedForm) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {std::string("A\x01", 2), "\"A\\\\x01\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\t\n\r", "\"\\a\\b\\t\\n\\r\""},
      {std::string("\xff\0", 2), "\"\\\\xff\\\\x00\""},
  };
  // Each case is escaped onto an empty string. Output is double-quoted, with quote, backslash and
  // the named control characters escaped and other bytes in hex form.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    log_sds s = log_sdsempty();
    s = log_sdscatrepr(s, c.in.data(), c.in.size());
    EXPECT_EQ(Str(s), c.out);
    log_sdsfree(s);
  }
}

TEST(LogSdsTest, GrowZeroUpdateLenClearAndRemoveFreeSpace) {
  log_sds s = log_sdsnew("ab");
  // Grows the length to 6 and zero-fills the 4 new bytes.
  s = log_sdsgrowzero(s, 6);
  EXPECT_EQ(Str(s), std::string("ab\0\0\0\0", 6));
  s[1] = '\0';
  // After a zero is written at index 1, the length is recomputed up to the first zero, giving 1.
  log_sdsupdatelen(s);
  EXPECT_EQ(Str(s), "a");
  // Clearing sets the length to 0 but keeps the allocation, so free space remains until it is
  // removed.
  log_sdsclear(s);
  EXPECT_EQ(log_sdslen(s), 0u);
  EXPECT_GT(log_sdsavail(s), 0u);
  s = log_sdsRemoveFreeSpace(s);
  EXPECT_EQ(log_sdsavail(s), 0u);
  log_sdsfree(s);
}

TEST(LogSdsTest, IncrLenMovesTheEndWithinBoundsOnly) {
  // Starts with length 0 and 8 free bytes. Bytes are written straight into the free space, and
  // IncrLen then claims them.
  log_sds s = log_sdsnewEmpty(8);
  ASSERT_EQ(log_sdsavail(s), 8u);
  std::memcpy(s, "hello", 5);
  EXPECT_EQ(log_sdsIncrLen(s, 5), 0);
  EXPECT_EQ(Str(s), "hello");
  EXPECT_EQ(log_sdsavail(s), 3u);
  // Shrinking 5 by 2 leaves "hel", and the terminator is rewritten at the new end.
  EXPECT_EQ(log_sdsIncrLen(s, -2), 0);
  EXPECT_EQ(Str(s), "hel");
  EXPECT_EQ(s[3], '\0');
  // Beyond the free bytes or the length: refused, string unchanged.
  EXPECT_EQ(log_sdsIncrLen(s, 6), -1);
  EXPECT_EQ(log_sdsIncrLen(s, -4), -1);
  EXPECT_EQ(Str(s), "hel");
  EXPECT_EQ(log_sdsavail(s), 5u);
  log_sdsfree(s);
}

}  // namespace
