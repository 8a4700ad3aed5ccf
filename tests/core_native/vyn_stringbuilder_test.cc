/*
 * Tests the growable char buffer. reserve hands back a pointer at the current end with room for
 * the asked bytes, the caller writes there, and set_len then commits the new length. into_string
 * or take_string hands the finished, terminated buffer to the caller, who frees it with vyn_free.
 * Capacity starts at 128 on the first reserve and doubles until the request fits.
 */
#include "core/native/vyn_stringbuilder.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "core/native/vyn_malloc.h"

namespace {

TEST(VynStringBuilderTest, CapacityStartsAt128AndDoubles) {
  vyn_stringbuilder sb;
  vyn_stringbuilder__init(&sb);
  EXPECT_EQ(sb.buf, nullptr);
  char* w = vyn_stringbuilder__reserve(&sb, 1);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(sb.cap, 128u);
  *w = 'a';
  vyn_stringbuilder__set_len(&sb, 1);
  // Length 1 plus 200 more needs over 128 bytes, so the capacity doubles once to 256.
  w = vyn_stringbuilder__reserve(&sb, 200);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(sb.cap, 256u);
  memset(w, 'b', 200);
  vyn_stringbuilder__set_len(&sb, 201);
  EXPECT_EQ(vyn_stringbuilder__len(&sb), 201u);
  // 201 plus 1000 needs more than 256, 512 and 1024, so the capacity doubles three times to 2048.
  w = vyn_stringbuilder__reserve(&sb, 1000);
  EXPECT_EQ(sb.cap, 2048u);
  EXPECT_EQ(w, sb.buf + 201);

  char* s = vyn_stringbuilder__into_string(&sb);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), "a" + std::string(200, 'b'));
  vyn_free(s);
  // into_string hands over the buffer and leaves the builder empty, as after init.
  EXPECT_EQ(sb.buf, nullptr);
  EXPECT_EQ(sb.len, 0u);
  EXPECT_EQ(sb.cap, 0u);
}

TEST(VynStringBuilderTest, EmptyBuilderGivesEmptyStringAndFullBufferGetsItsTerminator) {
  vyn_stringbuilder sb;
  vyn_stringbuilder__init(&sb);
  char* s = vyn_stringbuilder__take_string(&sb);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  vyn_free(s);

  char* w = vyn_stringbuilder__reserve(&sb, 128);
  memset(w, 'x', 128);
  vyn_stringbuilder__set_len(&sb, 128);
  EXPECT_EQ(sb.cap, 128u);
  s = vyn_stringbuilder__into_string(&sb);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), std::string(128, 'x'));
  vyn_free(s);
}

TEST(VynStringBuilderTest, SetLenIsBoundedAndCleanupFrees) {
  vyn_stringbuilder sb;
  vyn_stringbuilder__init(&sb);
  vyn_stringbuilder__reserve(&sb, 10);
  vyn_stringbuilder__set_len(&sb, 1000);
  // set_len never goes past the capacity, so 1000 is cut to 128.
  EXPECT_EQ(vyn_stringbuilder__len(&sb), 128u);
  vyn_stringbuilder__cleanup(&sb);
  EXPECT_EQ(sb.buf, nullptr);
  EXPECT_EQ(vyn_stringbuilder__len(&sb), 0u);
  EXPECT_EQ(vyn_stringbuilder__reserve(&sb, SIZE_MAX), nullptr);
  EXPECT_EQ(sb.buf, nullptr) << "a failed reserve leaves the builder as it was";
}

}  // namespace
