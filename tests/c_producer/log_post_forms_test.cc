// The signed and web-tracking request forms: URL, the ordered headers, the
// Content-MD5 and the HMAC-SHA1 signature recomputed here from the canonical
// string; https whenever a token goes out; credentials never in a log line;
// refusals without a request; header injection; and the sender picking the
// form from the configuration.
#include "c_producer/src/log_post_forms.h"

#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "c_producer/src/log_producer_client.h"
#include "producer_test_support.h"

namespace {

using producer_test::Transport;

using producer_test::kT0;
// The Date text both the Date header and the fourth line of the string to sign must carry while
// the fixture's fake clocks stand at kT0.
constexpr char kDate[] = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr char kKeyId[] = "AKID-7";
// CredentialsNeverReachTheLog also searches every captured log line for kKey and kToken, so a
// secret that leaks under any level fails that test.
constexpr char kKey[] = "s3cr3t-access-key";
constexpr char kToken[] = "sts-token-value";

// Lets unique_ptr release a buffer through free_lz4_log_buf, since Body builds it with std::malloc
// rather than new.
struct BufDeleter {
  void operator()(lz4_log_buf *b) const { free_lz4_log_buf(b); }
};
// One allocation holds the struct and its payload inline after it; length is what goes out as the
// body and Content-Length, raw_length only feeds x-log-bodyrawsize (8 bytes sent with raw_length
// 4096 give Content-Length:8 and x-log-bodyrawsize:4096).
std::unique_ptr<lz4_log_buf, BufDeleter> Body(const std::string &bytes, uint64_t raw_length) {
  auto *b = static_cast<lz4_log_buf *>(std::malloc(sizeof(lz4_log_buf) + bytes.size()));
  b->length = bytes.size();
  b->raw_length = raw_length;
  std::memcpy(b->data, bytes.data(), bytes.size());
  return std::unique_ptr<lz4_log_buf, BufDeleter>(b);
}

struct ResultDeleter {
  void operator()(post_log_result *r) const { post_log_result_destroy(r); }
};
using Result = std::unique_ptr<post_log_result, ResultDeleter>;

// Independent of the code under test: Mbed TLS called directly.
std::string Md5Upper(const std::string &bytes) {
  unsigned char d[16];
  mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), d);
  // 33 bytes: two uppercase hex digits for each of the 16 digest bytes, plus the terminator the
  // last snprintf writes.
  char out[33];
  for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02X", d[i]);
  return out;
}
// Base64 of the 20-byte HMAC-SHA1 is 28 characters, well inside the 64-byte output buffer.
std::string HmacBase64(const std::string &key, const std::string &msg) {
  unsigned char d[20];
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1),
                  reinterpret_cast<const unsigned char *>(key.data()), key.size(),
                  reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), d);
  unsigned char out[64];
  size_t n = 0;
  mbedtls_base64_encode(out, sizeof(out), &n, d, sizeof(d));
  return std::string(reinterpret_cast<char *>(out), n);
}

class FormsTest : public ::testing::Test {
 protected:
  // TearDown clears the post hook and both header-injection hooks and returns logging to warnings,
  // so nothing a test installs reaches the next one.
  void SetUp() override { Transport::Get().Install(); }
  void TearDown() override {
    log_set_http_post_func(nullptr);
    log_set_http_header_inject_func(nullptr);
    log_set_http_header_release_inject_func(nullptr);
    obx_log_set_level(OBX_LOG_WARN);
  }
  producer_test::ScopedFakeClocks clocks_{kT0};
};

TEST_F(FormsTest, SignedFormUrlHeadersAndSignature) {
  // Scheme is https when a token goes out or https is asked for; the resource routes by key only
  // in mode 1 with a non-empty key, so "mode 1 without a key" falls back to /shards/lb and mode 0
  // ignores "k1".
  struct Case {
    const char *name;
    const char *token;
    int32_t compress;
    int32_t mode;
    const char *shard_key;
    int32_t https;
    const char *scheme;
    const char *resource;
  } cases[] = {
      {"token, lz4, routed", kToken, 1, 1, "k1", 0, "https://", "/logstores/store/shards/route?key=k1"},
      {"no token, lz4, lb", nullptr, 1, 0, "k1", 0, "http://", "/logstores/store/shards/lb"},
      {"no token, https asked", nullptr, 1, 0, nullptr, 1, "https://", "/logstores/store/shards/lb"},
      {"no compression", nullptr, 0, 1, "k1", 1, "https://", "/logstores/store/shards/route?key=k1"},
      {"mode 1 without a key", kToken, 0, 1, "", 0, "https://", "/logstores/store/shards/lb"},
  };
  // The length is passed explicitly and the bytes include 0xff, so the test checks the body is
  // sent byte for byte, not as text.
  const std::string body = std::string("\x01\x02hello\xff", 8);
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    // Reinstalled for each case so that Count() and Posts()[0] see only this case's single post.
    Transport::Get().Install();
    auto buf = Body(body, 4096);
    log_post_option option{};
    option.compress_type = tc.compress;
    option.mode = tc.mode;
    option.shardKey = const_cast<char *>(tc.shard_key);
    option.using_https = tc.https;
    Result r(post_logs_from_lz4buf("endpoint.test", "proj", "store", kKeyId, kKey, tc.token,
                                   buf.get(), &option));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->statusCode, 200);
    EXPECT_STREQ(r->requestID, "req-1");
    // The message is the status followed by the answer's text, which is empty for this 200.
    EXPECT_STREQ(r->errorMessage, "status: 200, ");
    ASSERT_EQ(Transport::Get().Count(), 1u);
    const auto post = Transport::Get().Posts()[0];
    EXPECT_EQ(post.url, std::string(tc.scheme) + "proj.endpoint.test" + tc.resource);
    EXPECT_EQ(post.body, body);

    const std::string md5 = Md5Upper(body);
    // Rebuilt independently in the exact order the code under test must join it; a header in
    // another order or case would yield another HMAC and fail the Authorization comparison.
    std::string to_sign = "POST\n" + md5 + "\napplication/x-protobuf\n" + kDate + "\n";
    if (tc.token) to_sign += std::string("x-pmr-security-token:") + tc.token + "\n";
    to_sign += "x-log-apiversion:0.6.0\nx-log-bodyrawsize:4096\n";
    if (tc.compress == 1) to_sign += "x-log-compresstype:lz4\n";
    to_sign += std::string("x-log-signaturemethod:hmac-sha1\n") + tc.resource;

    // The sent order differs from the signing order, and the vector comparison checks both order
    // and content.
    std::vector<std::string> expected = {"Content-Type:application/x-protobuf", "x-log-apiversion:0.6.0"};
    if (tc.compress == 1) expected.push_back("x-log-compresstype:lz4");
    if (tc.token) expected.push_back(std::string("x-pmr-security-token:") + tc.token);
    expected.push_back("x-log-signaturemethod:hmac-sha1");
    expected.push_back(std::string("Date:") + kDate);
    expected.push_back("Content-MD5:" + md5);
    expected.push_back("Content-Length:8");
    expected.push_back("x-log-bodyrawsize:4096");
    expected.push_back("Host:proj.endpoint.test");
    expected.push_back(std::string("Authorization:LOG ") + kKeyId + ":" + HmacBase64(kKey, to_sign));
    EXPECT_EQ(post.headers, expected);
    // With a token and lz4 every optional header is present, so 11 is the full set.
    if (tc.token && tc.compress == 1) {
      EXPECT_EQ(post.headers.size(), 11u);
    }
  }
}

TEST_F(FormsTest, CredentialsNeverReachTheLog) {
  tarvo_test::LogCapture logs;
  // Trace level so that even the most detailed lines of the signing and error paths are captured
  // and searched.
  obx_log_set_level(OBX_LOG_TRACE);
  auto buf = Body("x", 1);
  log_post_option option{};
  option.mode = 1;
  option.shardKey = const_cast<char *>("k1");
  // A scripted 500 drives the failure path, which logs the answer's text and request id alongside
  // the request.
  Transport::Get().Script({producer_test::ScriptedAnswer{500, "boom", "req-9"}});
  Result r(post_logs_from_lz4buf("endpoint.test", "proj", "store", kKeyId, kKey, kToken, buf.get(), &option));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->errorMessage, "status: 500, boom");
  ASSERT_FALSE(logs.lines().empty());
  for (const std::string &line : logs.lines()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
}

TEST_F(FormsTest, MissingDestinationOrCredentialsAnswer405WithoutARequest) {
  auto buf = Body("x", 1);
  struct Case {
    const char *name;
    const char *endpoint, *project, *logstore, *key_id, *key;
    const char *message;
  } cases[] = {
      {"no endpoint", "", "p", "s", "i", "k", "Invalid producer config destination params"},
      {"no project", "e", nullptr, "s", "i", "k", "Invalid producer config destination params"},
      {"no logstore", "e", "p", "", "i", "k", "Invalid producer config destination params"},
      {"no key id", "e", "p", "s", nullptr, "k", "Invalid producer config authority params"},
      {"no key", "e", "p", "s", "i", "", "Invalid producer config authority params"},
  };
  // Empty strings and null pointers both count as missing; each refusal answers 405 with an empty
  // request id.
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    Result r(post_logs_from_lz4buf(tc.endpoint, tc.project, tc.logstore, tc.key_id, tc.key, nullptr,
                                   buf.get(), nullptr));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->statusCode, 405);
    EXPECT_STREQ(r->errorMessage, tc.message);
    EXPECT_STREQ(r->requestID, "");
  }
  // The web-tracking form refuses a null logstore the same way.
  Result w(post_logs_from_lz4buf_webtracking("e", "p", nullptr, buf.get(), nullptr));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->statusCode, 405);
  // Zero posts over all refusals shows none of them reached the transport.
  EXPECT_EQ(Transport::Get().Count(), 0u);
}

struct InjectRecord {
  // Starts at -1 so a release hook that was never called is told apart from one called with a
  // count of 0.
  int released = -1;
};
InjectRecord g_inject;

TEST_F(FormsTest, InjectedHeadersReplaceTheBuiltOnes) {
  // Capture-free lambdas convert to the plain function pointers these setters take.
  log_set_http_header_inject_func([](log_producer_config *, char **src, int32_t src_count, char **dest,
                                     int32_t *dest_count) {
    dest[0] = strdup("X-Gateway:1");
    // src_count is 9 because with no token and no option (so no compression header) the built list
    // is Content-Type, apiversion, signaturemethod, Date, Content-MD5, Content-Length,
    // bodyrawsize, Host and Authorization; src[0] is Content-Type.
    dest[1] = strdup((std::string("Seen:") + std::to_string(src_count) + ":" + src[0]).c_str());
    *dest_count = 2;
  });
  log_set_http_header_release_inject_func([](log_producer_config *, char **dest, int32_t count) {
    for (int32_t i = 0; i < count; ++i) std::free(dest[i]);
    g_inject.released = count;
  });
  log_producer_config *config = create_log_producer_config();
  auto buf = Body("x", 1);
  Result r(post_logs_from_lz4buf_with_config(config, "e", "p", "s", "i", "k", nullptr, buf.get(), nullptr));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(Transport::Get().Count(), 1u);
  EXPECT_EQ(Transport::Get().Posts()[0].headers,
            (std::vector<std::string>{"X-Gateway:1", "Seen:9:Content-Type:application/x-protobuf"}));
  // The release hook received the same count the inject hook set, after only dest's headers were
  // sent.
  EXPECT_EQ(g_inject.released, 2);
  destroy_log_producer_config(config);
}

TEST_F(FormsTest, WebTrackingFormUrlAndHeaders) {
  auto buf = Body("{}", 2);
  for (int compress : {1, 0}) {
    SCOPED_TRACE(compress);
    Transport::Get().Install();
    log_post_option option{};
    option.compress_type = compress;
    // The web-tracking form takes no credentials and sends no Content-Type, signature or Host
    // header.
    Result r(post_logs_from_lz4buf_webtracking("endpoint.test", "proj", "store", buf.get(), &option));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->statusCode, 200);
    const auto post = Transport::Get().Posts()[0];
    // Plain http and the /track resource, with lz4 on or off.
    EXPECT_EQ(post.url, "http://proj.endpoint.test/logstores/store/track");
    std::vector<std::string> expected = {"x-log-apiversion:0.6.0"};
    if (compress) expected.push_back("x-log-compresstype:lz4");
    // raw_length 2 from Body("{}", 2) appears as x-log-bodyrawsize:2, last in the list.
    expected.push_back("x-log-bodyrawsize:2");
    EXPECT_EQ(post.headers, expected);
  }
}

// Through a producer: the sender picks the form from the configuration.
TEST_F(FormsTest, SenderPostsInTheConfiguredForm) {
  struct Case {
    const char *name;
    bool webtracking;
    const char *url;
  } cases[] = {
      {"web tracking", true, "http://proj.endpoint.test/logstores/store/track"},
      {"signed", false, "https://proj.endpoint.test/logstores/store/shards/lb"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    Transport::Get().Install();
    log_producer_config *c = create_log_producer_config();
    log_producer_config_set_endpoint(c, "endpoint.test");
    log_producer_config_set_project(c, "proj");
    log_producer_config_set_logstore(c, "store");
    log_producer_config_set_access_id(c, kKeyId);
    log_producer_config_set_access_key(c, kKey);
    // The config now carries a token, which is why the signed case expects an https URL.
    log_producer_config_reset_security_token(c, kKeyId, kKey, kToken);
    log_producer_config_set_use_webtracking(c, tc.webtracking ? 1 : 0);
    log_producer_config_set_send_thread_count(c, 1);
    log_producer *p = create_log_producer(c, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(log_producer_client_add_log(get_log_producer_client(p), 2, "k", "line\none"), LOG_PRODUCER_OK);
    // Destroying the producer flushes the open group, so the single post exists once this returns.
    destroy_log_producer(p);
    ASSERT_EQ(Transport::Get().Count(), 1u);
    const auto post = Transport::Get().Posts()[0];
    EXPECT_EQ(post.url, tc.url);
    if (tc.webtracking) {
      // x-log-bodyrawsize is the last web-tracking header, and its value is the uncompressed size
      // Decompress needs.
      const size_t raw = std::stoul(post.headers.back().substr(std::strlen("x-log-bodyrawsize:")));
      auto json = producer_test::Decompress(post.body, raw);
      ASSERT_TRUE(json.has_value());
      // The newline in the value must appear escaped inside the JSON string.
      EXPECT_NE(json->find("\"k\":\"line\\none\""), std::string::npos) << *json;
      EXPECT_NE(json->find("\"__tags__\":{\"__pack_id__\":\""), std::string::npos) << *json;
    } else {
      // rfind at position 0 tests that the last header starts with the Authorization prefix; the
      // signature value itself is checked in SignedFormUrlHeadersAndSignature.
      EXPECT_EQ(post.headers.back().rfind(std::string("Authorization:LOG ") + kKeyId + ":", 0), 0u);
    }
  }
}

}  // namespace
