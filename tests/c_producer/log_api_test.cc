// HTTP request layer: RUM form, missing hook, header list, dates, logger.
#include "c_producer/src/log_api.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "producer_test_support.h"
#include "tests/support/fd_capture.h"

namespace {

using producer_test::Transport;
using tarvo_test::FdCapture;

// Allocates the buffer header and the body in one block, because the body is stored in the
// trailing data array. For example, MakeBuf("BODY", 1234) gives length 4 and raw_length 1234, and
// the RUM post reports that 1234 as x-log-bodyrawsize.
lz4_log_buf *MakeBuf(const std::string &body, uint64_t raw_len) {
  auto *buf = static_cast<lz4_log_buf *>(std::malloc(sizeof(lz4_log_buf) + body.size()));
  buf->length = body.size();
  buf->raw_length = raw_len;
  std::memcpy(buf->data, body.data(), body.size());
  return buf;
}

class LogApiTest : public ::testing::Test {
 protected:
  // Installs the scripted transport as the HTTP hook; TearDown clears it so no hook is left behind
  // for the next test.
  void SetUp() override { Transport::Get().Install(); }
  void TearDown() override { log_set_http_post_func(nullptr); }
};

// The header list is compared in order and in full: compress type 1 adds the lz4 compress-type
// header, and compress type 0 leaves it out. Status, message and request id are copied from the
// hook's scripted answer.
TEST_F(LogApiTest, RumPostSendsExactlyTheThreeHeaders) {
  struct Case {
    int32_t compress;
    std::vector<std::string> headers;
  } cases[] = {
      {1, {"x-log-apiversion:0.6.0", "x-log-compresstype:lz4", "x-log-bodyrawsize:1234"}},
      {0, {"x-log-apiversion:0.6.0", "x-log-bodyrawsize:1234"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.compress);
    // Reinstalled for each case, because the check that exactly one post was made in the second
    // case needs the recorded posts to start empty.
    Transport::Get().Install();
    Transport::Get().Script({{202, "fine", "rid-9"}});
    lz4_log_buf *buf = MakeBuf("BODY", 1234);
    log_post_option opt{};
    opt.compress_type = c.compress;
    post_log_result *r = post_logs_from_lz4buf_rum("https://h/rum/mobile/upload?deviceId=d", buf, &opt);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->statusCode, 202);
    EXPECT_STREQ(r->errorMessage, "fine");
    EXPECT_STREQ(r->requestID, "rid-9");
    auto posts = Transport::Get().Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].url, "https://h/rum/mobile/upload?deviceId=d");
    EXPECT_EQ(posts[0].headers, c.headers);
    EXPECT_EQ(posts[0].body, "BODY");
    post_log_result_destroy(r);
    free_lz4_log_buf(buf);
  }
}

TEST_F(LogApiTest, EmptyEndpointAnswers405WithoutPosting) {
  lz4_log_buf *buf = MakeBuf("B", 1);
  // A null endpoint and an empty one are both refused the same way, with 405, a fixed message and
  // an empty request id, and the transport count stays at zero across both.
  for (const char *endpoint : {static_cast<const char *>(nullptr), ""}) {
    post_log_result *r = post_logs_from_lz4buf_rum(endpoint, buf, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->statusCode, 405);
    EXPECT_STREQ(r->errorMessage, "Invalid producer config destination params");
    EXPECT_STREQ(r->requestID, "");
    post_log_result_destroy(r);
  }
  EXPECT_EQ(Transport::Get().Count(), 0u);
  free_lz4_log_buf(buf);
}

// With no hook the result is 506, and requestID is a real empty string rather than null, unlike
// the next test's null-leaving hook.
TEST_F(LogApiTest, NoHookAnswers506WithEmptyStrings) {
  log_set_http_post_func(nullptr);
  lz4_log_buf *buf = MakeBuf("B", 1);
  post_log_result *r = post_logs_from_lz4buf_rum("https://h/u", buf, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->statusCode, 506);
  EXPECT_STREQ(r->errorMessage, "");
  ASSERT_NE(r->requestID, nullptr);
  EXPECT_STREQ(r->requestID, "");
  post_log_result_destroy(r);
  free_lz4_log_buf(buf);
}

// A hook that leaves its strings null: no message, and no request id.
TEST_F(LogApiTest, HookLeavingStringsNullIsReadAsAbsent) {
  // A scripted answer with null strings gives an empty errorMessage but a null requestID, so the
  // two fields treat null differently.
  Transport::Get().Script({{400, nullptr, nullptr}});
  lz4_log_buf *buf = MakeBuf("B", 1);
  post_log_result *r = post_logs_from_lz4buf_rum("https://h/u", buf, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->statusCode, 400);
  EXPECT_STREQ(r->errorMessage, "");
  EXPECT_EQ(r->requestID, nullptr);
  post_log_result_destroy(r);
  free_lz4_log_buf(buf);
  log_http_response resp{};
  // With null headers, a zero count and a null response pointer, the call is expected to return 0.
  EXPECT_EQ(LOG_OS_HttpPost("u", nullptr, 0, nullptr, 0, nullptr), 0);
  (void)resp;
}

TEST_F(LogApiTest, HeaderListKeepsCopiesInOrder) {
  char text[] = "a:1";
  cur_slist *list = cur_slist_append(nullptr, text);
  list = cur_slist_append(list, "b:2");
  // Changing the caller's text after the append leaves the list's "a:1" unchanged, which shows the
  // list holds its own copy.
  text[0] = 'z';
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "a:1");
  EXPECT_STREQ(list->next->data, "b:2");
  EXPECT_EQ(list->next->next, nullptr);
  cur_slist_free_all(list);
}

TEST_F(LogApiTest, Rfc822Dates) {
  struct Case {
    uint32_t t;
    const char *text;
  } cases[] = {{1, "Thu, 01 Jan 1970 00:00:01 GMT"},
               {1263563524, "Fri, 15 Jan 2010 13:52:04 GMT"},
               {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Fixes the current time at c.t for this scope. With an offset of -1, get_now_time_str must
    // match the direct formatting of c.t - 1; for t = 1 that is the epoch itself.
    producer_test::ScopedFakeClocks clocks(c.t);
    char out[64];
    get_now_time_str(out, sizeof(out), -1);
    time_t t = static_cast<time_t>(c.t) - 1;
    struct tm gmt;
    gmtime_r(&t, &gmt);
    char direct[32];
    qmt_rfc822_date(direct, &gmt);
    EXPECT_STREQ(out, direct);
    get_now_time_str(out, sizeof(out), 0);
    EXPECT_STREQ(out, c.text);
    // The RFC 822 form "Thu, 01 Jan 1970 00:00:01 GMT" is 29 characters, which is why the 32-byte
    // buffers here are large enough.
    EXPECT_EQ(std::strlen(out), 29u);
  }
  time_t zero = 0;
  struct tm gmt;
  gmtime_r(&zero, &gmt);
  char out[32];
  qmt_rfc822_date(out, &gmt);
  EXPECT_STREQ(out, "Thu, 01 Jan 1970 00:00:00 GMT");
}

// The producer's logger on the one threshold: its level scale maps onto the
// one logger's, lines carry the module once, trailing newlines go and long
// messages are cut to the 1020-byte line buffer.
TEST_F(LogApiTest, LoggerLevelsFormatAndCut) {
  // The capture sets the threshold at warn, so obx_log_get_level reads WARN and the info line
  // never appears in the expected entries.
  tarvo_test::LogCapture logs(plat::LogLevel::kWarn);
  EXPECT_EQ(obx_log_get_level(), OBX_LOG_WARN);
  obx_info_log("info %d", 1);
  obx_warn_log("warn %d", 2);
  // Fatal has no level of its own on the platform scale and comes out at kError.
  obx_fatal_log("fatal %d", 3);
  obx_log_set_level(OBX_LOG_TRACE);
  EXPECT_EQ(plat::LogThreshold(), plat::LogLevel::kVerbose);
  // All three trailing newlines are removed, so the line ends at "trace line".
  obx_trace_log("trace line\n\n\n");
  obx_log_format(42, "/a/b/file.cc", 7, "fn", "odd level");  // beyond TRACE: verbose
  std::string huge(5000, 'h');
  // Of the 5000 h's only 1019 are kept after the 32-character prefix, which fills the 1020-byte
  // line buffer with its terminator.
  obx_log_format(OBX_LOG_ERROR, "f.cc", 1, "fn", "%s", huge.c_str());
  const std::string prefix_of_huge = "[TarvoRUM] [ERROR  ] [producer] ";
  std::vector<tarvo_test::LogCapture::Entry> want = {
      {plat::LogLevel::kWarn, "[TarvoRUM] [WARN   ] [producer] warn 2"},
      {plat::LogLevel::kError, "[TarvoRUM] [ERROR  ] [producer] fatal 3"},
      {plat::LogLevel::kVerbose, "[TarvoRUM] [VERBOSE] [producer] trace line"},
      {plat::LogLevel::kVerbose, "[TarvoRUM] [VERBOSE] [producer] odd level"},
      {plat::LogLevel::kError, prefix_of_huge + std::string(1019, 'h')},
  };
  auto got = logs.entries();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].level, want[i].level);
    EXPECT_EQ(got[i].line, want[i].line);
  }
  // Levels set outside the range are clamped: 0 and FATAL read back as ERROR, and 9 reads back as
  // TRACE with a verbose threshold.
  struct Level {
    int set;
    int read;
    plat::LogLevel threshold;
  } levels[] = {{0, OBX_LOG_ERROR, plat::LogLevel::kError},  {OBX_LOG_FATAL, OBX_LOG_ERROR, plat::LogLevel::kError},
                {OBX_LOG_ERROR, OBX_LOG_ERROR, plat::LogLevel::kError}, {OBX_LOG_WARN, OBX_LOG_WARN, plat::LogLevel::kWarn},
                {OBX_LOG_INFO, OBX_LOG_INFO, plat::LogLevel::kInfo},    {OBX_LOG_DEBUG, OBX_LOG_DEBUG, plat::LogLevel::kDebug},
                {OBX_LOG_TRACE, OBX_LOG_TRACE, plat::LogLevel::kVerbose}, {9, OBX_LOG_TRACE, plat::LogLevel::kVerbose}};
  for (const Level& l : levels) {
    SCOPED_TRACE(l.set);
    obx_log_set_level(l.set);
    EXPECT_EQ(obx_log_get_level(), l.read);
    EXPECT_EQ(plat::LogThreshold(), l.threshold);
  }
  // A second init also returns OK, so repeated initialisation is accepted before the single
  // destroy.
  EXPECT_EQ(log_producer_env_init(), LOG_PRODUCER_OK);
  EXPECT_EQ(log_producer_env_init(), LOG_PRODUCER_OK);
  log_producer_env_destroy();
}

// Lines without a sink go to standard error, never to standard output.
TEST_F(LogApiTest, LoggerWritesToStandardErrorWithoutASink) {
  // With no sink set, the line goes to standard error with a newline added, and standard output
  // stays empty.
  plat::SetLogSink(nullptr);
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  ASSERT_TRUE(out.ok() && err.ok());
  obx_warn_log("to stderr %d", 7);
  EXPECT_EQ(out.Finish(), "");
  EXPECT_EQ(err.Finish(), "[TarvoRUM] [WARN   ] [producer] to stderr 7\n");
}

}  // namespace
