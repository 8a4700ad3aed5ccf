/*
 * Tests small helpers: microsecond time from the platform clock and its text form, number-to-text
 * conversions into allocated or caller-given buffers, bounded substring copies, and a key-value
 * node that copies its inputs. Strings the helpers allocate are released with vyn_free.
 */
#include "core/native/vyn_utils.h"

#include <string.h>

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "Platform/foundation/clock.h"
#include "core/native/vyn_malloc.h"
#include "utc_zone.h"

namespace {

TEST(VynUtilsTest, MicrosecondsComeFromThePlatformClock) {
  plat::ScopedFakeClock clock(1700000000.123456);
  // Seconds with a fraction become whole microseconds. Advance(1.5) adds 1500000, and a wall time
  // below zero gives 0.
  EXPECT_EQ(vyn_utils__usec_time(), 1700000000123456u);
  clock->Advance(1.5);
  EXPECT_EQ(vyn_utils__usec_time(), 1700000001623456u);
  clock->SetWall(-5);
  EXPECT_EQ(vyn_utils__usec_time(), 0u);
}

TEST(VynUtilsTest, TimeTextTable) {
  UtcZone utc;
  struct Case {
    uint64_t usec;
    const char* format;
    const char* want;
  } cases[] = {
      {1700000000123456u, nullptr, "2023-11-14 22:13:20.123"},
      {1700000000000999u, nullptr, "2023-11-14 22:13:20.000"},
      {1700000000999999u, nullptr, "2023-11-14 22:13:20.999"},
      {0u, nullptr, "1970-01-01 00:00:00.000"},
      {1700000000123456u, "%Y%m%d_%H%M%S", "20231114_221320"},
      {1700000000123456u, "%H:%M", "22:13"},
      {1700000000123456u, "%Y-%m-%d %H:%M:%S and more", ""},  // longer than 23
  };
  // Milliseconds are cut, not rounded: 123456, 999 and 999999 microseconds give .123, .000 and
  // .999. A null format gives the default layout, and text that does not fit gives an empty
  // string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usec);
    char out[kVynTimeTextSize];
    // The X fill shows that each case writes its own terminator, the empty result included.
    memset(out, 'X', sizeof out);
    vyn_utils__usec_time_format(out, c.usec, c.format);
    EXPECT_STREQ(out, c.want);
  }
}

TEST(VynUtilsTest, NumberTexts) {
  char* s = vyn_utils__size_t_to_string(0);
  EXPECT_STREQ(s, "0");
  vyn_free(s);
  s = vyn_utils__size_t_to_string(std::numeric_limits<size_t>::max());
  EXPECT_STREQ(s, "18446744073709551615");
  vyn_free(s);
  s = vyn_utils__uint64_t_to_string(1234567890123ull);
  EXPECT_STREQ(s, "1234567890123");
  vyn_free(s);

  struct Case {
    int32_t in;
    const char* want;
  } cases[] = {{0, "0"}, {42, "42"}, {-7, "-7"}, {1234567, "1234567"}, {12345678, "1234567"},
               {std::numeric_limits<int32_t>::min(), "-214748"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char out[16];
    memset(out, 'X', sizeof out);
    vyn_utils__int32_to_string(c.in, out);
    EXPECT_STREQ(out, c.want);
    // At most 7 characters and a terminator are written: 12345678 keeps its first 7 digits, and
    // the minimum keeps its sign and 6 digits.
    EXPECT_EQ(out[8], 'X') << "at most 8 bytes written";
  }
}

TEST(VynUtilsTest, SubstringTable) {
  struct Case {
    const char* text;
    size_t start;
    size_t length;
    const char* want;  // "untouched" when the output must stay as it was
  } cases[] = {
      {"hello world", 6, 5, "world"}, {"hello", 0, 5, "hello"}, {"hello", 1, 0, ""},
      {"hello", 5, 0, ""},            {"hello", 3, 3, "untouched"}, {"hello", 6, 0, "untouched"},
      {"", 0, 1, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.start) + "+" + std::to_string(c.length));
    char out[32] = "untouched";
    // out is written only when start plus length stays within the text. A zero length at the very
    // end still gives an empty string.
    vyn_utils__substring(c.text, out, c.start, c.length);
    EXPECT_STREQ(out, c.want);
  }
}

TEST(VynUtilsTest, GetRandomIsTheConstantOne) { EXPECT_EQ(vyn_utils__getrandom(), 1); }

TEST(VynPairTest, CopiesKeyAndValue) {
  char key[] = "k1";
  char value[] = "value!";
  vyn_pair* p = vyn_pair__new(key, 2, value, 5);
  ASSERT_NE(p, nullptr);
  key[0] = 'X';
  EXPECT_STREQ(p->key, "k1");
  // Only the given lengths are copied, so the value holds 5 of its 6 bytes, and the copy ignores
  // later changes to the caller's key.
  EXPECT_STREQ(p->value, "value");
  EXPECT_EQ(p->next, nullptr);
  vyn_pair__free(p);
  EXPECT_EQ(vyn_pair__new(nullptr, 0, "v", 1), nullptr);
  EXPECT_EQ(vyn_pair__new("k", 1, nullptr, 0), nullptr);
  vyn_pair__free(nullptr);
}

}  // namespace
