/*
 * Tests Base64 encoding, the splitting of URLs into host, port and path, and the writing of trace
 * headers: "traceparent" and "sw8", by the hub, by the text map propagators and by
 * TVKWriteTraceHeaders. Local helpers decode Base64 and split an sw8 value into its eight fields,
 * so each field can be checked against the event's ids, the URL and the application texts it came
 * from. TraceHeaderTest records a fresh event before each test. Its Inject wraps
 * hub_->injectTraceHeader and returns headers only when the operation block ran.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/event/TVKTelemetry.h"
#include "core/event/TVKTextMapPropagator.h"
#include "core/utils/NSString+TVK.h"
#include "event_test_support.h"

namespace {

using tvk_test::HubTest;

// Standard Base64 decoding; nullopt for text that is not canonical Base64
// (wrong length, bad characters or misplaced padding).
std::optional<std::string> Base64Decode(const std::string& in) {
  // The position of a character in this table is its 6-bit value.
  static const std::string kTable =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each group of four characters gives at most three bytes, so any other length is rejected; an
  // empty input gives an empty string.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t n = 0;
    // Counts the '=' characters in the current group.
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=') {
        // Padding may only appear in the last group and only at positions 2 and 3, so a group has
        // at most two '=' characters.
        if (i + 4 != in.size() || j < 2) return std::nullopt;
        ++pad;
        // Shifting for each '=' keeps the 24-bit layout, so the real bytes stay in the top
        // positions.
        n <<= 6;
        continue;
      }
      // A data character after '=' rejects the input, for example "Zg=a".
      if (pad > 0) return std::nullopt;
      size_t v = kTable.find(c);
      if (v == std::string::npos) return std::nullopt;
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    // The top byte is always written; "Zm8=" has pad 1 and gives the two bytes "fo", while "Zg=="
    // has pad 2 and gives only "f".
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// Empty fields are kept: "a--b" gives "a", "" and "b", a trailing separator gives a trailing empty
// part, and an empty string gives one empty part.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs up to s.size() inclusive so that the text after the last separator is also pushed.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The SkyWalking v3 cross-process propagation header ("sw8"): eight fields
// separated by "-": sample flag (0 or 1), trace id, parent trace segment id
// (both Base64), parent span id (a decimal integer), then Base64 of parent
// service, parent service instance, parent endpoint and the network address
// the client used for the target. Answers the decoded fields.
std::vector<std::string> ParseSw8(const std::string& header) {
  std::vector<std::string> fields = Split(header, '-');
  EXPECT_EQ(fields.size(), 8u) << header;
  // Returns an empty vector so that the caller's ASSERT on a size of 8 stops the test, instead of
  // indexing missing fields.
  if (fields.size() != 8) return {};
  EXPECT_TRUE(fields[0] == "0" || fields[0] == "1") << header;
  EXPECT_TRUE(std::regex_match(fields[3], std::regex("-?[0-9]+"))) << header;
  // Fields 0 and 3 are copied as text and the others are decoded; a field that fails to decode is
  // recorded as a failure and becomes "".
  std::vector<std::string> decoded(8);
  decoded[0] = fields[0];
  decoded[3] = fields[3];
  for (int i : {1, 2, 4, 5, 6, 7}) {
    std::optional<std::string> d = Base64Decode(fields[i]);
    EXPECT_TRUE(d.has_value()) << "field " << i << " of " << header;
    decoded[i] = d.value_or("");
  }
  return decoded;
}

TEST(Base64Test, StandardVectors) {
  const std::pair<const char*, const char*> kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, encoded] : kCases) {
    SCOPED_TRACE(plain);
    // The "\xff\xfe" case checks that bytes above 0x7f are encoded from their unsigned value,
    // which gives "//4=".
    EXPECT_EQ(TVKBase64Encode(plain), encoded);
  }
}

TEST(URLPartsTest, HostPortAndPath) {
  struct Case {
    const char* url;
    const char* host;
    std::optional<std::string> port;
    const char* path;
  } const kCases[] = {
      {"https://api.example.com:8443/v1/items?x=1#f", "api.example.com", "8443", "/v1/items"},
      {"https://api.example.com", "api.example.com", std::nullopt, ""},
      {"https://api.example.com?q=1", "api.example.com", std::nullopt, ""},
      {"http://api.example.com/", "api.example.com", std::nullopt, "/"},
      {"https://user:pw@h.example.com:80/a%20b", "h.example.com", "80", "/a b"},
      {"http://[::1]:8080/x", "::1", "8080", "/x"},
      {"http://h.example.com:/x", "h.example.com", std::nullopt, "/x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    std::optional<TVKURLParts> parts = TVKParseURL(c.url);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->host, c.host);
    // The port is compared as an optional: no port and an empty port after ':' both give nullopt.
    EXPECT_EQ(parts->port, c.port);
    // The path leaves out the query and the fragment, is percent-decoded ("/a%20b" becomes "/a b")
    // and is "" when the URL has none.
    EXPECT_EQ(parts->path, c.path);
  }
  // These are rejected: an empty text, a text without a scheme, a relative path, a port that is
  // not a number and an IPv6 bracket that is never closed.
  for (const char* bad : {"", "no scheme", "/relative/path", "http://h:port/x", "http://[::1/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(TVKParseURL(bad).has_value());
  }
}

class TraceHeaderTest : public HubTest {
 protected:
  std::optional<TVKHeaderMap> Inject(const std::string& url,
                                     const std::vector<TVKTracingRuleHeaders>& rules) {
    std::optional<TVKHeaderMap> got;
    bool ok = hub_->injectTraceHeader(url, rules, event_,
                                      [&](const TVKHeaderMap& headers) { got = headers; });
    // A true answer must come with exactly one call of the block, and a false answer with none.
    EXPECT_EQ(ok, got.has_value());
    return got;
  }
  void SetUp() override {
    HubTest::SetUp();
    // A fresh event before each test gives the injections a trace id and a span id to write.
    event_ = hub_->recordEvent("Resouce: GET /x", {}, false, false);
  }
  std::shared_ptr<VynEvent> event_;
};

TEST_F(TraceHeaderTest, TraceparentHasVersionIdsAndSampledFlag) {
  // "tracecontext" (the configuration's default protocol) names the same
  // header as "w3c"; rules naming it twice still give one header.
  const std::vector<std::vector<TVKTracingRuleHeaders>> rule_sets = {
      {{true, {"w3c"}}, {true, {"w3c"}}},
      {{true, {"tracecontext"}}},
      {{true, {"w3c"}}, {true, {"tracecontext"}}},
  };
  for (const auto& rules : rule_sets) {
    // Labels the case by the protocol named in the last rule.
    SCOPED_TRACE(rules.back().protocols[0]);
    auto headers = Inject("https://api.example.com/v1", rules);
    ASSERT_TRUE(headers.has_value());
    ASSERT_EQ(headers->size(), 1u);
    const std::string& tp = headers->at("traceparent");
    // The length is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55: version, trace id, span id and flags with
    // their dashes.
    EXPECT_EQ(tp.size(), 55u);
    EXPECT_TRUE(std::regex_match(tp, std::regex("00-[0-9a-f]{32}-[0-9a-f]{16}-01"))) << tp;
    // The header is built from the event's own ids, with the flags fixed at "01".
    EXPECT_EQ(tp, "00-" + event_->traceId() + "-" + event_->spanId() + "-01");
  }
}

TEST_F(TraceHeaderTest, Sw8FieldsDecodeBackToTheirSources) {
  struct Case {
    std::string url;
    std::string endpoint;
    std::string address;
  };
  // Hosts that make "host:port" short and long.
  const std::string long_host = std::string(150, 'h') + ".example.com";
  // 122 + 3 bytes of host plus ":44" make the 128.
  const std::string mid_host = std::string(122, 'm') + ".io";  // "host:port" of exactly 128 bytes
  const Case kCases[] = {
      {"https://api.example.com:8443/v1/items?x=1", "/v1/items", "api.example.com:8443"},
      {"https://api.example.com", "/", "api.example.com"},
      {"http://api.example.com/", "/", "api.example.com"},
      {"https://api.example.com/orders/42", "/orders/42", "api.example.com"},
      {"http://10.0.0.2:80/a%2Fb", "/a/b", "10.0.0.2:80"},
      {"http://u:p@[::1]:8080/x#f", "/x", "::1:8080"},
      {"https://" + long_host + ":8443/deep/path?q=%41", "/deep/path", long_host + ":8443"},
      {"https://" + mid_host + ":44/x", "/x", mid_host + ":44"},
      {"https://" + long_host + "/x", "/x", long_host},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    auto headers = Inject(c.url, {{true, {"sw8"}}});
    ASSERT_TRUE(headers.has_value());
    ASSERT_EQ(headers->count("sw8"), 1u);
    std::vector<std::string> f = ParseSw8(headers->at("sw8"));
    ASSERT_EQ(f.size(), 8u);
    // The sample flag is "1" and the parent span id is "0" in every case.
    EXPECT_EQ(f[0], "1");
    EXPECT_EQ(f[1], event_->traceId());
    EXPECT_EQ(f[2], event_->spanId());
    EXPECT_EQ(f[3], "0");
    // The service and the instance come from the application's identifier and its version text.
    EXPECT_EQ(f[4], "com.example.shop");
    EXPECT_EQ(f[5], "1.2.3 (45)");
    EXPECT_EQ(f[6], c.endpoint);
    EXPECT_EQ(f[7], c.address);
  }
}

// One thread writing sw8 for request after request: each value names its
// own ids, URL and application texts, whichever of them changed since the
// one before (the same URL again, another URL, other texts for the same
// URL, a URL that is not absolute in between).
TEST(Sw8SequenceTest, EachValueNamesItsOwnRequest) {
  // Fields 3 and 4 hold the texts already Base64-encoded; shop_update reuses shop's identifier,
  // and other_app reuses shop's version.
  const TVKTraceAppTexts shop{1, "1.2.3 (45)", NSStringTVK::tvk_base64Encode("com.example.shop"),
                              NSStringTVK::tvk_base64Encode("1.2.3 (45)")};
  const TVKTraceAppTexts shop_update{2, "1.2.4 (46)", shop.identifier_base64,
                                     NSStringTVK::tvk_base64Encode("1.2.4 (46)")};
  const TVKTraceAppTexts other_app{3, "1.2.3 (45)", NSStringTVK::tvk_base64Encode("com.example.other"),
                                   shop.version_base64};
  struct Step {
    const char* url;
    const TVKTraceAppTexts* app;
    const char* endpoint;  // nullptr: no sw8
    const char* address;
  } const kSteps[] = {
      {"https://api.example.com:8443/v1/items", &shop, "/v1/items", "api.example.com:8443"},
      {"https://api.example.com:8443/v1/items", &shop, "/v1/items", "api.example.com:8443"},
      {"https://api.example.com/v1/items", &shop, "/v1/items", "api.example.com"},
      {"https://api.example.com/v1/items", &shop_update, "/v1/items", "api.example.com"},
      {"https://api.example.com/v1/items", &other_app, "/v1/items", "api.example.com"},
      {"/v1/items", &other_app, nullptr, nullptr},
      {"https://api.example.com/v1/items", &other_app, "/v1/items", "api.example.com"},
      {"https://api.example.com/v1/items", &shop, "/v1/items", "api.example.com"},
      {"", &shop, nullptr, nullptr},
  };
  // One headers value is reused across all steps, so each call must overwrite or clear whatever
  // the step before left in it.
  TVKTraceHeaders headers;
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& step = kSteps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << ": " << step.url);
    // 30 fixed hex digits plus the two digits of 10 + i give a 32-character trace id that differs
    // at each step; the span id gets 14 + 2 = 16 characters in the same way.
    const std::string trace_id = "4bf92f3577b34da6a3ce929d0e0e47" + std::to_string(10 + i);
    const std::string span_id = "00f067aa0ba902" + std::to_string(10 + i);
    TVKWriteTraceHeaders(trace_id, span_id, step.url, {false, true}, *step.app, headers);
    if (step.endpoint == nullptr) {
      // A relative or empty URL must leave sw8 empty, not keep the value from the step before.
      EXPECT_EQ(headers.sw8, "");
      continue;
    }
    std::vector<std::string> f = ParseSw8(headers.sw8);
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[1], trace_id);
    EXPECT_EQ(f[2], span_id);
    // ParseSw8 has already decoded field 4, so it is compared with the decoded identifier of the
    // step's app.
    EXPECT_EQ(f[4], *NSStringTVK::tvk_base64Decode(step.app->identifier_base64));
    EXPECT_EQ(f[5], step.app->version);
    EXPECT_EQ(f[6], step.endpoint);
    EXPECT_EQ(f[7], step.address);
  }
}

TEST_F(TraceHeaderTest, BothProtocolsFromSeveralRules) {
  auto headers = Inject("https://api.example.com/x",
                        {{true, {"sw8"}}, {false, {"bogus"}}, {true, {"w3c", "sw8"}}});
  ASSERT_TRUE(headers.has_value());
  EXPECT_EQ(headers->size(), 2u);
  EXPECT_EQ(headers->count("traceparent"), 1u);
  EXPECT_EQ(headers->count("sw8"), 1u);
}

TEST_F(TraceHeaderTest, DisabledOrUnknownProtocolsStillCallTheBlock) {
  // The block is still called, with an empty map, so Inject returns a value.
  auto disabled = Inject("https://api.example.com/x", {{false, {"w3c", "sw8"}}});
  ASSERT_TRUE(disabled.has_value());
  EXPECT_TRUE(disabled->empty());
  auto unknown = Inject("https://api.example.com/x", {{true, {"b3", "jaeger"}}, {true, {}}});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->empty());
}

TEST_F(TraceHeaderTest, NothingWithoutRulesUrlOrEvent) {
  int calls = 0;
  auto count = [&](const TVKHeaderMap&) { ++calls; };
  // Empty rules, a missing URL and a null event each answer false without calling the block.
  EXPECT_FALSE(hub_->injectTraceHeader("https://a.example.com/", {}, event_, count));
  EXPECT_FALSE(hub_->injectTraceHeader(std::nullopt, {{true, {"w3c"}}}, event_, count));
  EXPECT_FALSE(
      hub_->injectTraceHeader("https://a.example.com/", {{true, {"w3c"}}}, nullptr, count));
  EXPECT_EQ(calls, 0);
  // Without an operation block the answer is still YES.
  EXPECT_TRUE(
      hub_->injectTraceHeader("https://a.example.com/", {{true, {"w3c"}}}, event_, nullptr));
}

TEST(PropagatorTest, NothingForEmptyContextOrSetter) {
  TVKHeaderMap carrier;
  TVKTextMapSetter setter = [](TVKHeaderMap& c, const std::string& k, const std::string& v) {
    c[k] = v;
  };
  VynContext empty_trace("", "00abbad3b4a0df1b");
  VynContext good("4bf92f3577b34da6a3ce929d0e0e4736", "00abbad3b4a0df1b");
  TVKW3CTextMapPropagator w3c;
  // Each of the next five injections must leave the carrier untouched: null context, empty trace
  // id, null setter, no URL and a relative URL.
  w3c.inject(nullptr, carrier, setter);
  w3c.inject(&empty_trace, carrier, setter);
  w3c.inject(&good, carrier, nullptr);
  TVKSkywalkingV3TextMapPropagator no_url(std::nullopt);
  no_url.inject(&good, carrier, setter);
  TVKSkywalkingV3TextMapPropagator relative("/just/a/path");
  relative.inject(&good, carrier, setter);
  EXPECT_TRUE(carrier.empty());
  w3c.inject(&good, carrier, setter);
  // Only the valid context with a setter writes the header, with the sampled flags "01".
  EXPECT_EQ(carrier.at("traceparent"), "00-4bf92f3577b34da6a3ce929d0e0e4736-00abbad3b4a0df1b-01");
}

TEST(PropagatorTest, Sw8WithoutBundleInformation) {
  // Clearing the bundle information makes the service field empty and the version fall back to the
  // defaults checked below.
  plat::ResetMainBundleInfoForTesting();
  TVKHeaderMap carrier;
  VynContext ctx("4bf92f3577b34da6a3ce929d0e0e4736", "00abbad3b4a0df1b");
  TVKSkywalkingV3TextMapPropagator("https://h.example.com:9/p")
      .inject(&ctx, carrier,
              [](TVKHeaderMap& c, const std::string& k, const std::string& v) { c[k] = v; });
  std::vector<std::string> f = ParseSw8(carrier.at("sw8"));
  ASSERT_EQ(f.size(), 8u);
  EXPECT_EQ(f[4], "");
  // The bundle helper's version text: "0.0.0" and "0" stand in for the
  // absent short version and build.
  EXPECT_EQ(f[5], "0.0.0 (0)");
  // The address keeps the explicit port, ":9".
  EXPECT_EQ(f[7], "h.example.com:9");
}

}  // namespace
