#include "Platform/foundation/format.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

namespace {

// Formats twice from the same arguments: the caller's list stays usable.
std::string Twice(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string first = plat::VFormat(format, args);
  std::string second = plat::VFormat(format, args);
  va_end(args);
  EXPECT_EQ(first, second);
  return first;
}

TEST(VFormatTest, ShortAndLongTexts) {
  const std::string at_buffer(511, 'a');   // fills the stack buffer exactly
  const std::string past_buffer(512, 'b');  // needs the second pass
  const std::string long_text(10000, 'c');
  EXPECT_EQ(Twice("%s=%d", "k", 7), "k=7");
  EXPECT_EQ(Twice(""), "");
  EXPECT_EQ(Twice("%s", at_buffer.c_str()), at_buffer);
  EXPECT_EQ(Twice("%s", past_buffer.c_str()), past_buffer);
  EXPECT_EQ(Twice("[%s] %lu", long_text.c_str(), 42ul), "[" + long_text + "] 42");
}

}  // namespace
