// Wire encoding of logs and log groups, time readers and fixers, limits.
#include "c_producer/src/log_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "producer_test_support.h"

namespace {

using producer_test::DecodedGroup;
using producer_test::DecodeGroup;

using producer_test::Builder;
// Deleter for `Buf`, so each lz4 or plain buffer taken from the serializers is released through
// free_lz4_log_buf when the test scope ends, including on an early ASSERT return.
struct BufDeleter {
  void operator()(lz4_log_buf *b) const { free_lz4_log_buf(b); }
};
using Buf = std::unique_ptr<lz4_log_buf, BufDeleter>;

// Returns only the encoded logs the group holds so far, up to now_buffer_len, without topic,
// source or tags. Tests compare these bytes between groups built in different ways.
std::string LogsBytes(log_group_builder *b) {
  return std::string(b->grp->logs.buffer, b->grp->logs.now_buffer_len);
}

// Renders bytes as uppercase hex pairs separated by single spaces, so "\x0A\xD7" becomes "0A D7".
// A mismatch in a gtest failure then shows the exact differing byte.
std::string Hex(const std::string &s) {
  static const char *d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Adds one log through the full 32-bit-length encoder. `kv` is taken by value, so the char
// pointers into its strings stay valid for the whole call. Each length is narrowed to uint32_t to
// match that encoder's parameters.
int AddPairs(log_group_builder *b, uint32_t t, std::vector<std::pair<std::string, std::string>> kv) {
  std::vector<char *> keys, values;
  std::vector<uint32_t> kl, vl;
  for (auto &p : kv) {
    keys.push_back(p.first.data());
    values.push_back(p.second.data());
    kl.push_back(static_cast<uint32_t>(p.first.size()));
    vl.push_back(static_cast<uint32_t>(p.second.size()));
  }
  // The key and value arrays are parallel, and index i of each describes pair i.
  return add_log_full_int32(b, t, static_cast<int32_t>(kv.size()), keys.data(), kl.data(),
                            values.data(), vl.data());
}

// Serializes the whole group, with logs followed by the group fields, into a malloc'd buffer. A
// null result becomes an empty string, so a failed serialization compares unequal to real bytes.
std::string Finished(log_group_builder *b) {
  const char *out = nullptr;
  size_t n = serialize_to_proto_buf_with_malloc(b, &out);
  return out ? std::string(out, n) : std::string();
}

// The 16 bytes are the 0A tag and a 0E length (14), then a six-byte time field, then the content
// tag 12 with length 06 and six bytes of key and value. So loggroup_size is 2 + 14.
TEST(LogBuilderTest, GoldenBytesOfOneLog) {
  Builder b(log_group_create());
  ASSERT_EQ(AddPairs(b.get(), 1263563524, {{"k", "v"}}), LOG_PRODUCER_OK);
  EXPECT_EQ(Hex(LogsBytes(b.get())), "0A 0E 08 84 E6 C1 DA 04 12 06 0A 01 6B 12 01 76");
  EXPECT_EQ(b->loggroup_size, 16u);
  EXPECT_EQ(b->grp->n_logs, 1u);
}

// A time below 1263563523, here 0, is written as 1263563523. Every other time is written as given,
// and always in exactly five varint bytes.
TEST(LogBuilderTest, TimesAreAlwaysFiveBytesAndNeverBelowTheFloor) {
  struct Case {
    uint32_t in;
    uint32_t written;
  } cases[] = {{0, 1263563523}, {1263563523, 1263563523}, {1263563524, 1263563524},
               {4000000000u, 4000000000u}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    Builder b(log_group_create());
    ASSERT_EQ(AddPairs(b.get(), c.in, {}), LOG_PRODUCER_OK);
    std::string bytes = LogsBytes(b.get());
    // With no pairs, the log body holds only the time field: its 08 tag plus five bytes gives
    // length 06. Adding the two outer bytes makes 8.
    ASSERT_EQ(bytes.size(), 8u);  // 0A 06 08 + five time bytes
    EXPECT_EQ(Hex(bytes.substr(0, 3)), "0A 06 08");
    DecodedGroup g;
    ASSERT_TRUE(DecodeGroup(bytes, &g));
    EXPECT_EQ(g.logs[0].time, c.written);
    EXPECT_EQ(g.logs[0].time_bytes, 5);
    // get_log_time has to read back the written value, not the input. For the input 0 it reads the
    // floor.
    EXPECT_EQ(get_log_time(bytes.data(), bytes.size()), c.written);
  }
}

// A value of 200 bytes needs a two-byte length varint. That pushes every enclosing length past one
// byte as well.
TEST(LogBuilderTest, LongValuesTakeLongerLengthVarints) {
  Builder b(log_group_create());
  std::string value(200, 'x');
  ASSERT_EQ(AddPairs(b.get(), 1263563524, {{"k", value}}), LOG_PRODUCER_OK);
  std::string bytes = LogsBytes(b.get());
  // Content: 0A 01 k 12 C8 01 <200> = 206 bytes; Log body = 6 + 1 + 2 + 206 = 215.
  EXPECT_EQ(Hex(bytes.substr(0, 3)), "0A D7 01");
  // At offset 9, after three header bytes and six time bytes, the content tag is followed by 206
  // as the varint CE 01, since 206 - 128 = 78 = 0x4E, with the high bit set.
  EXPECT_EQ(Hex(bytes.substr(9, 3)), "12 CE 01");
  // Offset 15 is 9 + 3 (content header) + 3 (key field 0A 01 k). The value's 200 is written as C8
  // 01.
  EXPECT_EQ(Hex(bytes.substr(15, 3)), "12 C8 01");
  // The header takes 3 bytes because 215 needs two varint bytes (D7 01). loggroup_size counts
  // exactly the bytes written.
  EXPECT_EQ(bytes.size(), 3u + 215u);
  EXPECT_EQ(b->loggroup_size, bytes.size());
}

// Three routes must give identical bytes: the full encoder, the begin/time/key_value/end sequence,
// and the packed form. The sizes cover one-, two- and three-byte body length varints.
TEST(LogBuilderTest, IncrementalAndPackedFormsMatchTheFullEncoder) {
  // Bodies under 128, under 16384 and above 16384 bytes move differently.
  for (size_t vlen : {3u, 300u, 20000u}) {
    SCOPED_TRACE(vlen);
    std::string value(vlen, 'v');
    Builder full(log_group_create());
    ASSERT_EQ(AddPairs(full.get(), 1263563600, {{"key", value}, {"a", ""}}), LOG_PRODUCER_OK);

    Builder inc(log_group_create());
    ASSERT_EQ(add_log_begin(inc.get()), LOG_PRODUCER_OK);
    ASSERT_EQ(add_log_time(inc.get(), 1263563600), LOG_PRODUCER_OK);
    ASSERT_EQ(add_log_key_value(inc.get(), "key", 3, value.data(), value.size()), LOG_PRODUCER_OK);
    // A null value pointer with length 0 must encode like the full encoder's empty value "".
    ASSERT_EQ(add_log_key_value(inc.get(), "a", 1, nullptr, 0), LOG_PRODUCER_OK);
    ASSERT_EQ(add_log_end(inc.get()), LOG_PRODUCER_OK);
    EXPECT_EQ(LogsBytes(inc.get()), LogsBytes(full.get()));
    EXPECT_EQ(inc->loggroup_size, full->loggroup_size);
    EXPECT_EQ(inc->grp->n_logs, 1u);

    // The packed form concatenates key and value bytes in pair order. sizes[i] gives the length of
    // each piece in turn.
    std::string packed = "key" + value + "a";
    uint32_t sizes[] = {3, static_cast<uint32_t>(vlen), 1, 0, 99};  // odd count: last ignored
    Builder v2(log_group_create());
    ASSERT_EQ(add_log_full_v2(v2.get(), 1263563600, 5, packed.data(), sizes), LOG_PRODUCER_OK);
    EXPECT_EQ(LogsBytes(v2.get()), LogsBytes(full.get()));
  }
}

// With the clock pinned at 1600000000, the packed form writes the current time instead of the
// floor for a time below 1263563523.
TEST(LogBuilderTest, PackedFormReplacesAncientTimesWithNow) {
  producer_test::ScopedFakeClocks clocks(1600000000);
  Builder b(log_group_create());
  ASSERT_EQ(add_log_full_v2(b.get(), 1263563522, 0, nullptr, nullptr), LOG_PRODUCER_OK);
  std::string bytes = LogsBytes(b.get());
  EXPECT_EQ(get_log_time(bytes.data(), bytes.size()), 1600000000u);
}

// Logs are added before and after the topic, source and tags. Serialization must still emit every
// log first, then topic (3), source (4) and tags (6).
TEST(LogBuilderTest, GroupOrderIsLogsTopicSourceTags) {
  Builder b(log_group_create());
  ASSERT_EQ(AddPairs(b.get(), 1263563524, {{"a", "1"}}), LOG_PRODUCER_OK);
  ASSERT_EQ(add_tag(b.get(), "t1", 2, "x", 1), LOG_PRODUCER_OK);
  ASSERT_EQ(add_topic(b.get(), "topic", 5), LOG_PRODUCER_OK);
  ASSERT_EQ(add_source(b.get(), "iOS", 3), LOG_PRODUCER_OK);
  ASSERT_EQ(AddPairs(b.get(), 1263563525, {{"b", "2"}}), LOG_PRODUCER_OK);
  // The pack id tag's value is the prefix, a '-', and 26 in uppercase hex ("1A"): 16 + 1 + 2 = 19
  // bytes. It follows the user's tag.
  ASSERT_EQ(add_pack_id(b.get(), "0123456789ABCDEF", 16, 26), LOG_PRODUCER_OK);
  std::string raw = Finished(b.get());
  // loggroup_size tracks the serialized size of the whole group, not only its logs.
  EXPECT_EQ(raw.size(), b->loggroup_size);
  DecodedGroup g;
  ASSERT_TRUE(DecodeGroup(raw, &g));
  EXPECT_EQ(g.field_order, (std::vector<int>{1, 1, 3, 4, 6, 6}));
  ASSERT_EQ(g.logs.size(), 2u);
  EXPECT_EQ(g.logs[1].contents[0].first, "b");
  EXPECT_EQ(g.topic, "topic");
  EXPECT_EQ(g.source, "iOS");
  ASSERT_EQ(g.tags.size(), 2u);
  EXPECT_EQ(g.tags[0], (std::pair<std::string, std::string>{"t1", "x"}));
  EXPECT_EQ(g.tags[1].first, "__pack_id__");
  EXPECT_EQ(g.tags[1].second, "0123456789ABCDEF-1A");
  EXPECT_EQ(g.tags[1].second.size(), 19u);
  // Finishing again gives the same bytes.
  EXPECT_EQ(Finished(b.get()), raw);
}

// A 200-byte prefix is cut so that the pack id tag value is 127 bytes long.
TEST(LogBuilderTest, PackIdIsCutTo127Bytes) {
  Builder b(log_group_create());
  std::string prefix(200, 'P');
  ASSERT_EQ(add_pack_id(b.get(), prefix.data(), prefix.size(), 1), LOG_PRODUCER_OK);
  ASSERT_EQ(AddPairs(b.get(), 1263563524, {}), LOG_PRODUCER_OK);
  DecodedGroup g;
  ASSERT_TRUE(DecodeGroup(Finished(b.get()), &g));
  EXPECT_EQ(g.tags[0].second.size(), 127u);
}

// Fifty logs with near-identical pairs give a highly repetitive buffer, so lz4 output must come
// out shorter than the raw bytes.
TEST(LogBuilderTest, Lz4AndPlainBuffersRoundTrip) {
  Builder b(log_group_create());
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(AddPairs(b.get(), 1263563524 + i, {{"event", "view"}, {"index", std::to_string(i)}}),
              LOG_PRODUCER_OK);
  }
  ASSERT_EQ(add_source(b.get(), "iOS", 3), LOG_PRODUCER_OK);
  std::string raw = Finished(b.get());
  Buf lz(serialize_to_proto_buf_with_malloc_lz4(b.get()));
  ASSERT_NE(lz, nullptr);
  // raw_length records the uncompressed size that decompression needs. It must equal the plain
  // serialization's size.
  EXPECT_EQ(lz->raw_length, raw.size());
  EXPECT_LT(lz->length, raw.size());
  auto decompressed = producer_test::Decompress(producer_test::BufBytes(lz.get()), lz->raw_length);
  ASSERT_TRUE(decompressed.has_value());
  EXPECT_EQ(*decompressed, raw);
  Buf plain(serialize_to_proto_buf_with_malloc_no_lz4(b.get()));
  ASSERT_NE(plain, nullptr);
  // The plain variant stores the serialized bytes as they are, so its length equals raw_length.
  EXPECT_EQ(plain->length, plain->raw_length);
  EXPECT_EQ(producer_test::BufBytes(plain.get()), raw);

  // A group with no logs yields no buffer from either serializer.
  Builder empty(log_group_create());
  EXPECT_EQ(serialize_to_proto_buf_with_malloc_lz4(empty.get()), nullptr);
  EXPECT_EQ(serialize_to_proto_buf_with_malloc_no_lz4(empty.get()), nullptr);
}

// Every log time is exactly five bytes, so the fixer can overwrite times in place. The group's
// size and every non-time field stay byte-identical.
TEST(LogBuilderTest, FixGroupTimeRewritesEveryLogAndNothingElse) {
  Builder b(log_group_create());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(AddPairs(b.get(), 1263563600 + i, {{"k", std::string(150, 'a' + i)}}), LOG_PRODUCER_OK);
  }
  add_topic(b.get(), "tp", 2);
  add_source(b.get(), "src", 3);
  add_tag(b.get(), "tag", 3, "val", 3);
  std::string raw = Finished(b.get());
  std::string fixed = raw;
  // The return value counts the logs whose time was rewritten: one per log, 3 here.
  EXPECT_EQ(fix_log_group_time(fixed.data(), fixed.size(), 1700000000), 3);
  DecodedGroup before, after;
  ASSERT_TRUE(DecodeGroup(raw, &before));
  ASSERT_TRUE(DecodeGroup(fixed, &after));
  ASSERT_EQ(after.logs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(after.logs[i].time, 1700000000u);
    EXPECT_EQ(after.logs[i].contents, before.logs[i].contents);
  }
  EXPECT_EQ(after.topic, before.topic);
  EXPECT_EQ(after.source, before.source);
  EXPECT_EQ(after.tags, before.tags);
  EXPECT_EQ(fixed.size(), raw.size());
  // A time at or below the floor changes nothing.
  std::string same = raw;
  // 1263563522 is below the floor, so no log is touched and the count is 0.
  EXPECT_EQ(fix_log_group_time(same.data(), same.size(), 1263563522), 0);
  EXPECT_EQ(same, raw);
}

// Encoded inputs that end early, lie about lengths or carry other fields.
TEST(LogBuilderTest, MalformedEncodedLogsAreRefusedWithoutReadingPastTheEnd) {
  // A valid one-log encoding, from which the truncated and trailing-byte cases are derived.
  Builder ref(log_group_create());
  ASSERT_EQ(AddPairs(ref.get(), 1263563524, {{"k", "v"}}), LOG_PRODUCER_OK);
  const std::string good = LogsBytes(ref.get());
  struct Case {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"tag only", "\x0A"},
      {"wrong tag", "\x0B\x00"},
      {"length past end", "\x0A\x7F\x08\x01"},
      {"unterminated length varint", "\x0A\xFF\xFF\xFF\xFF\xFF\xFF"},
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing byte", good + "x"},
      {"time varint runs off", std::string("\x0A\x03\x08\x84\xE6", 5)},
      {"content length past body", std::string("\x0A\x08\x08\x84\xE6\xC1\xDA\x04\x12\x09", 10)},
      {"unknown field", std::string("\x0A\x02\x1A\x00", 4)},
      {"bad content field", std::string("\x0A\x04\x12\x02\x1A\x00", 6)},
  };
  // Each case must be refused as a whole. No log is counted and loggroup_size stays 0.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Builder b(log_group_create());
    // The fixers write into the buffer, and a std::string copy gives each call a writable buffer
    // of exactly the case's length.
    std::string copy = c.bytes;
    EXPECT_EQ(add_log_raw(b.get(), copy.data(), copy.size()), LOG_PRODUCER_INVALID);
    EXPECT_EQ(b->grp->n_logs, 0u);
    EXPECT_EQ(b->loggroup_size, 0u);
    // Time readers and fixers stay inside the buffer (ASan checks) and
    // change nothing they cannot parse.
    (void)get_log_time(copy.data(), copy.size());
    fix_log_time(copy.data(), copy.size(), 1700000000);
    fix_log_group_time(copy.data(), copy.size(), 1700000000);
  }
  // The unbroken encoding is accepted and copied byte for byte.
  std::string copy = good;
  Builder b(log_group_create());
  EXPECT_EQ(add_log_raw(b.get(), copy.data(), copy.size()), LOG_PRODUCER_OK);
  EXPECT_EQ(LogsBytes(b.get()), good);
  EXPECT_EQ(b->grp->n_logs, 1u);
  // fix_log_time answers 1 for the one log it rewrote. get_log_time then reads the new value.
  EXPECT_EQ(fix_log_time(copy.data(), copy.size(), 1700000000), 1);
  EXPECT_EQ(get_log_time(copy.data(), copy.size()), 1700000000u);
}

// Input that does not parse as a log, including a null pointer, falls back to the current clock
// rather than to 0.
TEST(LogBuilderTest, GetLogTimeAnswersNowForWhatIsNotALog) {
  producer_test::ScopedFakeClocks clocks(1650000000);
  std::string not_a_log = "\x22\x01x";
  EXPECT_EQ(get_log_time(not_a_log.data(), not_a_log.size()), 1650000000u);
  EXPECT_EQ(get_log_time(nullptr, 10), 1650000000u);
}

// Null inputs never crash: they answer INVALID and leave the group alone.
TEST(LogBuilderTest, NullInputsAnswerInvalid) {
  // Each case's call runs while the array is initialized, in order, against the same group. The
  // loop only checks the codes, and the logs' bytes are compared afterwards.
  Builder b(log_group_create());
  ASSERT_EQ(AddPairs(b.get(), 1263563524, {{"k", "v"}}), LOG_PRODUCER_OK);
  const std::string before = LogsBytes(b.get());
  char key[] = "k";
  char *keys[] = {key};
  char *null_keys[] = {nullptr};
  uint32_t one[] = {1};
  uint32_t zero[] = {0};
  struct Case {
    const char *name;
    int rc;
  } cases[] = {
      {"null builder", add_log_full_int32(nullptr, 1, 1, keys, one, keys, one)},
      {"null key array", add_log_full_int32(b.get(), 1, 1, nullptr, one, keys, one)},
      {"null length array", add_log_full_int32(b.get(), 1, 1, keys, nullptr, keys, one)},
      {"null key with a length", add_log_full_int32(b.get(), 1, 1, null_keys, one, keys, one)},
      {"negative count", add_log_full_int32(b.get(), 1, -1, keys, one, keys, one)},
      {"packed without buffer", add_log_full_v2(b.get(), 1263563524, 2, nullptr, one)},
      {"raw null", add_log_raw(b.get(), nullptr, 4)},
      {"tag null key", add_tag(b.get(), nullptr, 3, "v", 1)},
      {"pack id null", add_pack_id(b.get(), nullptr, 4, 0)},
      {"source null", add_source(b.get(), nullptr, 2)},
      {"kv outside a log", add_log_key_value(b.get(), "k", 1, "v", 1)},
      {"end outside a log", add_log_end(b.get())},
  };
  // Every refused call must answer INVALID. None may have written a partial log.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rc, LOG_PRODUCER_INVALID);
  }
  EXPECT_EQ(LogsBytes(b.get()), before);
  // A null key of length 0 is an empty key.
  EXPECT_EQ(add_log_full_int32(b.get(), 1263563524, 1, null_keys, zero, keys, one), LOG_PRODUCER_OK);
  EXPECT_EQ(b->grp->n_logs, 2u);
}

// Lengths whose sum cannot be encoded are dropped before any byte is
// written or read, and the group keeps what it had.
TEST(LogBuilderTest, OversizedAddsAreDroppedAndLeaveTheGroupIntact) {
  // Every call below targets the same group that holds one log, and each one must be dropped
  // before it writes.
  Builder b(log_group_create());
  ASSERT_EQ(AddPairs(b.get(), 1263563524, {{"k", "v"}}), LOG_PRODUCER_OK);
  const std::string before = LogsBytes(b.get());
  const uint64_t size_before = b->loggroup_size;
  char small[] = "x";
  char *keys[] = {small, small};
  // 5 << 30 is 5368709120, more than a uint32_t holds. add_log_full takes size_t lengths, so the
  // value reaches the size check intact.
  size_t huge[] = {static_cast<size_t>(5) << 30, 1};  // 5 GiB: above 32 bits
  size_t ones[] = {1, 1};
  EXPECT_EQ(add_log_full(b.get(), 1263563524, 1, keys, huge, keys, ones), LOG_PRODUCER_DROP_ERROR);
  // Each length fits in 32 bits on its own, but the two values alone sum to 0xFFFFFFFE before keys
  // and headers are counted.
  uint32_t near_max[] = {0x7FFFFFFFu, 0x7FFFFFFFu};
  uint32_t u_ones[] = {1, 1};
  EXPECT_EQ(add_log_full_int32(b.get(), 1263563524, 2, keys, near_max, keys, u_ones),
            LOG_PRODUCER_DROP_ERROR);
  EXPECT_EQ(add_tag(b.get(), small, huge[0], small, 1), LOG_PRODUCER_DROP_ERROR);
  // The key/value add is tried inside an open incremental log. The later comparisons show the open
  // log leaves the logs bytes, size and count unchanged.
  ASSERT_EQ(add_log_begin(b.get()), LOG_PRODUCER_OK);
  EXPECT_EQ(add_log_key_value(b.get(), small, huge[0], small, 1), LOG_PRODUCER_DROP_ERROR);
  uint32_t packed_sizes[] = {0x7FFFFFFFu, 1};
  EXPECT_EQ(add_log_full_v2(b.get(), 1263563524, 2, small, packed_sizes), LOG_PRODUCER_DROP_ERROR);
  // Nothing from any dropped call reached the logs buffer or the counters, and the group still
  // serializes to a decodable single log.
  EXPECT_EQ(LogsBytes(b.get()), before);
  EXPECT_EQ(b->loggroup_size, size_before);
  EXPECT_EQ(b->grp->n_logs, 1u);
  DecodedGroup g;
  ASSERT_TRUE(DecodeGroup(Finished(b.get()), &g));
  EXPECT_EQ(g.logs.size(), 1u);
}

// Clearing resets the used length but keeps the buffer pointer and its capacity, so later writes
// reuse the same memory.
TEST(LogBuilderTest, ClearLogTagKeepsTheAllocation) {
  Builder b(log_group_create());
  ASSERT_EQ(AddPairs(b.get(), 1263563524, {{"k", "v"}}), LOG_PRODUCER_OK);
  char *mem = b->grp->logs.buffer;
  uint32_t cap = b->grp->logs.max_buffer_len;
  clear_log_tag(&b->grp->logs);
  EXPECT_EQ(b->grp->logs.now_buffer_len, 0u);
  EXPECT_EQ(b->grp->logs.now_buffer, mem);
  EXPECT_EQ(b->grp->logs.max_buffer_len, cap);
}

// A producer hands a finished group's logs buffer to its next group: the
// reused (or presized) buffer must encode exactly like a fresh one, also
// past its first capacity.
TEST(LogBuilderTest, ReusedAndPresizedLogsBuffersEncodeLikeAFreshOne) {
  // Each pair list carries a 5000-byte value, so two logs take the buffer past a 4096-byte first
  // capacity.
  const std::vector<std::pair<std::string, std::string>> pairs = {{"event_type", "custom"},
                                                                  {"long", std::string(5000, 'v')}};
  Builder fresh(log_group_create());
  ASSERT_EQ(AddPairs(fresh.get(), 1263563524, pairs), LOG_PRODUCER_OK);
  ASSERT_EQ(AddPairs(fresh.get(), 1263563525, pairs), LOG_PRODUCER_OK);

  Builder finished(log_group_create());
  ASSERT_EQ(AddPairs(finished.get(), 1263563524, {{"old", "bytes"}}), LOG_PRODUCER_OK);
  ASSERT_NE(Finished(finished.get()), "");
  log_tag spare{};
  // Taking the buffer moves a finished group's logs buffer into an empty slot and leaves the group
  // with none.
  log_group_take_logs_buffer(finished.get(), &spare);
  char *const kept = spare.buffer;
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(finished->grp->logs.buffer, nullptr);
  log_tag occupied = spare;
  // A slot that already holds a buffer is left as it was, and the group keeps its own buffer.
  log_group_take_logs_buffer(fresh.get(), &occupied);  // a full slot takes nothing
  EXPECT_EQ(occupied.buffer, kept);

  struct Case {
    const char *name;
    log_tag *spare;
    uint32_t capacity;
  };
  // The three ways a group gets its logs buffer: handed a spare (whose old bytes must not show),
  // made with 4096 bytes up front, or allocated when first needed.
  const Case cases[] = {
      {"reused", &spare, 0},
      {"presized", nullptr, 4096},
      {"grown on demand", nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // c.capacity is passed in both capacity positions. With a non-null spare, the spare's buffer
    // becomes the group's.
    Builder b(log_group_create_reusing(c.spare, c.capacity, c.capacity));
    ASSERT_NE(b, nullptr);
    // Handing a spare over moves the buffer: the group holds the same memory and the spare's
    // pointer is nulled.
    if (c.spare != nullptr) {
      EXPECT_EQ(b->grp->logs.buffer, kept);
      EXPECT_EQ(c.spare->buffer, nullptr) << "the spare was handed over";
    } else if (c.capacity > 0) {
      EXPECT_EQ(b->grp->logs.max_buffer_len, c.capacity);
    }
    // A reused buffer starts empty in length and log count, whatever it held before.
    EXPECT_EQ(b->grp->logs.now_buffer_len, 0u);
    EXPECT_EQ(b->grp->n_logs, 0u);
    ASSERT_EQ(AddPairs(b.get(), 1263563524, pairs), LOG_PRODUCER_OK);
    ASSERT_EQ(AddPairs(b.get(), 1263563525, pairs), LOG_PRODUCER_OK);  // past 4096 bytes
    EXPECT_EQ(LogsBytes(b.get()), LogsBytes(fresh.get()));
    EXPECT_EQ(b->loggroup_size, fresh->loggroup_size);
    // Growth past the first capacity must keep earlier bytes, so the full serialization matches
    // the fresh group.
    EXPECT_EQ(Finished(b.get()), Finished(fresh.get()));
  }
}

// Logs encoded in one builder and copied into the group must be the bytes
// and counts of encoding in the group itself, with the group's limits.
TEST(LogBuilderTest, EncodedLogCopiedIntoAGroupMatchesEncodingInPlace) {
  // The second log has a 300-byte value, so its body length takes a multi-byte varint when copied.
  const std::vector<std::pair<std::string, std::string>> first = {{"k", "v"}};
  const std::vector<std::pair<std::string, std::string>> second = {{"event_type", "custom"}, {"v", std::string(300, 'x')}};
  Builder in_place(log_group_create());
  ASSERT_EQ(AddPairs(in_place.get(), 1263563524, first), LOG_PRODUCER_OK);
  ASSERT_EQ(AddPairs(in_place.get(), 1263563600, second), LOG_PRODUCER_OK);

  Builder group(log_group_create());
  ASSERT_EQ(AddPairs(group.get(), 1263563524, first), LOG_PRODUCER_OK);
  Builder scratch(log_group_create());
  ASSERT_EQ(AddPairs(scratch.get(), 1263563600, second), LOG_PRODUCER_OK);
  // These are the scratch group's logs bytes, one complete encoded log with its outer tag and
  // length.
  const std::string encoded = LogsBytes(scratch.get());
  ASSERT_EQ(add_log_encoded(group.get(), encoded.data(), encoded.size()), LOG_PRODUCER_OK);
  // Copying must count the log and add its size just as encoding in place does.
  EXPECT_EQ(LogsBytes(group.get()), LogsBytes(in_place.get()));
  EXPECT_EQ(group->loggroup_size, in_place->loggroup_size);
  EXPECT_EQ(group->grp->n_logs, 2u);

  // Past the group's size limit: refused, the group unchanged.
  const std::string before = LogsBytes(group.get());
  const uint64_t size = group->loggroup_size;
  // Setting the size to the limit minus the log's size, plus one, puts the add exactly one byte
  // over the limit. The real size is restored afterwards.
  group->loggroup_size = LOG_MAX_GROUP_BYTES - encoded.size() + 1;
  EXPECT_EQ(add_log_encoded(group.get(), encoded.data(), encoded.size()), LOG_PRODUCER_DROP_ERROR);
  group->loggroup_size = size;
  EXPECT_EQ(LogsBytes(group.get()), before);
  EXPECT_EQ(group->grp->n_logs, 2u);
  // Not while an incremental log is open, nor from nothing.
  ASSERT_EQ(add_log_begin(group.get()), LOG_PRODUCER_OK);
  EXPECT_EQ(add_log_encoded(group.get(), encoded.data(), encoded.size()), LOG_PRODUCER_INVALID);
  EXPECT_EQ(add_log_encoded(group.get(), nullptr, 4), LOG_PRODUCER_INVALID);
  EXPECT_EQ(add_log_encoded(nullptr, encoded.data(), encoded.size()), LOG_PRODUCER_INVALID);
}

// A log given in runs, some encoded ahead, is the log the full encoder
// makes of all the pairs in order, whatever the split; the lengths that
// need longer varints (a value over 127 bytes, a key over 16383) included.
TEST(LogBuilderTest, LogInRunsMatchesTheFullEncoderForEverySplit) {
  // The pairs include an empty pair, a 200-byte value, and a 16400-byte key whose length needs a
  // three-byte varint.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"app.version", "1.0"}, {"", ""},           {"device.id", std::string(200, 'd')},
      {"k", ""},              {std::string(16400, 'K'), "v"}, {"event_id", "abc"},
      {"timestamp", "1700000000123"}};
  Builder full(log_group_create());
  ASSERT_EQ(AddPairs(full.get(), 1700000000, pairs), LOG_PRODUCER_OK);
  const std::string expected = LogsBytes(full.get());

  // Each split: for every pair, whether it goes encoded ahead (true) or by
  // pointer and length; neighbours of one kind make one run.
  const std::vector<std::vector<bool>> splits = {
      {false, false, false, false, false, false, false},
      {true, true, true, true, true, true, true},
      {true, true, true, false, false, true, true},
      {false, true, false, true, false, true, false},
  };
  for (const std::vector<bool> &split : splits) {
    // The reserves are needed because runs hold pointers to elements of keys, values, kl, vl and
    // blocks. A reallocation during push_back would leave those pointers dangling.
    std::vector<std::string> blocks;  // encoded runs, kept alive
    std::vector<char *> keys, values;
    std::vector<uint32_t> kl, vl;
    keys.reserve(pairs.size());
    values.reserve(pairs.size());
    kl.reserve(pairs.size());
    vl.reserve(pairs.size());
    blocks.reserve(pairs.size());
    std::vector<log_pair_run> runs;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const std::string &k = pairs[i].first;
      const std::string &v = pairs[i].second;
      // Encoded pairs are laid out with log_encode_pair. A pair that follows another encoded pair
      // is appended to the same block, so the run grows instead of a new one starting.
      if (split[i]) {
        std::string block(log_encoded_pair_size(k.size(), v.size()), '\0');
        char *end = log_encode_pair(block.data(), k.data(), k.size(), v.data(), v.size());
        ASSERT_EQ(static_cast<size_t>(end - block.data()), block.size());
        if (i > 0 && split[i - 1]) {
          blocks.back() += block;
        } else {
          blocks.push_back(block);
          runs.push_back(log_pair_run{nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr});
        }
        // The pointer and length are set again after every append, because `+=` may move the
        // block's characters.
        runs.back().encoded = blocks.back().data();
        runs.back().encoded_len = blocks.back().size();
      } else {
        keys.push_back(const_cast<char *>(k.data()));
        values.push_back(const_cast<char *>(v.data()));
        kl.push_back(static_cast<uint32_t>(k.size()));
        vl.push_back(static_cast<uint32_t>(v.size()));
        // A pointer-and-length run starts at the first pair or after an encoded one. It points at
        // that pair's slots, and the later pairs of the run follow contiguously.
        if (i == 0 || split[i - 1]) {
          runs.push_back(log_pair_run{nullptr, 0, 0, &keys.back(), &kl.back(), &values.back(), &vl.back()});
        }
        // pair_count is the number of consecutive pointer-and-length pairs the current run covers.
        ++runs.back().pair_count;
      }
    }
    Builder b(log_group_create());
    // Whatever the split, the result must be one log whose bytes and counted size equal the full
    // encoder's.
    ASSERT_EQ(add_log_runs(b.get(), 1700000000, runs.data(), runs.size()), LOG_PRODUCER_OK);
    EXPECT_EQ(Hex(LogsBytes(b.get())), Hex(expected));
    EXPECT_EQ(b->loggroup_size, full->loggroup_size);
    EXPECT_EQ(b->grp->n_logs, 1u);

    // In two steps, into room taken in a group: the same bytes and counts.
    log_runs_size size{};
    // Measuring first gives the exact encoded total. With the group's capacity set to exactly
    // that, the reservation can fit without the buffer moving.
    ASSERT_EQ(log_runs_measure(runs.data(), runs.size(), &size), LOG_PRODUCER_OK);
    EXPECT_EQ(size.total, expected.size());
    log_tag spare{};
    const auto total = static_cast<uint32_t>(size.total);
    Builder two(log_group_create_reusing(&spare, total, total));
    char *room = log_group_reserve_encoded(two.get(), size.total);
    ASSERT_NE(room, nullptr);
    // log_runs_encode writes into the reserved room and returns the end of what it wrote. That end
    // must land exactly at room + total, leaving no gap or overrun.
    EXPECT_EQ(log_runs_encode(room, 1700000000, runs.data(), runs.size(), &size), room + size.total);
    EXPECT_EQ(Hex(LogsBytes(two.get())), Hex(expected));
    EXPECT_EQ(two->loggroup_size, full->loggroup_size);
    EXPECT_EQ(two->grp->n_logs, 1u);
  }

  // No runs at all: a log with its time alone, as the full encoder makes it.
  Builder none(log_group_create());
  Builder none_full(log_group_create());
  ASSERT_EQ(add_log_runs(none.get(), 1700000000, nullptr, 0), LOG_PRODUCER_OK);
  ASSERT_EQ(AddPairs(none_full.get(), 1700000000, {}), LOG_PRODUCER_OK);
  EXPECT_EQ(LogsBytes(none.get()), LogsBytes(none_full.get()));
}

// A caller that lays out its pairs itself (obx::EncodeLogPair into one
// encoded run) gets the bytes the full encoder writes, on either side of
// the lengths where the encoding changes: the short copy's limit, and an
// entry of 127 and 128 bytes (its length then takes two bytes). The full
// encoder writes short logs with obx::EncodeLogPair too, so the run is also
// held against log_encode_pair, which writes every length the general way.
TEST(LogBuilderTest, PairsLaidOutByTheCallerMatchTheFullEncoder) {
  // Key and value sizes on each side of the encoding's boundaries, including 127 versus 128 bytes
  // and 16384-byte keys.
  struct Case {
    size_t key, value;
  } const cases[] = {
      {0, 0},   {1, 0},    {0, 1},   {3, 7},   {40, 40},  {41, 40},  {40, 41},  {1, 122},
      {1, 123}, {122, 1},  {123, 1}, {62, 61},  {63, 61},  {120, 3},  {121, 3},  {127, 0},
      {0, 127}, {128, 0},  {0, 128}, {130, 300}, {5, 16400}, {16384, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + "/" + std::to_string(c.value));
    const std::string key(c.key, 'k');
    std::string value(c.value, 'v');
    // The value cycles through the alphabet, so a byte copied to the wrong offset shows up in the
    // hex comparison.
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
    Builder full(log_group_create());
    ASSERT_EQ(AddPairs(full.get(), 1700000000, {{key, value}, {"next", "x"}}), LOG_PRODUCER_OK);

    // obx::LogPairSize must agree with log_encoded_pair_size for every case, or the runs measured
    // by one and written by the other would not line up.
    const uint64_t size = obx::LogPairSize(key.size(), value.size());
    EXPECT_EQ(size, log_encoded_pair_size(key.size(), value.size()));
    // The buffer is sized for the case's pair plus a trailing "next"/"x" pair. The asserts check
    // that each encoder ends exactly where those sizes say.
    std::string laid(size + obx::LogPairSize(4, 1), '\0');
    char *end = obx::EncodeLogPair(laid.data(), key.data(), key.size(), value.data(), value.size());
    ASSERT_EQ(static_cast<uint64_t>(end - laid.data()), size);
    end = obx::EncodeLogPair(end, "next", 4, "x", 1);
    ASSERT_EQ(static_cast<size_t>(end - laid.data()), laid.size());
    std::string general(laid.size(), '\0');
    end = log_encode_pair(general.data(), key.data(), key.size(), value.data(), value.size());
    ASSERT_EQ(static_cast<uint64_t>(end - general.data()), size);
    end = log_encode_pair(end, "next", 4, "x", 1);
    ASSERT_EQ(static_cast<size_t>(end - general.data()), general.size());
    EXPECT_EQ(Hex(laid), Hex(general));
    // A single encoded run with pair_count 0 carries both pairs. Its log must match the full
    // encoder's log of the same two pairs.
    const log_pair_run run{laid.data(), laid.size(), 0, nullptr, nullptr, nullptr, nullptr};
    Builder b(log_group_create());
    ASSERT_EQ(add_log_runs(b.get(), 1700000000, &run, 1), LOG_PRODUCER_OK);
    EXPECT_EQ(Hex(LogsBytes(b.get())), Hex(LogsBytes(full.get())));
  }
}

// Malformed runs answer as the full encoder would and leave the group as
// it was; a run past the group's limit is dropped before it is read.
TEST(LogBuilderTest, RefusedLogInRunsLeavesTheGroupIntact) {
  // Every case runs against this one-log group, and after each refusal its bytes, size and count
  // must be unchanged.
  Builder b(log_group_create());
  ASSERT_EQ(AddPairs(b.get(), 1263563524, {{"k", "v"}}), LOG_PRODUCER_OK);
  const std::string before = LogsBytes(b.get());
  const uint64_t size_before = b->loggroup_size;
  char key[] = "k";
  char *keys[] = {key};
  char *null_keys[] = {nullptr};
  uint32_t one[] = {1};
  uint32_t near_max[] = {0x7FFFFFFFu};
  uint32_t longest[] = {0xFFFFFFFFu};
  static const char kBytes[] = "\x12\x06\x0A\x01k\x12\x01v";
  // Eight bytes of kBytes: one complete encoded pair, without the literal's terminating NUL.
  const log_pair_run good_encoded{kBytes, 8, 0, nullptr, nullptr, nullptr, nullptr};
  struct Case {
    const char *name;
    std::vector<log_pair_run> runs;
    int rc;
  } cases[] = {
      {"negative count", {good_encoded, {nullptr, 0, -1, keys, one, keys, one}}, LOG_PRODUCER_INVALID},
      {"null key array", {good_encoded, {nullptr, 0, 1, nullptr, one, keys, one}}, LOG_PRODUCER_INVALID},
      {"null length array", {{nullptr, 0, 1, keys, one, keys, nullptr}}, LOG_PRODUCER_INVALID},
      {"null key with a length", {good_encoded, {nullptr, 0, 1, null_keys, one, keys, one}}, LOG_PRODUCER_INVALID},
      {"value too long", {good_encoded, {nullptr, 0, 1, keys, one, keys, near_max}, {nullptr, 0, 1, keys, one, keys, near_max}},
       LOG_PRODUCER_DROP_ERROR},
      {"key of the longest length", {good_encoded, {nullptr, 0, 1, keys, longest, keys, one}},
       LOG_PRODUCER_DROP_ERROR},
      {"value of the longest length", {{nullptr, 0, 1, keys, one, keys, one}, {nullptr, 0, 1, keys, one, keys, longest}},
       LOG_PRODUCER_DROP_ERROR},
      // Never read: its length alone is past the limit.
      {"encoded run too long", {{kBytes, static_cast<size_t>(LOG_MAX_GROUP_BYTES) + 1, 0, nullptr, nullptr, nullptr, nullptr}},
       LOG_PRODUCER_DROP_ERROR},
  };
  // Measuring and adding must give the same answer for each malformed set of runs, so a caller
  // that measures first sees the refusal before reserving room.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_runs_size size{};
    EXPECT_EQ(log_runs_measure(c.runs.data(), c.runs.size(), &size), c.rc);
    // Even when a good encoded run comes first in a case, a later bad run must leave none of its
    // bytes behind.
    EXPECT_EQ(add_log_runs(b.get(), 1263563524, c.runs.data(), c.runs.size()), c.rc);
    EXPECT_EQ(LogsBytes(b.get()), before);
    EXPECT_EQ(b->loggroup_size, size_before);
    EXPECT_EQ(b->grp->n_logs, 1u);
  }
  EXPECT_EQ(add_log_runs(nullptr, 1263563524, &good_encoded, 1), LOG_PRODUCER_INVALID);
  EXPECT_EQ(add_log_runs(b.get(), 1263563524, nullptr, 1), LOG_PRODUCER_INVALID);
  // The group's own limit.
  b->loggroup_size = LOG_MAX_GROUP_BYTES - 10;
  EXPECT_EQ(add_log_runs(b.get(), 1263563524, &good_encoded, 1), LOG_PRODUCER_DROP_ERROR);
  b->loggroup_size = size_before;
  // Not while an incremental log is open.
  ASSERT_EQ(add_log_begin(b.get()), LOG_PRODUCER_OK);
  EXPECT_EQ(add_log_runs(b.get(), 1263563524, &good_encoded, 1), LOG_PRODUCER_INVALID);
  EXPECT_EQ(b->grp->n_logs, 1u);
}

// Room for an encoded log is taken only where the logs buffer has it
// without moving, and only where an add would be accepted; a refusal leaves
// the group as it was. Growing the buffer calls the group's hook first,
// fitting does not.
TEST(LogBuilderTest, RoomIsReservedOnlyWithoutMovingTheBufferAndGrowingCallsTheHook) {
  // One encoded log, copied in by each case, whose size n sets the capacities below.
  const std::vector<std::pair<std::string, std::string>> pair = {{"k", "value"}};
  Builder scratch(log_group_create());
  ASSERT_EQ(AddPairs(scratch.get(), 1263563524, pair), LOG_PRODUCER_OK);
  const std::string log = LogsBytes(scratch.get());
  const uint32_t n = static_cast<uint32_t>(log.size());

  struct Case {
    const char *name;
    uint32_t capacity;      // 0: no logs buffer yet
    bool open_incremental;  // an incremental log is open
    uint64_t group_size;    // loggroup_size before the reservation
    bool reserved;
  };
  const uint64_t kLimit = LOG_MAX_GROUP_BYTES;
  const Case cases[] = {
      {"room for exactly the log", n, false, 0, true},
      {"more room than needed", 4096, false, 0, true},
      {"one byte short", n - 1, false, 0, false},
      {"no buffer", 0, false, 0, false},
      {"an incremental log open", 4096, true, 0, false},
      {"one byte past the group's size limit", 4096, false, kLimit - n + 1, false},
      {"up to the group's size limit", 4096, false, kLimit - n, true},
  };
  // A refused reservation must leave the bytes, size and count as they were. An accepted one
  // already counts the log before any byte is copied in.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_tag spare{};
    Builder b(log_group_create_reusing(&spare, c.capacity, c.capacity));
    if (c.open_incremental) {
      ASSERT_EQ(add_log_begin(b.get()), LOG_PRODUCER_OK);
    }
    // loggroup_size is set directly so the limit cases can be tested without building near-limit
    // data.
    b->loggroup_size = c.group_size;
    const std::string before = LogsBytes(b.get());
    const uint64_t logs_before = b->grp->n_logs;
    char *room = log_group_reserve_encoded(b.get(), log.size());
    if (!c.reserved) {
      EXPECT_EQ(room, nullptr);
      EXPECT_EQ(LogsBytes(b.get()), before);
      EXPECT_EQ(b->loggroup_size, c.group_size);
      EXPECT_EQ(b->grp->n_logs, logs_before);
      continue;
    }
    ASSERT_NE(room, nullptr);
    // The room starts right after the existing bytes. A reused buffer starts empty, so here that
    // is the buffer's start.
    EXPECT_EQ(room, b->grp->logs.buffer + before.size());
    std::memcpy(room, log.data(), log.size());
    EXPECT_EQ(LogsBytes(b.get()), before + log);
    EXPECT_EQ(b->loggroup_size, c.group_size + log.size());
    EXPECT_EQ(b->grp->n_logs, logs_before + 1);
  }
  EXPECT_EQ(log_group_reserve_encoded(nullptr, 1), nullptr);

  // The hook: not called while adds fit, called once before the add that
  // grows the buffer, which then holds every log.
  log_tag spare{};
  // Room for exactly two copies of the log, so the third add must grow the buffer.
  const auto capacity = static_cast<uint32_t>(2 * log.size());
  Builder b(log_group_create_reusing(&spare, capacity, capacity));
  int calls = 0;
  // The hook is a captureless lambda, usable where a function pointer is expected, and it counts
  // calls through the context pointer.
  b->grp->before_logs_move = [](void *context) { ++*static_cast<int *>(context); };
  b->grp->before_logs_move_context = &calls;
  ASSERT_EQ(add_log_encoded(b.get(), log.data(), log.size()), LOG_PRODUCER_OK);
  ASSERT_EQ(add_log_encoded(b.get(), log.data(), log.size()), LOG_PRODUCER_OK);
  EXPECT_EQ(calls, 0);
  // The third log does not fit, so the buffer grows. The hook runs once before that, and the grown
  // buffer still holds all three logs in order.
  ASSERT_EQ(AddPairs(b.get(), 1263563524, pair), LOG_PRODUCER_OK);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(LogsBytes(b.get()), log + log + log);
}

// An owner's state kept with a group is handed back exactly once, when the
// group is destroyed; a group without one, or with a state but no release
// function, is destroyed as before.
TEST(LogBuilderTest, DestroyHandsTheOwnersStateBack) {
  // The release functions are captureless lambdas, so they reach the vector through this static
  // pointer rather than by capture.
  std::vector<void *> released;
  static std::vector<void *> *seen;
  seen = &released;
  int state = 0;
  log_group_builder *b = log_group_create();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->owner_state, nullptr);
  b->owner_state = &state;
  b->release_owner_state = [](void *s) { seen->push_back(s); };
  // Destroying the group calls release_owner_state once with the stored state pointer.
  log_group_destroy(b);
  EXPECT_EQ(released, std::vector<void *>{&state});

  // The group without a state and the group without a release function must each destroy without
  // calling anything, so the released list keeps its single entry.
  log_group_builder *without = log_group_create();
  ASSERT_NE(without, nullptr);
  without->release_owner_state = [](void *s) { seen->push_back(s); };
  log_group_destroy(without);
  log_group_builder *no_function = log_group_create();
  ASSERT_NE(no_function, nullptr);
  no_function->owner_state = &state;
  log_group_destroy(no_function);
  EXPECT_EQ(released.size(), 1u);
}

}  // namespace
