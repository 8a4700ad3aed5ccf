// Records of the persistence ring as stored files hold them: the header's
// bytes and the check word of bodies of every tail length are those the
// stores of earlier versions wrote (a record whose check changed would be
// dropped as damaged by the replay, and by an earlier reader).
#include "c_producer/src/log_persistent_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Body bytes (i * 131 + 7) mod 256, the pattern the values below were
// taken with.
std::string Body(size_t length) {
  std::string body(length, '\0');
  for (size_t i = 0; i < length; ++i) body[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return body;
}

TEST(PersistentRecordTest, HeaderBytesAreLittleEndianWords) {
  const log_persistent_record_header h{LOG_PERSISTENT_MAGIC, 1700000000000000123LL, 1232,
                                       0x0123456789abcdefULL};
  char out[LOG_PERSISTENT_HEADER_SIZE];
  log_persistent_record_header_encode(&h, out);
  const std::string stored(
      "\xf5\x67\xdf\x76\x5b\x6a\x21\xf7\x7b\x00\x2a\x36\xfe\x9c\x97\x17"
      "\xd0\x04\x00\x00\x00\x00\x00\x00\xef\xcd\xab\x89\x67\x45\x23\x01",
      LOG_PERSISTENT_HEADER_SIZE);
  EXPECT_EQ(std::string(out, sizeof(out)), stored);
  log_persistent_record_header back{};
  log_persistent_record_header_decode(stored.data(), &back);
  EXPECT_EQ(back.magic, h.magic);
  EXPECT_EQ(back.uuid, h.uuid);
  EXPECT_EQ(back.length, h.length);
  EXPECT_EQ(back.check, h.check);
}

TEST(PersistentRecordTest, CheckWordsAreThoseStoredFilesHold) {
  struct Case {
    size_t length;
    uint64_t check;
  } cases[] = {
      {0, 0x588087b83f297180ULL},  {1, 0xf419f34820ae3656ULL},  {7, 0xdc49a41ab2c03cc7ULL},
      {8, 0xdff4d964d4dd9d2dULL},  {9, 0x450e3651bcec70e6ULL},  {15, 0x2b9a0e9497a5f216ULL},
      {16, 0xe0e9d566c5a605daULL}, {17, 0x3f443ee91ee37059ULL}, {1232, 0xf20689c49c9af744ULL},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.length);
    const std::string body = Body(tc.length);
    EXPECT_EQ(log_persistent_record_check(1700000000000000000LL, static_cast<int64_t>(tc.length),
                                          body.data(), body.size()),
              tc.check);
  }
}

}  // namespace
