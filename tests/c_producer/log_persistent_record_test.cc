// Records of the persistence ring as stored files hold them: the header's
// bytes and the check words of bodies of every tail length are those the
// stores wrote (a record whose check changed would be dropped as damaged by
// the replay), also where the check is worked out in the pass that copies
// the body; a record passes with the check its magic names.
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

// Both kinds of check word: one chain (records of earlier versions) and
// four lanes (records written now). Stored rings hold these values; a
// check that changed would make a later version drop them as damaged.
TEST(PersistentRecordTest, CheckWordsAreThoseStoredFilesHold) {
  struct Case {
    size_t length;
    uint64_t check;
    uint64_t lanes;
  } cases[] = {
      {0, 0x588087b83f297180ULL, 0x7c96d95b7fa001f5ULL},
      {1, 0xf419f34820ae3656ULL, 0x82dbf2f0577ad1fcULL},
      {7, 0xdc49a41ab2c03cc7ULL, 0x5c30ac114081bc3eULL},
      {8, 0xdff4d964d4dd9d2dULL, 0x1d23c7feb307f386ULL},
      {9, 0x450e3651bcec70e6ULL, 0x3b6c4cc2891d52b4ULL},
      {15, 0x2b9a0e9497a5f216ULL, 0xcbb8481e9ca82f9eULL},
      {16, 0xe0e9d566c5a605daULL, 0x14f31fbf91fada7cULL},
      {17, 0x3f443ee91ee37059ULL, 0x725c307ae174f353ULL},
      {40, 0x49f993291b815748ULL, 0x3666c3c0fd06998dULL},
      {71, 0xc7b344582966cbcaULL, 0x81f028929adb922eULL},
      {1232, 0xf20689c49c9af744ULL, 0x7dfef4eada8eb883ULL},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.length);
    const std::string body = Body(tc.length);
    const auto length = static_cast<int64_t>(tc.length);
    EXPECT_EQ(log_persistent_record_check(1700000000000000000LL, length, body.data(), body.size()), tc.check);
    EXPECT_EQ(log_persistent_record_check_lanes(1700000000000000000LL, length, body.data(), body.size()),
              tc.lanes);
    // In two parts (the body's before the uuid is known): the same word.
    EXPECT_EQ(log_persistent_record_check_lanes_of(log_persistent_record_body_lanes(body.data(), body.size()),
                                                   1700000000000000000LL, length),
              tc.lanes);
    // And where the body's part comes from the pass that stores the body.
    std::string stored(tc.length, '\0');
    EXPECT_EQ(log_persistent_record_check_lanes_of(
                  log_persistent_record_copy_body_lanes(stored.data(), body.data(), body.size()),
                  1700000000000000000LL, length),
              tc.lanes);
  }
}

// The pass that copies a body while it works out its part of the check (the
// store's write into ready pages, with or without the copy into the
// producer's group) answers what the check alone does and leaves exact
// copies, for bodies that end anywhere in a lane step or a round of two:
// the bytes before and after each copy's place stay untouched.
TEST(PersistentRecordTest, CopyingPassChecksAsTheCheckAlone) {
  constexpr size_t kGuard = 16;
  for (int copies : {1, 2}) {
    for (size_t length : {0, 1, 7, 8, 9, 24, 31, 32, 33, 39, 40, 63, 64, 65, 71, 95, 96, 97, 101, 1232, 1479}) {
      SCOPED_TRACE(testing::Message() << copies << " copies of " << length << " bytes");
      const std::string body = Body(length);
      std::string out(kGuard + length + kGuard, '\x5a');
      std::string also(kGuard + length + kGuard, '\xa5');
      const uint64_t lanes =
          copies == 1 ? log_persistent_record_copy_body_lanes(out.data() + kGuard, body.data(), body.size())
                      : log_persistent_record_copy_body_lanes_twice(out.data() + kGuard, also.data() + kGuard,
                                                                    body.data(), body.size());
      EXPECT_EQ(lanes, log_persistent_record_body_lanes(body.data(), body.size()));
      EXPECT_EQ(out, std::string(kGuard, '\x5a') + body + std::string(kGuard, '\x5a'));
      EXPECT_EQ(also, copies == 1 ? std::string(kGuard + length + kGuard, '\xa5')
                                  : std::string(kGuard, '\xa5') + body + std::string(kGuard, '\xa5'));
    }
  }
}

// Each lane, the words after the last whole lane step, the tail bytes, the
// uuid and the length all count: a record that differs in any one byte of
// them gets another check, for bodies that end anywhere in a lane step.
TEST(PersistentRecordTest, AnyChangedByteChangesTheLanesCheck) {
  for (size_t length : {1, 7, 8, 31, 32, 33, 40, 63, 64, 71, 101, 1232}) {
    SCOPED_TRACE(length);
    std::string body = Body(length);
    const auto size = static_cast<int64_t>(length);
    const uint64_t check = log_persistent_record_check_lanes(7, size, body.data(), body.size());
    for (size_t at = 0; at < length; ++at) {
      body[at] ^= 0x40;
      EXPECT_NE(log_persistent_record_check_lanes(7, size, body.data(), body.size()), check) << "byte " << at;
      body[at] ^= 0x40;
    }
    EXPECT_NE(log_persistent_record_check_lanes(8, size, body.data(), body.size()), check);
    EXPECT_NE(log_persistent_record_check_lanes(7, size + 1, body.data(), body.size()), check);
  }
}

// The magic says which check a record carries; a record passes only with
// the check of its own kind, whole, and of the length its header gives.
TEST(PersistentRecordTest, IntactRecordsCarryTheCheckTheirMagicNames) {
  const std::string body = Body(100);
  const int64_t uuid = 1700000000000000042LL;
  const uint64_t chain = log_persistent_record_check(uuid, 100, body.data(), body.size());
  const uint64_t lanes = log_persistent_record_check_lanes(uuid, 100, body.data(), body.size());
  std::string damaged = body;
  damaged[60] ^= 0x01;
  struct Case {
    const char *name;
    uint64_t magic;
    uint64_t check;
    int64_t length;
    const std::string &bytes;
    bool intact;
  } cases[] = {
      {"written now", LOG_PERSISTENT_MAGIC_LANES, lanes, 100, body, true},
      {"written by an earlier version", LOG_PERSISTENT_MAGIC, chain, 100, body, true},
      {"lanes magic, chain check", LOG_PERSISTENT_MAGIC_LANES, chain, 100, body, false},
      {"chain magic, lanes check", LOG_PERSISTENT_MAGIC, lanes, 100, body, false},
      {"body damaged", LOG_PERSISTENT_MAGIC_LANES, lanes, 100, damaged, false},
      {"earlier body damaged", LOG_PERSISTENT_MAGIC, chain, 100, damaged, false},
      {"length other than the body", LOG_PERSISTENT_MAGIC_LANES, lanes, 99, body, false},
      {"another magic", LOG_PERSISTENT_MAGIC_LANES ^ (1ULL << 60), lanes, 100, body, false},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    const log_persistent_record_header h{tc.magic, uuid, tc.length, tc.check};
    EXPECT_EQ(log_persistent_record_intact(&h, tc.bytes.data(), tc.bytes.size()), tc.intact);
  }
}

}  // namespace
