/*
 * Tests that the vyn_sds calls forward to the log_sds string library: a string made with one set
 * of calls is read, grown and freed with the other, and each alias is driven once. The strings
 * carry their length, so contents that hold a zero byte are compared through std::string with that
 * length.
 */
#include "core/native/vyn_sds.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// vyn_sds is log_sds under other names: strings pass freely between them.
TEST(VynSdsTest, IsTheUploadClientsStringType) {
  vyn_sds s = vyn_sds__newlen("abc", 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(vyn_sds__len(s), 3u);
  EXPECT_EQ(vyn_sds__avail(s), 0u);
  EXPECT_EQ(log_sdslen(s), 3u);
  s = vyn_sds__catchar(s, 'd');
  EXPECT_EQ(vyn_sds__len(s), 4u);
  // Appending to a string with no free room grows it to twice the new length, so 4 bytes are used
  // and 4 are spare.
  EXPECT_EQ(vyn_sds__avail(s), 4u);
  EXPECT_EQ(vyn_sds___alloc_size(s), 4u + 4u + 9u);
  s = log_sdscat(s, "e");
  s = vyn_sds__catprintf(s, "-%d-%s", 42, "x");
  EXPECT_EQ(std::string(s, vyn_sds__len(s)), "abcde-42-x");
  log_sdsfree(s);  // made by vyn_sds, freed by log_sds
}

TEST(VynSdsTest, EveryAliasForwards) {
  vyn_sds s = vyn_sds__new("hello");
  vyn_sds d = vyn_sds__dup(s);
  EXPECT_STREQ(d, "hello");
  d = vyn_sds__cpy(d, "hi");
  EXPECT_EQ(vyn_sds__len(d), 2u);
  d = vyn_sds__cpylen(d, "xyz", 2);
  EXPECT_EQ(std::string(d), "xy");
  d = vyn_sds__catsds(d, s);
  d = vyn_sds__catlen(d, "\0!", 2);
  EXPECT_EQ(std::string(d, vyn_sds__len(d)), std::string("xyhello\0!", 9));
  vyn_sds__clear(d);
  EXPECT_EQ(vyn_sds__len(d), 0u);
  d = vyn_sds__MakeRoomFor(d, 100);
  EXPECT_GE(vyn_sds__avail(d), 100u);
  d[0] = 'q';
  d[1] = '\0';
  // The byte written straight into the spare room counts only once IncrLen adds it to the length.
  EXPECT_EQ(vyn_sds__IncrLen(d, 1), 0);
  EXPECT_EQ(std::string(d), "q");
  d = vyn_sds__RemoveFreeSpace(d);
  EXPECT_EQ(vyn_sds__avail(d), 0u);
  d = vyn_sds__growzero(d, 3);
  EXPECT_EQ(vyn_sds__len(d), 3u);
  EXPECT_EQ(d[2], '\0');
  // updatelen resets the length to strlen, so the zero padding from growzero takes it from 3 back
  // to 1.
  vyn_sds__updatelen(d);
  EXPECT_EQ(vyn_sds__len(d), 1u);

  vyn_sds r = vyn_sds__empty();
  r = vyn_sds__catrepr(r, "\x41\x01", 2);
  EXPECT_EQ(std::string(r), "\"A\\\\x01\"");  // quote, A, two backslashes, x01, quote
  vyn_sds e = vyn_sds__newEmpty(16);
  EXPECT_EQ(vyn_sds__len(e), 0u);
  EXPECT_GE(vyn_sds__avail(e), 16u);
  vyn_sds__free(e);
  vyn_sds__free(r);
  vyn_sds__free(d);
  vyn_sds__free(s);
}

}  // namespace
