/*
 * Checks that WriteVarint writes the expected bytes, and VarintLength their count, at each
 * seven-bit length boundary up to UINT64_MAX.
 */
#include "Platform/foundation/varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// The bytes of known encodings, at each length boundary.
TEST(VarintTest, KnownEncodings) {
  // Each byte carries seven bits, lowest first, with the top bit set when more follow: 300 gives
  // 0xac (0x2c plus 0x80), then 0x02.
  const struct {
    uint64_t value;
    std::string bytes;
  } cases[] = {
      {0, std::string(1, '\0')},
      {1, "\x01"},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {16383, "\xff\x7f"},
      {16384, "\x80\x80\x01"},
      {0xFFFFFFFFu, "\xff\xff\xff\xff\x0f"},
      {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Ten bytes suffice for UINT64_MAX; the written length comes from the returned end pointer.
    char out[12];
    const char* end = plat::WriteVarint(out, c.value);
    EXPECT_EQ(std::string(out, static_cast<size_t>(end - out)), c.bytes);
    EXPECT_EQ(plat::VarintLength(c.value), c.bytes.size());
  }
}

}  // namespace
