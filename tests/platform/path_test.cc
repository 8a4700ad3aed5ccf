#include "Platform/foundation/path.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <cstring>
#include <string>

namespace {

TEST(LastPathComponentTest, WhatFollowsTheLastSlash) {
  const struct {
    const char* path;
    const char* last;
  } cases[] = {
      {"/usr/lib/libc.so.6", "libc.so.6"}, {"relative/name", "name"}, {"name", "name"},
      {"/", ""},                           {"folder/", ""},            {"", ""},
      {"a//b", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(plat::LastPathComponent(std::string(c.path)), c.last);
    // The C-string form points into the path it was given.
    const char* last = plat::LastPathComponent(c.path);
    EXPECT_STREQ(last, c.last);
    EXPECT_EQ(last, c.path + std::strlen(c.path) - std::strlen(c.last));
  }
  EXPECT_EQ(plat::LastPathComponent(static_cast<const char*>(nullptr)), nullptr);
}

// The program's own file: this test executable, by the name it was started
// with.
TEST(ProcessExecutablePathTest, NamesThisProgramsFile) {
  const std::string path = plat::ProcessExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_STREQ(plat::LastPathComponent(path.c_str()), program_invocation_short_name);
}

}  // namespace
