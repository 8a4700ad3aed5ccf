// Decoders of the collector: log groups, uploads, the configuration
// exchange and file, query strings and dates, JSON lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/collector/test_encoder.h"
#include "tools/collector/config_exchange.h"
#include "tools/collector/config_file.h"
#include "tools/collector/https_server.h"
#include "tools/collector/log_group.h"
#include "tools/collector/received_log.h"
#include "tools/collector/upload_decoder.h"

namespace collector {
namespace {

using collector_test::EncodeGroup;
using collector_test::EncodeLog;
using collector_test::Group;
using collector_test::Lz4;

std::string Hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

const std::string kOneLog = "0A 0E 08 84 E6 C1 DA 04 12 06 0A 01 6B 12 01 76";

// Pins the test encoder to the reference bytes before anything else, so every later test that
// builds its input with EncodeLog or EncodeGroup is checking the decoder against an encoding
// already known to be right.
TEST(LogGroupDecoderTest, DecodesTheReferenceLog) {
  // The test encoder must produce the reference bytes, or the other tests
  // would check nothing.
  ASSERT_EQ(EncodeLog(1263563524, {{"k", "v"}}), Hex(kOneLog));
  // DecodedLogGroup is filled in place; a fresh one per decode keeps logs from an earlier call
  // from leaking into the counts checked here.
  DecodedLogGroup group;
  ASSERT_TRUE(DecodeLogGroup(Hex(kOneLog), &group).ok());
  ASSERT_EQ(group.logs.size(), 1u);
  EXPECT_EQ(group.logs[0].time, 1263563524u);
  EXPECT_EQ(group.logs[0].time_length, 5u);
  EXPECT_EQ(group.logs[0].contents, (std::vector<KeyValue>{{"k", "v"}}));
  // Source and topic are optional: with no such field in the bytes they stay empty, unlike the
  // next test, where setting them makes them present.
  EXPECT_FALSE(group.source.has_value());
  EXPECT_FALSE(group.topic.has_value());
}

TEST(LogGroupDecoderTest, DecodesLogsTopicSourceAndTagsInOrder) {
  // At 200 bytes the value is above 127, so its protobuf length prefix needs two varint bytes
  // instead of one, which covers lengths that span several bytes.
  std::string long_value(200, 'x');
  Group g;
  // The content with an empty key and value and the log with no contents at all must both decode;
  // an empty string is still a present field, unlike the rejected cases below, whose content
  // messages lack the key or value field entirely.
  g.logs = {{1263563524, {{"event_type", "custom"}, {"big", long_value}, {"", ""}}},
            {1700000000, {}},
            {1700000001, {{"a", "1"}}}};
  g.topic = "t";
  g.source = "iOS";
  g.tags = {{"__pack_id__", "0123456789ABCDEF-1A"}, {"k2", "v2"}};
  DecodedLogGroup group;
  ASSERT_TRUE(DecodeLogGroup(EncodeGroup(g), &group).ok());
  ASSERT_EQ(group.logs.size(), 3u);
  EXPECT_EQ(group.logs[0].contents,
            (std::vector<KeyValue>{{"event_type", "custom"}, {"big", long_value}, {"", ""}}));
  EXPECT_TRUE(group.logs[1].contents.empty());
  EXPECT_EQ(group.logs[2].time, 1700000001u);
  EXPECT_EQ(group.topic, "t");
  EXPECT_EQ(group.source, "iOS");
  // Tags come back as an ordered list, not a map, so the order they were written in is part of
  // what is checked.
  EXPECT_EQ(group.tags, (std::vector<KeyValue>{{"__pack_id__", "0123456789ABCDEF-1A"}, {"k2", "v2"}}));
}

TEST(LogGroupDecoderTest, SkipsUnknownFields) {
  // Field 5 (varint) and field 2 (bytes) at group level, field 9 inside a log.
  std::string bytes = Hex("28 07 12 02 61 62") +
                      collector_test::Field(0x0A, Hex("08 01 48 05") +
                                                      collector_test::Field(0x12, Hex("0A 01 6B 12 01 76")));
  DecodedLogGroup group;
  Status s = DecodeLogGroup(bytes, &group);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_EQ(group.logs.size(), 1u);
  // A time of 1 proves the decoder read the log's own time field and passed over the unknown field
  // beside it without losing its place in the buffer.
  EXPECT_EQ(group.logs[0].time, 1u);
  EXPECT_EQ(group.logs[0].contents, (std::vector<KeyValue>{{"k", "v"}}));
}

TEST(LogGroupDecoderTest, RejectsMalformedGroups) {
  // Each case pairs a readable name with hex bytes that must be refused; the names state which
  // rule of the format each buffer breaks, and SCOPED_TRACE puts that name into any failure
  // output.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"log length past the end", "0A 0E 08 84 E6 C1 DA 04 12 06 0A 01 6B 12 01"},
      {"log tag alone", "0A"},
      {"truncated time", "0A 02 08 84"},
      {"log without time", "0A 02 12 00"},
      {"time above 32 bits", "0A 06 08 80 80 80 80 10"},
      {"time as bytes", "0A 03 0A 01 00"},
      {"logs field as varint", "08 01"},
      {"content without key or value", "0A 04 08 01 12 00"},
      {"content without value", "0A 07 08 01 12 03 0A 01 6B"},
      {"content without key", "0A 07 08 01 12 03 12 01 76"},
      {"tag without value", "32 03 0A 01 6B"},
      {"source as varint", "20 01"},
      {"group wire type", "0B"},
      {"field number 0", "02 00"},
      {"eleven-byte varint", "0A 0C 08 FF FF FF FF FF FF FF FF FF FF 01"},
      {"fixed64 cut short", "29 01 02 03"},
      {"length above the buffer", "0A FF FF FF FF 0F"},
  };
  for (const auto& [name, hex] : cases) {
    SCOPED_TRACE(name);
    DecodedLogGroup group;
    Status s = DecodeLogGroup(Hex(hex), &group);
    EXPECT_FALSE(s.ok());
    // A refusal must come with a reason, so the collector can report why an upload was turned away
    // rather than only that it failed.
    EXPECT_FALSE(s.message().empty());
  }
}

TEST(LogGroupDecoderTest, EveryTruncationOfALogFails) {
  std::string full = Hex(kOneLog);
  // Every cut from 1 byte up to one byte short of the whole log must fail, so no prefix of a valid
  // log is ever taken as a complete one. The empty input is not among these cuts.
  for (size_t n = 1; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    DecodedLogGroup group;
    EXPECT_FALSE(DecodeLogGroup(full.substr(0, n), &group).ok());
  }
}

// One upload as the decoder sees it: a nullopt header means the request did not carry that header
// at all, which is a different case from a header sent with an empty value.
struct UploadCase {
  const char* name;
  std::optional<std::string> api, compress, raw_size;
  std::string body;
};

TEST(UploadDecoderTest, AcceptsAValidUpload) {
  Group g;
  g.logs = {{1263563524, {{"k", "v"}}}, {1263563525, {{"k", "w"}}}};
  g.source = "iOS";
  g.tags = {{"__pack_id__", "ABC-1"}};
  std::string raw = EncodeGroup(g);
  // The three values are the API version, the compression type and the raw size as decimal text;
  // the raw size is the length before LZ4 compression, not the length of the body on the wire.
  UploadHeaders h{"0.6.0", "lz4", std::to_string(raw.size())};
  DecodedLogGroup group;
  // The cap passed here limits the raw size an upload may declare; the other tests pass a much
  // smaller cap to reach the limit cheaply.
  Status s = DecodeUpload(h, Lz4(raw), kDefaultMaxRawBodySize, &group);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_EQ(group.logs.size(), 2u);
  EXPECT_EQ(group.logs[1].contents[0].value, "w");
  EXPECT_EQ(group.source, "iOS");
}

TEST(UploadDecoderTest, RejectsBadHeadersAndBodies) {
  std::string raw = EncodeGroup({{{1263563524, {{"k", "v"}}}}, "", "iOS", {}});
  std::string body = Lz4(raw);
  std::string size = std::to_string(raw.size());
  // Dropping the last three bytes gives a protobuf that no longer parses. It is compressed on its
  // own and paired with its own true size, so only the protobuf stage can fail, not the size check
  // or LZ4.
  std::string truncated_raw = raw.substr(0, raw.size() - 3);
  // A 1024-byte cap is far above this single small log, so only the case that declares cap + 1
  // reaches the limit.
  const size_t cap = 1024;
  // The declared raw size must be plain decimal digits, with no sign or trailing characters, must
  // not be zero, must fit in 64 bits and must not exceed the cap. It must also equal the
  // decompressed length exactly: one byte more or one byte less both fail. A body sent
  // uncompressed under an lz4 header is refused as well.
  const std::vector<UploadCase> cases = {
      {"missing apiversion", std::nullopt, "lz4", size, body},
      {"wrong apiversion", "0.5.0", "lz4", size, body},
      {"missing compresstype", "0.6.0", std::nullopt, size, body},
      {"compresstype deflate", "0.6.0", "deflate", size, body},
      {"missing bodyrawsize", "0.6.0", "lz4", std::nullopt, body},
      {"empty bodyrawsize", "0.6.0", "lz4", "", body},
      {"signed bodyrawsize", "0.6.0", "lz4", "+" + size, body},
      {"bodyrawsize with junk", "0.6.0", "lz4", size + "a", body},
      {"bodyrawsize 0", "0.6.0", "lz4", "0", body},
      {"bodyrawsize above the cap", "0.6.0", "lz4", std::to_string(cap + 1), body},
      {"bodyrawsize overflowing 64 bits", "0.6.0", "lz4", "99999999999999999999999", body},
      {"bodyrawsize one too many", "0.6.0", "lz4", std::to_string(raw.size() + 1), body},
      {"bodyrawsize one too few", "0.6.0", "lz4", std::to_string(raw.size() - 1), body},
      {"empty body", "0.6.0", "lz4", size, ""},
      {"garbage instead of LZ4", "0.6.0", "lz4", size, "\xF0\xFF\xFF\xFF garbage"},
      {"truncated protobuf", "0.6.0", "lz4", std::to_string(truncated_raw.size()), Lz4(truncated_raw)},
      {"plain body under lz4 header", "0.6.0", "lz4", size, raw},
  };
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedLogGroup group;
    Status s = DecodeUpload(UploadHeaders{c.api, c.compress, c.raw_size}, c.body, cap, &group);
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(s.message().empty());
  }
}

TEST(UploadDecoderTest, RefusesClaimsBeyondWhatTheBlockCanHold) {
  // 64 MiB claimed for a 10-byte body is refused before any allocation.
  std::string raw;
  // The second argument is the claimed raw size: 64u << 20 is 67108864 bytes. A 10-byte block
  // cannot expand that far, so the claim is refused without allocating for it.
  Status s = DecompressBody(std::string(10, '\x10'), 64u << 20, &raw);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("more than"), std::string::npos) << s.message();
  // 67108864 is exactly 64 << 20. It is accepted and 67108865 is not, so the default cap is
  // inclusive at 64 MiB.
  EXPECT_EQ(ParseRawSize("67108864", kDefaultMaxRawBodySize), 67108864u);
  EXPECT_EQ(ParseRawSize("67108865", kDefaultMaxRawBodySize), std::nullopt);
}

TEST(ConfigExchangeTest, DecodesTheFirstRequestOfAnAgent) {
  std::string bytes = collector_test::FirstConfigRequest();
  // Checking the length first fixes the helper's output, so the field checks below always run
  // against the same request bytes.
  ASSERT_EQ(bytes.size(), 143u);
  ConfigRequest r;
  Status s = DecodeConfigRequest(bytes, &r);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(r.sequence, 1u);
  EXPECT_EQ(r.constant, 2u);
  EXPECT_EQ(r.instance_id, "dev1");
  EXPECT_EQ(r.agent_type, "rum_app_sdk");
  EXPECT_EQ(r.attributes, (std::vector<KeyValue>{{"workspace", "w1"}, {"service", "s1"}}));
  ASSERT_EQ(r.entries.size(), 2u);
  // A version of -1 with no content is what an agent sends for an entry it does not hold yet; the
  // selection test below treats such entries as due a full send.
  EXPECT_EQ(r.entries[0], (ConfigEntry{"rum_app_config", -1, std::nullopt}));
  EXPECT_EQ(r.entries[1], (ConfigEntry{"rum_web_config", -1, std::nullopt}));
  EXPECT_EQ(r.flag, 1u);
  ASSERT_TRUE(r.opaque.has_value());
  EXPECT_EQ(r.opaque->first, -1);
  EXPECT_EQ(r.opaque->second, -1);
}

// Besides the cut copies of a valid request, each hand-built buffer puts a single field into the
// wrong wire type or cuts it short inside a nested message. An empty buffer is refused too, so a
// request must carry some fields.
TEST(ConfigExchangeTest, RejectsMalformedRequests) {
  std::string good = collector_test::FirstConfigRequest();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"cut in the middle", good.substr(0, 60)},
      {"cut in the last varint", good.substr(0, good.size() - 1)},
      {"instance id as varint", Hex("20 05")},
      {"sequence as bytes", Hex("12 01 00")},
      {"entry version as bytes", Hex("5A 05 12 03 61 62 63")},
      {"opaque truncated inside", Hex("72 02 18 FF")},
      {"attribute name as varint", Hex("32 04 A2 06 01 08")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ConfigRequest r;
    EXPECT_FALSE(DecodeConfigRequest(bytes, &r).ok());
  }
}

TEST(ConfigExchangeTest, ResponseRoundTripsAndStartsWithFieldOne) {
  ConfigResponse out;
  out.text = "req-1";
  out.entries = {{"rum_app_config", 3, R"({"enable":true})"}, {"rum_web_config", -1, ""}};
  out.flag = 1;
  out.opaque = ConfigOpaque{7, -1, "10.1.2.3"};
  std::string bytes = EncodeConfigResponse(out);
  ASSERT_FALSE(bytes.empty());
  // The first byte is the tag of field one, so the text is written before the entries and the rest
  // of the response.
  EXPECT_EQ(bytes[0], '\x0A');
  // Versions and opaque numbers are 64-bit varints: -1 takes ten bytes.
  EXPECT_NE(bytes.find("\x10" + collector_test::MinusOne()), std::string::npos);
  EXPECT_NE(bytes.find("\x30" + collector_test::MinusOne()), std::string::npos);
  ConfigResponse back;
  Status s = DecodeConfigResponse(bytes, &back);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(back.text, "req-1");
  // The entries are compared whole, so the empty content of the -1 entry must come back as a
  // present empty string, not as an absent value.
  EXPECT_EQ(back.entries, out.entries);
  EXPECT_EQ(back.flag, 1);
  EXPECT_EQ(back.opaque, out.opaque);

  ConfigResponse rejected;
  // The same output object is reused for both refusals; the only thing checked is that an empty
  // buffer and a buffer that is not a response both fail.
  EXPECT_FALSE(DecodeConfigResponse(Hex("08 01"), &rejected).ok());
  EXPECT_FALSE(DecodeConfigResponse("", &rejected).ok());
}

// Only entries the client names are considered, and they come back in the request's order. An
// entry is sent when its configured version differs from the one held, even if the configured
// version is lower (held 9, configured 3, so 3 is sent). A type with no configuration gets
// nothing. A configured entry with no content means removal: it is sent as version -1 with empty
// content, unless the client already holds -1.
TEST(ConfigExchangeTest, SelectsTheEntriesTheClientLacks) {
  const std::vector<ConfigEntry> configured = {
      {"rum_web_config", 2, "web"}, {"rum_app_config", 3, "app"}, {"other", 1, "x"}};
  // Builds a request that carries only the held entries and leaves every other field at its
  // default, since these cases vary nothing else.
  auto request = [](std::vector<ConfigEntry> held) {
    ConfigRequest r;
    r.entries = std::move(held);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<ConfigEntry> configured;
    std::vector<ConfigEntry> held;
    std::vector<ConfigEntry> expected;
  };
  const std::vector<Case> cases = {
      {"first pull gets both, in the request's order", configured,
       {{"rum_app_config", -1, {}}, {"rum_web_config", -1, {}}},
       {{"rum_app_config", 3, "app"}, {"rum_web_config", 2, "web"}}},
      {"current version is left out", configured,
       {{"rum_app_config", 3, {}}, {"rum_web_config", -1, {}}},
       {{"rum_web_config", 2, "web"}}},
      {"a lower configured version still replaces", configured,
       {{"rum_app_config", 9, {}}}, {{"rum_app_config", 3, "app"}}},
      {"unconfigured type gets nothing", configured, {{"rum_x", -1, {}}}, {}},
      {"removal is sent with empty content", {{"rum_web_config", -1, std::nullopt}},
       {{"rum_web_config", 4, {}}}, {{"rum_web_config", -1, ""}}},
      {"nothing to remove", {{"rum_web_config", -1, std::nullopt}},
       {{"rum_web_config", -1, {}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SelectConfigEntries(c.configured, request(c.held)), c.expected);
  }
}

TEST(ConfigFileTest, ReadsEntriesWithVersionsAndContent) {
  std::vector<ConfigEntry> entries;
  // Content may be a JSON object, which is stored as serialized text, or a string, which is stored
  // as given. When version is missing it defaults to 1, as the second entry shows.
  Status s = ParseConfigJson(
      R"({"rum_app_config": {"version": 3, "content": {"enable": true, "session": {"sampling": 100}}},
          "rum_web_config": {"content": "{\"enable\":false}"}})",
      &entries);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].type, "rum_app_config");
  EXPECT_EQ(entries[0].version, 3);
  // The object content is stored as text, so it is parsed again and checked by structure, because
  // the spacing and key order of the serialized form are not fixed here.
  auto content = plat::Value::ParseJson(*entries[0].content);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ((*content)["session"]["sampling"].AsInt(), 100);
  EXPECT_EQ(entries[1].version, 1);
  EXPECT_EQ(entries[1].content, R"({"enable":false})");
}

TEST(ConfigFileTest, RejectsMalformedFiles) {
  // The file must be a JSON object whose values are objects, each with content given as an object
  // or a string; a version given as a string is refused rather than converted.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"not JSON", "{"},
      {"not an object", "[1]"},
      {"entry not an object", R"({"rum_app_config": 3})"},
      {"version not an integer", R"({"rum_app_config": {"version": "3", "content": {}}})"},
      {"missing content", R"({"rum_app_config": {"version": 3}})"},
      {"content a number", R"({"rum_app_config": {"content": 5}})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    std::vector<ConfigEntry> entries;
    EXPECT_FALSE(ParseConfigJson(text, &entries).ok());
  }
  std::vector<ConfigEntry> entries;
  Status s = LoadConfigFile("/nonexistent/collector-config.json", &entries);
  EXPECT_FALSE(s.ok());
  // A file that cannot be read fails with its path in the message, so the operator can see which
  // file was meant.
  EXPECT_NE(s.message().find("/nonexistent/collector-config.json"), std::string::npos);
}

TEST(HttpTextTest, DecodesQueriesInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Percent escapes are decoded in both keys and values, with lowercase hex allowed, so %41%4a
  // gives "AJ". A '+' is left as it is, empty segments between '&' are skipped, and a key with no
  // '=' gets an empty value. Incomplete escapes such as "%4" or a trailing "%" are kept as literal
  // text. Repeated keys are all kept, in order, and an empty query gives an empty list.
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"deviceId=d%201&version=2.0.2&workspace=&service_id=s1",
       {{"deviceId", "d 1"}, {"version", "2.0.2"}, {"workspace", ""}, {"service_id", "s1"}}},
      {"a+b=%41%4a&&flag&bad=%4&end=%", {{"a+b", "AJ"}, {"flag", ""}, {"bad", "%4"}, {"end", "%"}}},
      {"z=1&a=2&z=3", {{"z", "1"}, {"a", "2"}, {"z", "3"}}},
      {"", {}},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(DecodeQuery(query), expected);
  }
}

TEST(HttpTextTest, FormatsDates) {
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(1263563524), "Fri, 15 Jan 2010 13:52:04 GMT");
}

TEST(ReceivedLogTest, JsonLineCarriesContextAndStaysValidUtf8) {
  ReceivedLog log;
  log.upload = 2;
  log.time = 1263563524;
  log.contents = {{"k", "v"}, {"bad", "a\xFF\xC3"}, {"é", "\xE2\x82\xAC"}};
  log.source = "iOS";
  log.tags = {{"__pack_id__", "P-1"}};
  log.query = {{"deviceId", "d1"}, {"workspace", "w1"}};
  log.client_ip = "127.0.0.1";
  std::string line = log.ToJsonLine();
  // One record per line means the output can be read line by line, so the JSON must not contain a
  // raw newline.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto v = plat::Value::ParseJson(line);
  ASSERT_TRUE(v.has_value()) << line;
  EXPECT_EQ((*v)["upload"].AsInt(), 2);
  EXPECT_EQ((*v)["time"].AsInt(), 1263563524);
  EXPECT_EQ((*v)["contents"]["k"].AsString(), "v");
  // Each byte that is not part of valid UTF-8 becomes its own U+FFFD, encoded as EF BF BD. Here
  // 0xFF and the unfinished lead byte 0xC3 give two replacements after the "a".
  EXPECT_EQ((*v)["contents"]["bad"].AsString(), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ((*v)["contents"]["é"].AsString(), "\xE2\x82\xAC");
  EXPECT_EQ((*v)["source"].AsString(), "iOS");
  // A topic that was never set is left out of the JSON line, not written as an empty string.
  EXPECT_FALSE(v->Contains("topic"));
  EXPECT_EQ((*v)["tags"]["__pack_id__"].AsString(), "P-1");
  EXPECT_EQ((*v)["query"]["deviceId"].AsString(), "d1");
  EXPECT_EQ((*v)["client_ip"].AsString(), "127.0.0.1");
}

TEST(ReceivedLogTest, SanitizesOverlongSurrogateAndOutOfRangeSequences) {
  const std::string bad = "\xEF\xBF\xBD";
  // Replacement is done byte by byte: an overlong two-byte form gives two U+FFFD, a surrogate
  // gives three, a code point above U+10FFFF gives four, and a cut-off sequence gives one per
  // byte. A valid four-byte sequence passes through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xC0\x80", bad + bad},
      {"\xED\xA0\x80", bad + bad + bad},
      {"\xF4\x90\x80\x80", bad + bad + bad + bad},
      {"\xE2\x82", bad + bad},
      {"ok\xF0\x9F\x98\x80", "ok\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(SanitizeUtf8(in), expected);
  }
}

}  // namespace
}  // namespace collector
