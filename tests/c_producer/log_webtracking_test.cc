// Web-tracking conversion: the exact JSON of a log group, escaping of every
// key and value, and malformed groups refused without reading past them.
#include "c_producer/src/log_webtracking.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "c_producer/src/log_builder.h"
#include "tests/c_producer/producer_test_support.h"

namespace {

using producer_test::Builder;

// Gathers parallel pointer and length arrays for add_log_full. The strings live in the by-value
// kvs for the whole call.
void AddLog(log_group_builder *b, uint32_t time, std::vector<std::pair<std::string, std::string>> kvs) {
  std::vector<char *> keys, values;
  std::vector<size_t> kl, vl;
  for (auto &kv : kvs) {
    keys.push_back(kv.first.data());
    values.push_back(kv.second.data());
    kl.push_back(kv.first.size());
    vl.push_back(kv.second.size());
  }
  ASSERT_EQ(add_log_full(b, time, static_cast<int32_t>(kvs.size()), keys.data(), kl.data(),
                         values.data(), vl.data()),
            LOG_PRODUCER_OK);
}

// Copies the n serialized protobuf bytes of the builder's log group into a string.
std::string Encoded(log_group_builder *b) {
  const char *out = nullptr;
  size_t n = serialize_to_proto_buf_with_malloc(b, &out);
  return std::string(out, n);
}

// Converts protobuf bytes to web-tracking JSON. A null result becomes an empty string, and the
// buffer is released with free.
std::string Json(const std::string &pb) {
  char *out = nullptr;
  size_t n = serialize_pb_buffer_to_webtracking(pb.data(), pb.size(), &out);
  std::string json = out ? std::string(out, n) : std::string();
  std::free(out);
  return json;
}

TEST(WebTrackingTest, EscapesControlQuoteAndBackslashOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001F"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"caf\xc3\xa9 \x7f\xff", "caf\xc3\xa9 \x7f\xff"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(escape_json(tc.in), tc.out);
  }
}

// Expected order: topic, source, then the logs in insertion order, each opened by __time__, then
// the tags. Keys are escaped like values.
TEST(WebTrackingTest, GroupBecomesExactJson) {
  Builder b(log_group_create());
  AddLog(b.get(), 1700000000, {{"k1", "v1"}, {"say", "a \"b\"\n"}});
  AddLog(b.get(), 1263563524, {{"we\"ird", "x"}});
  ASSERT_EQ(add_topic(b.get(), "rum", 3), LOG_PRODUCER_OK);
  ASSERT_EQ(add_source(b.get(), "iOS", 3), LOG_PRODUCER_OK);
  ASSERT_EQ(add_tag(b.get(), "app", 3, "de\tmo", 5), LOG_PRODUCER_OK);
  ASSERT_EQ(add_tag(b.get(), "line", 4, "a\nb", 3), LOG_PRODUCER_OK);
  EXPECT_EQ(Json(Encoded(b.get())),
            "{\"__topic__\":\"rum\",\"__source__\":\"iOS\",\"__logs__\":["
            "{\"__time__\":1700000000,\"k1\":\"v1\",\"say\":\"a \\\"b\\\"\\n\"},"
            "{\"__time__\":1263563524,\"we\\\"ird\":\"x\"}],"
            "\"__tags__\":{\"app\":\"de\\tmo\",\"line\":\"a\\nb\"}}");
}

// Without a source there is no __source__ member, but __tags__ is always written, even when empty.
TEST(WebTrackingTest, TopicWithoutSourceAndNoTags) {
  Builder b(log_group_create());
  AddLog(b.get(), 1700000000, {{"k", "v"}});
  ASSERT_EQ(add_topic(b.get(), "t", 1), LOG_PRODUCER_OK);
  EXPECT_EQ(Json(Encoded(b.get())),
            "{\"__topic__\":\"t\",\"__logs__\":[{\"__time__\":1700000000,\"k\":\"v\"}],\"__tags__\":{}}");
}

// A zero time, even in its long varint form, drops __time__ from the log's object.
TEST(WebTrackingTest, TimeZeroHasNoTimeMember) {
  // A log written by hand: time 0 in the five-byte form, one content.
  const std::string log = std::string("\x08\x80\x80\x80\x80\x00", 6) + "\x12\x06\x0a\x01k\x12\x01v";
  // The 14-byte log fits a one-byte length, so the group is its field tag, that byte and the log.
  std::string pb = "\x0a" + std::string(1, static_cast<char>(log.size())) + log;
  EXPECT_EQ(Json(pb), "{\"__logs__\":[{\"k\":\"v\"}],\"__tags__\":{}}");
}

// Every case must answer 0 and set out to null.
TEST(WebTrackingTest, MalformedGroupsAnswerZero) {
  Builder b(log_group_create());
  AddLog(b.get(), 1700000000, {{"key", "value"}});
  // A well-formed encoding serves as the base, so the cut and extended cases differ from it only
  // by their defect.
  const std::string good = Encoded(b.get());
  ASSERT_FALSE(Json(good).empty());
  struct Case {
    const char *name;
    std::string pb;
  } cases[] = {
      {"empty", ""},
      {"not a log first", "\x1a\x01t"},
      {"cut in the middle", good.substr(0, good.size() - 3)},
      {"length past the end", "\x0a\x7f\x08"},
      {"varint without end", std::string("\x0a\xff\xff\xff\xff\xff\xff", 7)},
      {"length over 32 bits", std::string("\x0a\xff\xff\xff\xff\x7f", 6)},
      {"short time", std::string("\x0a\x02\x08\x01", 4)},
      {"unknown field in a log", std::string("\x0a\x02\x18\x01", 4)},
      {"content with a bad field", std::string("\x0a\x04\x12\x02\x1a\x00", 6)},
      {"unknown group field", good + "\x42\x00"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    // out is preset to a non-null value to show that failure overwrites it with null.
    char *out = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(serialize_pb_buffer_to_webtracking(tc.pb.data(), tc.pb.size(), &out), 0u);
    EXPECT_EQ(out, nullptr);
  }
}

// The JSON keeps the input's compression. raw_length is always the uncompressed JSON length, and
// length is the stored size.
TEST(WebTrackingTest, UploadBufferIsConvertedInItsOwnCompression) {
  Builder b(log_group_create());
  AddLog(b.get(), 1700000000, {{"k", "v"}});
  const std::string expected = "{\"__logs__\":[{\"__time__\":1700000000,\"k\":\"v\"}],\"__tags__\":{}}";
  for (int compressed : {1, 0}) {
    SCOPED_TRACE(compressed);
    lz4_log_buf *in = compressed ? serialize_to_proto_buf_with_malloc_lz4(b.get())
                                 : serialize_to_proto_buf_with_malloc_no_lz4(b.get());
    ASSERT_NE(in, nullptr);
    lz4_log_buf *out = nullptr;
    ASSERT_EQ(pb_to_webtracking(in, &out, compressed), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->raw_length, expected.size());
    std::string json(expected.size(), '\0');
    // Decompressing into exactly raw_length bytes must consume the whole LZ4 block.
    if (compressed) {
      ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char *>(out->data), json.data(),
                                    static_cast<int>(out->length), static_cast<int>(json.size())),
                static_cast<int>(json.size()));
    } else {
      json.assign(reinterpret_cast<const char *>(out->data), out->length);
    }
    EXPECT_EQ(json, expected);
    free_lz4_log_buf(out);
    // A buffer that does not decompress is left to be posted as it is.
    in->raw_length += 7;
    out = reinterpret_cast<lz4_log_buf *>(0x1);
    // The failure answers -1 and clears the preset out, leaving the input buffer owned by the
    // caller.
    EXPECT_EQ(pb_to_webtracking(in, &out, compressed), -1);
    EXPECT_EQ(out, nullptr);
    free_lz4_log_buf(in);
  }
}

}  // namespace
