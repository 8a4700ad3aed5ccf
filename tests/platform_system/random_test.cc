#include "Platform/system/random.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::plat {
namespace {

bool AllZero(const uint8_t* begin, const uint8_t* end) {
  return std::all_of(begin, end, [](uint8_t b) { return b == 0; });
}

TEST(RandomTest, FillsEveryByteOfALargeBuffer) {
  // getrandom(2) hands out at most 32 MiB - 1 per call: a larger request is
  // only filled to its end when the rest is asked for again.
  const size_t size = (size_t{1} << 25) + 64;
  std::vector<uint8_t> buffer(size, 0);
  ASSERT_TRUE(SecureRandomBytes(buffer.data(), buffer.size()));
  EXPECT_FALSE(AllZero(buffer.data(), buffer.data() + 64));
  EXPECT_FALSE(AllZero(buffer.data() + size - 64, buffer.data() + size));
}

TEST(RandomTest, SmallAndEmptyRequests) {
  EXPECT_TRUE(SecureRandomBytes(nullptr, 0));
  uint8_t a[16] = {}, b[16] = {};
  ASSERT_TRUE(SecureRandomBytes(a, sizeof a));
  ASSERT_TRUE(SecureRandomBytes(b, sizeof b));
  EXPECT_FALSE(std::equal(a, a + 16, b)) << "two draws of 128 bits differ";
}

}  // namespace
}  // namespace tarvo::plat
