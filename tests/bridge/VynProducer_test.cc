// The upload bridge: the HTTP hook against a real HTTPS server on loopback
// (headers, statuses, messages, request ids, time-outs) and against a
// scripted transport (transport error codes), and the event conversion
// through the real upload client, decoded by the collector's own decoder.
#include "core/bridge/VynProducer.h"
#include "core/event/VynDeliveryWatch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/net/net_error.h"
#include "Platform/net/tls_trust.h"
#include "c_producer/src/log_clock.h"
#include "c_producer/src/log_producer_manager.h"
#include "core/event/TVKTelemetry.h"
#include "core/utils/TVKLogger.h"
#include "tests/support/https_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait_until.h"
#include "tools/collector/upload_decoder.h"
#include "Platform/foundation/utf8.h"

namespace {

using namespace std::chrono_literals;
using tarvo_test::HttpsTestServer;
using tarvo_test::Request;
using tarvo_test::Response;

using tarvo_test::WaitUntil;

// The hook's result record; frees the strings the hook allocated.
struct HookResult {
  log_http_response record{};
  int32_t answer = 0;
  ~HookResult() {
    std::free(record.errorMessage);
    std::free(record.requestID);
  }
  std::string message() const { return record.errorMessage ? record.errorMessage : "<null>"; }
  std::string request_id() const { return record.requestID ? record.requestID : "<null>"; }
};

// Calls the hook with the given header strings and body.
void Post(const std::string& url, std::vector<std::string> headers, const std::string& body, HookResult* out) {
  std::vector<char*> array;
  for (std::string& h : headers) array.push_back(h.data());
  out->answer = os_http_post(url.c_str(), array.data(), static_cast<int32_t>(array.size()), body.data(), body.size(),
                             &out->record);
}

using tarvo_test::LogCapture;

// A transport that records requests and answers from a script.
class ScriptedTransport {
 public:
  using Answer = std::function<plat::URLSessionSyncResult(const plat::URLRequest&)>;
  explicit ScriptedTransport(Answer answer) : answer_(std::move(answer)) {
    VynProducer::SetSendFunctionForTesting([this](const plat::URLRequest& request) {
      // Answered before it is recorded: once a test sees the request, the
      // sender thread no longer reads this object (a bridge's client is
      // destroyed on the retirement thread, after the test has moved on).
      plat::URLSessionSyncResult result = answer_(request);
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      return result;
    });
  }
  ~ScriptedTransport() { VynProducer::SetSendFunctionForTesting(nullptr); }
  std::vector<plat::URLRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  static plat::URLSessionSyncResult Ok(const plat::URLRequest& request) {
    plat::URLSessionSyncResult r;
    r.response = plat::HTTPURLResponse(request.URL(), 200, "HTTP/1.1", {{"x-log-requestid", "REQ-1"}});
    r.data = std::string();
    return r;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<plat::URLRequest> requests_;
};

// ---- The hook against a real HTTPS server ----

class HookOverHttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ca_ = tarvo_test::TestCA::Create(&error).release();
    ASSERT_NE(ca_, nullptr) << error;
    ASSERT_TRUE(ca_->IssueServerCertificate({"collector.bridge.test"}, &cert_, &error)) << error;
    ASSERT_TRUE(plat::AddTrustedCAFile(ca_->ca_cert_path()));
  }
  static void TearDownTestSuite() {
    plat::ClearTrustedCAFiles();
    delete ca_;
    ca_ = nullptr;
  }

  std::unique_ptr<HttpsTestServer> StartServer(HttpsTestServer::Handler handler) {
    auto server = std::make_unique<HttpsTestServer>(cert_.cert_pem, cert_.key_pem, std::move(handler));
    std::string error;
    EXPECT_TRUE(server->Start(&error)) << error;
    return server;
  }

  static tarvo_test::TestCA* ca_;
  static tarvo_test::ServerCertificate cert_;
};
tarvo_test::TestCA* HookOverHttpsTest::ca_ = nullptr;
tarvo_test::ServerCertificate HookOverHttpsTest::cert_;

TEST_F(HookOverHttpsTest, HookIsInstalledWhenTheLibraryLoads) {
  // No test installed a hook: a malformed call reaches os_http_post (400)
  // instead of the upload client's "no hook" answer (506).
  log_http_response record{};
  EXPECT_EQ(LOG_OS_HttpPost(nullptr, nullptr, 0, nullptr, 0, &record), 400);
  ASSERT_NE(record.errorMessage, nullptr);
  EXPECT_STREQ(record.errorMessage, "request is incorrect");
  std::free(record.errorMessage);
  std::free(record.requestID);
}

TEST_F(HookOverHttpsTest, HeaderStringsBecomeFieldsSplitAtTheFirstColon) {
  auto server = StartServer([](const Request&) {
    Response r;
    r.headers = {{"x-log-requestid", "5F0A-REQ"}};
    return r;
  });
  LogCapture log;
  HookResult result;
  std::vector<std::string> headers = {"x-log-apiversion:0.6.0",
                                      "x-log-compresstype:lz4",
                                      "x-log-bodyrawsize:1234",
                                      "x-multi:a:b:c",
                                      "x-spaced: padded",
                                      "no-colon-here",
                                      ":leading-colon",
                                      "x-trailing:"};
  const std::vector<std::string> original = headers;
  const std::string body("\x01\x02\x00\xff binary", 11);
  Post(server->BaseURL() + "/rum/mobile/upload?deviceId=d1&version=2.0.2", headers, body, &result);

  EXPECT_EQ(result.answer, 200);
  EXPECT_EQ(result.record.statusCode, 200);
  EXPECT_EQ(result.request_id(), "5F0A-REQ");
  EXPECT_EQ(result.message(), "");
  EXPECT_EQ(headers, original) << "the hook must leave the header strings as they were";
  EXPECT_TRUE(log.Contains("[Producer] <os_http_post> upload success. data len: 11"));

  std::vector<Request> received = server->ReceivedRequests();
  ASSERT_EQ(received.size(), 1u);
  const Request& req = received[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/rum/mobile/upload?deviceId=d1&version=2.0.2");
  EXPECT_EQ(req.body, body);
  struct Case {
    const char* field;
    const char* value;  // nullptr: must not be sent
  };
  const Case cases[] = {
      {"x-log-apiversion", "0.6.0"},   {"x-log-compresstype", "lz4"},
      {"x-log-bodyrawsize", "1234"},   {"x-multi", "a:b:c"},
      {"x-spaced", "padded"},  // HTTP drops the optional white space on the wire
      {"no-colon-here", nullptr},      {"leading-colon", nullptr},
      {"", nullptr},                   {"x-trailing", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    if (c.value == nullptr) {
      if (c.field[0] != '\0') {
        EXPECT_FALSE(req.HasHeader(c.field));
      }
    } else {
      EXPECT_EQ(req.Header(c.field), c.value);
    }
  }
}

TEST_F(HookOverHttpsTest, StatusesMessagesAndRequestIds) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool with_request_id;
    std::string expected_message;
    const char* expected_log;
  };
  const std::string long_text(400, 'e');
  const Case cases[] = {
      {"success", 200, "ignored", true, "", "upload success. data len: 4"},
      {"server error", 500, "collector exploded", true, "collector exploded",
       "upload error. code: 500, response: collector exploded"},
      {"unavailable without request id", 503, "busy", false, "busy", "upload error. code: 503, response: busy"},
      {"bad request", 400, "bad x-log-bodyrawsize", true, "bad x-log-bodyrawsize", "upload error. code: 400"},
      {"body that is not text", 502, std::string("\xff\xfe\x80", 3), true, "", "upload error. code: 502, response: "},
      {"long body is cut to 255 bytes", 500, long_text, true, long_text.substr(0, 255), "upload error. code: 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer([&](const Request&) {
      Response r;
      r.status = c.status;
      r.body = c.body;
      if (c.with_request_id) r.headers = {{"x-log-requestid", "RID-" + std::to_string(c.status)}};
      return r;
    });
    LogCapture log;
    HookResult result;
    Post(server->BaseURL() + "/rum/mobile/upload", {"x-log-apiversion:0.6.0"}, "body", &result);
    EXPECT_EQ(result.answer, c.status);
    EXPECT_EQ(result.record.statusCode, c.status);
    EXPECT_EQ(result.message(), c.expected_message);
    EXPECT_EQ(result.request_id(), c.with_request_id ? "RID-" + std::to_string(c.status) : "");
    EXPECT_TRUE(log.Contains(std::string("[Producer] <os_http_post> ") + c.expected_log));
    // The buffers are the documented 256 bytes, zero-filled past the text.
    ASSERT_NE(result.record.errorMessage, nullptr);
    EXPECT_EQ(result.record.errorMessage[kVynHttpResultBufferSize - 1], '\0');
  }
}

// A body past the answer limit is not read, but the answer's status counts
// as it is: a 2xx is a success (the body is not needed), so the logs are
// not sent again; an error status keeps its class.
TEST_F(HookOverHttpsTest, AnswerLongerThanTheLimitKeepsItsStatus) {
  struct Case {
    const char* name;
    int status;
    size_t body_size;
  };
  const Case cases[] = {
      {"success at the limit", 200, static_cast<size_t>(kVynUploadAnswerLimit)},
      {"success past the limit", 200, static_cast<size_t>(kVynUploadAnswerLimit) + 1},
      {"another 2xx with a huge body", 202, 16u * 1024 * 1024},
      {"error status with a huge body", 500, 16u * 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer([&](const Request&) {
      Response r;
      r.status = c.status;
      r.body = std::string(c.body_size, 'z');
      r.headers = {{"x-log-requestid", "RID"}};
      return r;
    });
    HookResult result;
    Post(server->BaseURL() + "/rum/mobile/upload", {"a:b"}, "x", &result);
    EXPECT_EQ(result.answer, c.status);
    EXPECT_EQ(result.record.statusCode, c.status);
    EXPECT_EQ(result.request_id(), "RID");
    EXPECT_EQ(result.message(), "") << "no body was read";
  }
}

TEST_F(HookOverHttpsTest, MalformedCallsAnswer400WithoutSending) {
  std::atomic<int> requests{0};
  auto server = StartServer([&](const Request&) {
    requests++;
    return Response{};
  });
  const std::string url = server->BaseURL() + "/rum/mobile/upload";
  std::string header = "x-log-apiversion:0.6.0";
  char* headers[] = {header.data()};
  const char body[] = "abc";
  struct Case {
    const char* name;
    const char* url;
    char** headers;
    int32_t count;
    const void* body;
    size_t body_len;
  };
  const Case cases[] = {
      {"null url", nullptr, headers, 1, body, 3},     {"empty url", "", headers, 1, body, 3},
      {"null body", url.c_str(), headers, 1, nullptr, 3}, {"empty body", url.c_str(), headers, 1, body, 0},
      {"null headers", url.c_str(), nullptr, 1, body, 3}, {"no headers", url.c_str(), headers, 0, body, 3},
      {"negative count", url.c_str(), headers, -2, body, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookResult result;
    result.answer = os_http_post(c.url, c.headers, c.count, c.body, c.body_len, &result.record);
    EXPECT_EQ(result.answer, 400);
    EXPECT_EQ(result.record.statusCode, 400);
    EXPECT_EQ(result.message(), "request is incorrect");
    EXPECT_EQ(result.request_id(), "");
  }
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(os_http_post(url.c_str(), headers, 1, body, 3, nullptr), 400) << "null record";
}

TEST_F(HookOverHttpsTest, RefusedConnectionIsANetworkError) {
  // A port that was just free: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  LogCapture log;
  HookResult result;
  Post("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/rum/mobile/upload", {"a:b"}, "x", &result);
  EXPECT_EQ(result.answer, -1);
  EXPECT_EQ(result.record.statusCode, -1);
  EXPECT_EQ(result.request_id(), "");
  EXPECT_NE(result.message().find("code: -1004"), std::string::npos) << result.message();
  EXPECT_TRUE(log.Contains("[Producer] <os_http_post> upload data error: domain: URLErrorDomain, code: -1004"));
}

TEST_F(HookOverHttpsTest, UntrustedCertificateIsRefused) {
  // A server whose certificate comes from another CA: verification stays on.
  std::string error;
  auto other_ca = tarvo_test::TestCA::Create(&error);
  ASSERT_NE(other_ca, nullptr) << error;
  tarvo_test::ServerCertificate other;
  ASSERT_TRUE(other_ca->IssueServerCertificate({}, &other, &error)) << error;
  HttpsTestServer server(other.cert_pem, other.key_pem, [](const Request&) { return Response{}; });
  ASSERT_TRUE(server.Start(&error)) << error;
  HookResult result;
  Post(server.BaseURL() + "/rum/mobile/upload", {"a:b"}, "x", &result);
  EXPECT_EQ(result.answer, -1);
  EXPECT_NE(result.message().find("code: -1202"), std::string::npos) << result.message();
}

TEST_F(HookOverHttpsTest, StalledCollectorTimesOutInsteadOfBlockingTheSender) {
  plat::ScopedFakeClock clock;
  auto server = StartServer([](const Request&) {
    Response r;
    r.delay_seconds = 30;  // ends early when the client gives up
    return r;
  });
  HookResult result;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    Post(server->BaseURL() + "/rum/mobile/upload", {"a:b"}, "x", &result);
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return server->request_count() == 1; }));
  clock->Advance(kVynUploadRequestTimeout - 1);
  std::this_thread::sleep_for(100ms);  // several timer ticks of the transfer thread
  EXPECT_FALSE(done.load()) << "gave up before the request time-out";
  // The time-out counts from the transfer's last progress, which a loaded
  // transfer thread may note only after the first advance: a whole time-out
  // more leaves no doubt.
  clock->Advance(kVynUploadRequestTimeout + 1);
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 5s)) << "request time-out did not end the upload";
  if (!done.load()) server->Stop();  // release the sender before joining
  sender.join();
  EXPECT_EQ(result.answer, -1);
  EXPECT_NE(result.message().find("code: -1001"), std::string::npos) << result.message();
}

TEST_F(HookOverHttpsTest, SilentListenerHitsTheConnectTimeOut) {
  plat::ScopedFakeClock clock;
  // Accepts TCP in the kernel's queue but never speaks TLS.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  HookResult result;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    Post("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/up", {"a:b"}, "x", &result);
    done = true;
  });
  std::this_thread::sleep_for(200ms);  // the connection attempt is under way
  EXPECT_FALSE(done.load());
  clock->Advance(kVynUploadConnectTimeout + 1);
  bool ended = WaitUntil([&] { return done.load(); }, 5s);
  EXPECT_TRUE(ended) << "connect time-out did not end the upload";
  close(fd);  // a still-waiting transfer now fails at once
  sender.join();
  EXPECT_EQ(result.answer, -1);
  EXPECT_NE(result.message().find("code: -1001"), std::string::npos) << result.message();
}

// ---- Transport errors through a scripted transport ----

TEST(VynProducerHookTest, TransportErrorCodesMapToRetryStatuses) {
  struct Case {
    long code;
    int32_t expected;
  };
  const Case cases[] = {
      {plat::kURLErrorUserCancelledAuthentication, 401},
      {plat::kURLErrorBadServerResponse, 500},
      {plat::kURLErrorTimedOut, -1},
      {plat::kURLErrorCannotConnectToHost, -1},
      {plat::kURLErrorSecureConnectionFailed, -1},
      {plat::kURLErrorCancelled, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ScriptedTransport transport([&](const plat::URLRequest&) {
      plat::URLSessionSyncResult r;
      r.error = plat::NetError::Make(c.code, "scripted");
      return r;
    });
    LogCapture log;
    HookResult result;
    Post("https://collector.bridge.test/rum/mobile/upload", {"a:b"}, "x", &result);
    EXPECT_EQ(result.answer, c.expected);
    EXPECT_EQ(VynStatusForTransportError(c.code), c.expected);
    EXPECT_EQ(result.record.statusCode, -1);
    EXPECT_EQ(result.request_id(), "");
    const std::string expected_message = "domain: URLErrorDomain, code: " + std::to_string(c.code) +
                                         ", description: " + plat::NetError::DescriptionForCode(c.code);
    EXPECT_EQ(result.message(), expected_message.substr(0, 255));
    EXPECT_TRUE(log.Contains("[Producer] <os_http_post> upload data error: " + expected_message));
  }
}

TEST(VynProducerHookTest, NoResponseAndNoErrorAnswersMinusOne) {
  ScriptedTransport transport([](const plat::URLRequest&) { return plat::URLSessionSyncResult{}; });
  HookResult result;
  Post("https://collector.bridge.test/up", {"a:b"}, "x", &result);
  EXPECT_EQ(result.answer, -1);
  EXPECT_EQ(result.record.statusCode, -1);
  EXPECT_EQ(result.message(), "");
}

// ---- Events through the real upload client ----

// Moves the upload client's monotonic clock, so a group closes without
// waiting out its 3 s.
std::atomic<int64_t> g_steady_offset_ms{0};
int64_t OffsetSteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         g_steady_offset_ms.load();
}

class VynProducerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { obx::SetSteadyClockForTesting(OffsetSteadyMillis); }
  void TearDown() override { obx::SetSteadyClockForTesting(nullptr); }

  // Closes the open group and waits until `transport` has `count` uploads.
  bool FlushAndWait(VynProducer& producer, ScriptedTransport& transport, size_t count) {
    g_steady_offset_ms += 5000;
    log_producer_manager* manager = log_producer_client_manager_for_testing(producer.client());
    return WaitUntil([&] {
      log_producer_manager_wake_flusher_for_testing(manager);
      return transport.requests().size() >= count;
    });
  }

  // The pairs of the one log that an event of `entries` becomes, as the
  // collector decodes them from its upload.
  std::vector<std::pair<std::string, std::string>> SentPairs(VynProducer& producer, ScriptedTransport& transport,
                                                             const std::vector<VynExportedEvent::Entry>& entries) {
    std::vector<std::pair<std::string, std::string>> got;
    EXPECT_TRUE(producer.addEvent(VynExportedEvent(nullptr, entries)));
    if (!FlushAndWait(producer, transport, 1)) {
      ADD_FAILURE() << "the event was not uploaded";
      return got;
    }
    collector::DecodedLogGroup group = Decode(transport.requests()[0]);
    EXPECT_EQ(group.logs.size(), 1u);
    if (!group.logs.empty()) {
      for (const auto& kv : group.logs[0].contents) got.emplace_back(kv.key, kv.value);
    }
    return got;
  }

  // Decodes one upload with the collector's decoder.
  static collector::DecodedLogGroup Decode(const plat::URLRequest& request) {
    collector::UploadHeaders headers;
    headers.api_version = request.valueForHTTPHeaderField("x-log-apiversion");
    headers.compress_type = request.valueForHTTPHeaderField("x-log-compresstype");
    headers.body_raw_size = request.valueForHTTPHeaderField("x-log-bodyrawsize");
    collector::DecodedLogGroup group;
    collector::Status status =
        collector::DecodeUpload(headers, request.HTTPBody(), collector::kDefaultMaxRawBodySize, &group);
    EXPECT_TRUE(status.ok()) << status.message();
    return group;
  }
};

TEST_F(VynProducerEventsTest, ConfigurationFollowsTheUploadAddress) {
  const std::string address = "https://collector.bridge.test/rum/mobile/upload?deviceId=d%201&version=2.0.2";
  VynProducer producer(address);
  log_producer_config* c = producer.config();
  ASSERT_NE(c, nullptr);
  ASSERT_NE(producer.client(), nullptr);
  EXPECT_STREQ(c->endpoint, address.c_str());
  EXPECT_STREQ(c->source, "iOS");
  EXPECT_STREQ(c->isRum, "rum");
  EXPECT_EQ(c->packageTimeoutInMS, 3000);
  EXPECT_EQ(c->logCountPerPackage, 1024);
  EXPECT_EQ(c->logBytesPerPackage, 1048576);
  EXPECT_EQ(c->sendThreadCount, 1);
  EXPECT_EQ(c->dropUnauthorizedLog, 0);
  EXPECT_EQ(c->dropDelayLog, 0);
  // Everything else keeps the upload client's defaults.
  log_producer_config* defaults = create_log_producer_config();
  EXPECT_EQ(c->maxBufferBytes, defaults->maxBufferBytes);
  EXPECT_EQ(c->compressType, defaults->compressType);
  EXPECT_EQ(c->flushIntervalInMS, defaults->flushIntervalInMS);
  EXPECT_EQ(c->usePersistent, defaults->usePersistent);
  destroy_log_producer_config(defaults);
}

TEST_F(VynProducerEventsTest, ExportedEventBecomesOneLogWithDecimalTimestamp) {
  ScriptedTransport transport(ScriptedTransport::Ok);
  VynProducer producer("https://collector.bridge.test/rum/mobile/upload?deviceId=d1");
  VynExportedEvent event = VynExportedEvent::FromTexts(
      {{"event_type", "custom"}, {"event_id", "00f067aa0ba902b7"}, {"custom.name", "caf\xc3\xa9"}, {"empty", ""}});
  VynExportedEvent with_time(
      std::make_shared<const VynResource::Attributes>(VynResource::Attributes{{"_v", "2.0.2"}, {"app.type", "ios"}}),
      {{"event_type", "custom", std::nullopt}, {"timestamp", "1700000000123", int64_t{1700000000123}}});
  ASSERT_TRUE(producer.addEvent(event));
  ASSERT_TRUE(producer.addEvent(with_time));
  ASSERT_TRUE(FlushAndWait(producer, transport, 1));

  std::vector<plat::URLRequest> requests = transport.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].HTTPMethod(), "POST");
  EXPECT_EQ(requests[0].URL().absoluteString(), "https://collector.bridge.test/rum/mobile/upload?deviceId=d1");
  collector::DecodedLogGroup group = Decode(requests[0]);
  EXPECT_EQ(group.source, "iOS");
  EXPECT_NE(collector::FindValue(group.tags, "__pack_id__"), nullptr);
  ASSERT_EQ(group.logs.size(), 2u);

  const auto& first = group.logs[0].contents;
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(*collector::FindValue(first, "custom.name"), "caf\xc3\xa9");
  EXPECT_EQ(*collector::FindValue(first, "empty"), "");

  const auto& second = group.logs[1].contents;
  ASSERT_EQ(second.size(), 4u);  // the resource's two entries and the event's two
  ASSERT_NE(collector::FindValue(second, "timestamp"), nullptr);
  EXPECT_EQ(*collector::FindValue(second, "timestamp"), "1700000000123");
  EXPECT_EQ(*collector::FindValue(second, "_v"), "2.0.2");
  // The log's time is the moment of adding.
  const double now = plat::GetClock().Now();
  EXPECT_NEAR(static_cast<double>(group.logs[1].time), now, 60);
}

// Every key and text reaches the wire as well-formed UTF-8, wherever it sits
// (the resource snapshot, the event's own entries, a dictionary event): an
// encoded surrogate pair becomes its four-byte character, anything else
// ill-formed U+FFFD.
TEST_F(VynProducerEventsTest, EveryFieldOnTheWireIsUtf8) {
  ScriptedTransport transport(ScriptedTransport::Ok);
  VynProducer producer("https://collector.bridge.test/rum/mobile/upload?deviceId=d1");
  const std::string emoji_cesu = "\xED\xA0\xBD\xED\xB8\x80";  // U+1F600 as two encoded surrogates
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string fffd = "\xEF\xBF\xBD";
  VynExportedEvent event(
      std::make_shared<const VynResource::Attributes>(VynResource::Attributes{{"user.name", "J\xF6rg"}}),
      {{"custom.name", "smile " + emoji_cesu, std::nullopt}, {"key\xFF", "v", std::nullopt},
       {"resource.url", "https://h.example/p\xE9", std::nullopt}, {"lone", "\xED\xA0\xBD", std::nullopt}});
  ASSERT_TRUE(producer.addEvent(event));
  ASSERT_TRUE(producer.addEvent(plat::Value::MakeObject({{"dict", "a\xC0\xAF" "b"}})));
  ASSERT_TRUE(FlushAndWait(producer, transport, 1));
  collector::DecodedLogGroup group = Decode(transport.requests()[0]);
  ASSERT_EQ(group.logs.size(), 2u);
  for (const auto& log : group.logs) {
    for (const auto& [key, value] : log.contents) {
      EXPECT_TRUE(plat::IsValidUtf8(key)) << key;
      EXPECT_TRUE(plat::IsValidUtf8(value)) << key << "=" << value;
    }
  }
  const auto& first = group.logs[0].contents;
  EXPECT_EQ(*collector::FindValue(first, "user.name"), "J" + fffd + "rg");
  EXPECT_EQ(*collector::FindValue(first, "custom.name"), "smile " + emoji);
  ASSERT_NE(collector::FindValue(first, "key" + fffd), nullptr);
  EXPECT_EQ(*collector::FindValue(first, "resource.url"), "https://h.example/p" + fffd);
  EXPECT_EQ(*collector::FindValue(first, "lone"), fffd);
  EXPECT_EQ(*collector::FindValue(group.logs[1].contents, "dict"), "a" + fffd + fffd + "b");
}

// A text is checked whole, whatever its length and wherever its one
// ill-formed byte sits (texts of plain ASCII are told apart quickly, by
// words and overlapping tails).
TEST_F(VynProducerEventsTest, AnIllFormedByteAnywhereInATextIsRepaired) {
  ScriptedTransport transport(ScriptedTransport::Ok);
  VynProducer producer("https://collector.bridge.test/rum/mobile/upload?deviceId=d1");
  const std::string fffd = "\xEF\xBF\xBD";
  std::vector<VynExportedEvent::Entry> entries;
  std::vector<std::pair<std::string, std::string>> expected;
  for (size_t n = 1; n <= 24; ++n) {
    for (size_t at = 0; at < n; ++at) {
      std::string text(n, 'a');
      text[at] = '\xFF';
      std::string repaired(n, 'a');
      repaired.replace(at, 1, fffd);
      const std::string key = "k" + std::to_string(n) + "." + std::to_string(at);
      entries.push_back({key, text, std::nullopt});
      expected.emplace_back(key, repaired);
      // The same byte in a key.
      entries.push_back({text, "v", std::nullopt});
      expected.emplace_back(repaired, "v");
    }
  }
  EXPECT_EQ(SentPairs(producer, transport, entries), expected);
}

// The agent's constant keys (VynText::Static) are taken as well-formed and
// only their values checked; every other key is checked, a number's too.
TEST_F(VynProducerEventsTest, ValuesUnderConstantKeysAndOtherKeysOfNumbersAreChecked) {
  ScriptedTransport transport(ScriptedTransport::Ok);
  VynProducer producer("https://collector.bridge.test/rum/mobile/upload?deviceId=d1");
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    VynText key;
    const char* text;
    std::optional<int64_t> number;
    std::string key_sent, value_sent;
  };
  const Case cases[] = {
      {VynText::Static("custom.name"), "caf\xE9", std::nullopt, "custom.name", "caf" + fffd},
      {VynText::Static("custom.group"), "plain", std::nullopt, "custom.group", "plain"},
      {VynText::Static("timestamp"), "1700000000123", int64_t{1700000000123}, "timestamp", "1700000000123"},
      {VynText("count\xFF"), "7", int64_t{7}, "count" + fffd, "7"},
      {VynText("key\xC0"), "v", std::nullopt, "key" + fffd, "v"},
  };
  std::vector<VynExportedEvent::Entry> entries;
  std::vector<std::pair<std::string, std::string>> expected;
  for (const Case& c : cases) {
    entries.push_back({c.key, c.text, c.number});
    expected.emplace_back(c.key_sent, c.value_sent);
  }
  EXPECT_EQ(SentPairs(producer, transport, entries), expected);
}

// The event's own pairs reach the wire as they are whatever their lengths:
// on either side of the lengths where a pair's encoding changes (an entry
// of 127 and 128 bytes), and past the room the bridge lays them out in on
// the stack (pairs after the room grew, once and again, repaired ones and
// numbers among them).
TEST_F(VynProducerEventsTest, OwnPairsOfAnyLengthArriveAsTheyAre) {
  ScriptedTransport transport(ScriptedTransport::Ok);
  VynProducer producer("https://collector.bridge.test/rum/mobile/upload?deviceId=d1");
  const std::string fffd = "\xEF\xBF\xBD";
  const auto text = [](size_t n, char first) {
    std::string t(n, ' ');
    for (size_t i = 0; i < n; ++i) t[i] = static_cast<char>(first + i % 26);
    return t;
  };
  struct Case {
    std::string key, value;
    std::optional<int64_t> number;
    std::string value_sent;
  };
  const std::vector<Case> cases = {
      {"a", text(122, 'a'), std::nullopt, text(122, 'a')},  // 127 bytes: lengths in one byte
      {"b", text(123, 'a'), std::nullopt, text(123, 'a')},  // 128 bytes: the entry's length in two
      {text(130, 'A'), "", std::nullopt, ""},
      {"c", text(1500, 'a'), std::nullopt, text(1500, 'a')},
      {"d", text(1000, 'b'), std::nullopt, text(1000, 'b')},  // past the stack room
      {"count", "", int64_t{-1234567890123}, "-1234567890123"},
      {"e", text(9000, 'c'), std::nullopt, text(9000, 'c')},  // past the grown room
      {"f", text(300, 'd') + "\xFF", std::nullopt, text(300, 'd') + fffd},
      {"g", "last", std::nullopt, "last"},
  };
  std::vector<VynExportedEvent::Entry> entries;
  std::vector<std::pair<std::string, std::string>> expected;
  for (const Case& c : cases) {
    entries.push_back({c.key, c.number ? std::to_string(*c.number) : c.value, c.number});
    expected.emplace_back(c.key, c.value_sent);
  }
  EXPECT_EQ(SentPairs(producer, transport, entries), expected);
}

// A text longer than the client takes (over 2^31 - 1 bytes) makes no log:
// the event is refused with an error line, and is not one the client
// refused (not counted as dropped). The long key is wrapped in place over
// read-only address space nothing writes, so the test allocates nothing.
TEST_F(VynProducerEventsTest, TextTooLongForTheClientIsAnErrorAndNoDrop) {
  const size_t size = size_t{1} << 31;
  void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  LogCapture log;
  VynProducer producer("https://collector.bridge.test/rum/mobile/upload?deviceId=d1");
  const std::vector<VynExportedEvent::Entry> entries = {
      {"a", "before", std::nullopt},
      {VynText::Static(std::string_view(static_cast<const char*>(pages), size)), "v", std::nullopt},
      {"b", "after", std::nullopt},
  };
  EXPECT_FALSE(producer.addEvent(VynExportedEvent(nullptr, entries)));
  EXPECT_EQ(log.Count("[Producer] <addEvent> cannot convert the event"), 1u);
  EXPECT_EQ(producer.droppedEvents(), 0u);
  munmap(pages, size);
}

// Whatever the event hides of its resource and of the entries it shares
// with other events, its log holds exactly the dictionary's pairs in the
// dictionary's order (numbers in decimal), also when one thread alternates
// between resource snapshots.
TEST_F(VynProducerEventsTest, LogHoldsTheDictionaryPairsInOrderWhateverItHides) {
  using Entry = VynExportedEvent::Entry;
  using Attributes = VynResource::Attributes;
  const auto resource_a = std::make_shared<const Attributes>(
      Attributes{{"_v", "2.0.2"}, {"app.name", "demo"}, {"device.id", std::string(300, 'd')}, {"os", "linux"}});
  const auto resource_b = std::make_shared<const Attributes>(Attributes{{"_v", "3.0.0"}, {"zz", "last"}});
  const VynResourceIndex index_a(resource_a), index_b(resource_b);
  const auto shared = std::make_shared<const std::vector<Entry>>(std::vector<Entry>{
      {"session.id", "s-1", std::nullopt},
      {"user.id", "u-1", std::nullopt},
      {"count", "7", int64_t{7}},
      {"os", "shared-os", std::nullopt},  // hides the resource's "os"
      {"view.name", "Home", std::nullopt}});
  const std::vector<Entry> own_plain = {{"event_type", "custom", std::nullopt},
                                        {"timestamp", "1700000000123", int64_t{1700000000123}}};
  const std::vector<Entry> own_hiding = {{"_v", "own-version", std::nullopt},      // first resource entry
                                         {"device.id", "own-device", std::nullopt},  // a middle one
                                         {"event_type", "custom", std::nullopt}};
  struct Case {
    const char* name;
    const VynResourceIndex* index;
    std::vector<Entry> own;
    bool with_shared;
    uint64_t shared_hidden;
  } cases[] = {
      {"resource and own entries", &index_a, own_plain, false, 0},
      {"own entries hide resource entries", &index_a, own_hiding, false, 0},
      {"shared entries, none hidden", &index_a, own_plain, true, 0},
      {"shared entries hidden first, middle and last", &index_a, own_hiding, true, 0b10101},
      {"another resource", &index_b, own_plain, true, 0b00010},
      {"the first resource again", &index_a, own_hiding, true, 0b01000},
  };
  ScriptedTransport transport(ScriptedTransport::Ok);
  VynProducer producer("https://collector.bridge.test/rum/mobile/upload");
  std::vector<std::vector<std::pair<std::string, std::string>>> expected;
  for (const Case& c : cases) {
    VynExportedEvent event(*c.index, c.own, c.with_shared ? shared : nullptr, c.shared_hidden);
    std::vector<std::pair<std::string, std::string>> pairs;
    event.forEach([&](std::string_view key, const VynExportedEvent::Field& f) {
      pairs.emplace_back(std::string(key), f.number ? std::to_string(*f.number) : std::string(f.text));
    });
    ASSERT_EQ(pairs.size(), event.size()) << c.name;
    expected.push_back(std::move(pairs));
    ASSERT_TRUE(producer.addEvent(event)) << c.name;
  }
  ASSERT_TRUE(FlushAndWait(producer, transport, 1));
  std::vector<plat::URLRequest> requests = transport.requests();
  ASSERT_EQ(requests.size(), 1u);
  collector::DecodedLogGroup group = Decode(requests[0]);
  ASSERT_EQ(group.logs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& kv : group.logs[i].contents) got.emplace_back(kv.key, kv.value);
    EXPECT_EQ(got, expected[i]);
  }
  // Spot checks of the reference itself: hidden entries are out, the
  // shared "os" replaced the resource's.
  EXPECT_EQ(expected[1][0], (std::pair<std::string, std::string>{"app.name", "demo"}));
  EXPECT_EQ(expected[2].size(), 4u + 2u + 5u - 1u);
  EXPECT_EQ(expected[4].front(), (std::pair<std::string, std::string>{"_v", "3.0.0"}));
}

TEST_F(VynProducerEventsTest, DictionaryValuesThatAreNotTextOrNumbersAreLeftOut) {
  ScriptedTransport transport(ScriptedTransport::Ok);
  VynProducer producer("https://collector.bridge.test/rum/mobile/upload");
  plat::Value event = plat::Value::MakeObject({
      {"event_type", "custom"},
      {"timestamp", int64_t{1700000000123}},
      {"ratio", 0.1},
      {"negative", -42},
      {"flag", true},
      {"missing", nullptr},
      {"list", plat::Value::Array{1, 2}},
      {"nested", plat::Value::MakeObject({{"a", 1}})},
  });
  ASSERT_TRUE(producer.addEvent(event));
  EXPECT_FALSE(producer.addEvent(plat::Value("not a dictionary")));
  ASSERT_TRUE(FlushAndWait(producer, transport, 1));
  collector::DecodedLogGroup group = Decode(transport.requests().at(0));
  ASSERT_EQ(group.logs.size(), 1u);
  const auto& contents = group.logs[0].contents;
  struct Case {
    const char* key;
    const char* value;  // nullptr: left out
  };
  const Case cases[] = {{"event_type", "custom"}, {"timestamp", "1700000000123"}, {"ratio", "0.1"},
                        {"negative", "-42"},      {"flag", "1"},                     {"missing", nullptr},
                        {"list", nullptr},        {"nested", nullptr}};
  size_t kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string* v = collector::FindValue(contents, c.key);
    if (c.value == nullptr) {
      EXPECT_EQ(v, nullptr);
    } else {
      ++kept;
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, c.value);
    }
  }
  EXPECT_EQ(contents.size(), kept) << "the pair count must match the pairs sent";
}

TEST_F(VynProducerEventsTest, EmptyEventIsStillOneLog) {
  // The hub never exports an empty dictionary, but the bridge must not
  // choke on one: the client takes a log without pairs.
  ScriptedTransport transport(ScriptedTransport::Ok);
  VynProducer producer("https://collector.bridge.test/rum/mobile/upload");
  EXPECT_TRUE(producer.addEvent(plat::Value::MakeObject()));
  ASSERT_TRUE(FlushAndWait(producer, transport, 1));
  collector::DecodedLogGroup group = Decode(transport.requests().at(0));
  ASSERT_EQ(group.logs.size(), 1u);
  EXPECT_TRUE(group.logs[0].contents.empty());
}

TEST_F(VynProducerEventsTest, ConcurrentAddsAllArriveOnce) {
  ScriptedTransport transport(ScriptedTransport::Ok);
  VynProducer producer("https://collector.bridge.test/rum/mobile/upload");
  constexpr int kThreads = 4, kPerThread = 50;
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        VynExportedEvent e = VynExportedEvent::FromTexts({{"id", std::to_string(t * 1000 + i)}});
        if (producer.addEvent(e)) accepted++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), kThreads * kPerThread);
  ASSERT_TRUE(FlushAndWait(producer, transport, 1));
  std::set<std::string> ids;
  size_t logs = 0;
  ASSERT_TRUE(WaitUntil([&] {
    ids.clear();
    logs = 0;
    for (const auto& r : transport.requests()) {
      for (const auto& log : Decode(r).logs) {
        ++logs;
        ids.insert(*collector::FindValue(log.contents, "id"));
      }
    }
    return logs >= static_cast<size_t>(kThreads * kPerThread);
  }));
  EXPECT_EQ(logs, static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(VynProducerEventsTest, RefusedEventsAreCountedAndWarnedAboutAtMostEvery10Seconds) {
  plat::ScopedFakeClock clock;
  // The sender holds the first upload until released, so its bytes stay in
  // the client's budget meanwhile.
  struct Gate {
    std::atomic<bool> sending{false}, release{false};
  };
  auto gate = std::make_shared<Gate>();  // the sender may still read it after the test
  ScriptedTransport transport([gate](const plat::URLRequest& request) {
    gate->sending = true;
    while (!gate->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ScriptedTransport::Ok(request);
  });
  LogCapture log;
  VynProducer producer("https://collector.bridge.test/rum/mobile/upload");
  // A budget of 0 bytes: adds are refused while any upload is held.
  producer.config()->maxBufferBytes = 0;
  const VynExportedEvent event = VynExportedEvent::FromTexts({{"event_type", "custom"}});
  ASSERT_TRUE(producer.addEvent(event));
  g_steady_offset_ms += 5000;  // the group is old enough to close
  log_producer_manager* manager = log_producer_client_manager_for_testing(producer.client());
  ASSERT_TRUE(WaitUntil([&] {
    log_producer_manager_wake_flusher_for_testing(manager);
    return gate->sending.load();
  }));
  EXPECT_EQ(producer.droppedEvents(), 0u);

  const std::string warning = "[Producer] <addEvent> the upload client refused";
  const std::string result = "(last result " + std::to_string(LOG_PRODUCER_DROP_ERROR) + ")";
  EXPECT_FALSE(producer.addEvent(event));
  EXPECT_FALSE(producer.addEvent(event));
  EXPECT_EQ(producer.droppedEvents(), 2u);
  ASSERT_EQ(log.Count(warning), 1u) << "the second refusal falls in the same interval";
  EXPECT_EQ(log.Count("refused 1 event(s) since the last warning " + result + ", 1 in all"), 1u);

  clock.clock().Advance(kVynDropWarningInterval - 0.5);
  EXPECT_FALSE(producer.addEvent(event));
  EXPECT_EQ(log.Count(warning), 1u);
  clock.clock().Advance(0.5);
  EXPECT_FALSE(producer.addEvent(event));
  EXPECT_EQ(producer.droppedEvents(), 4u);
  EXPECT_EQ(log.Count(warning), 2u);
  EXPECT_EQ(log.Count("refused 3 event(s) since the last warning " + result + ", 4 in all"), 1u)
      << "the warning counts the refusals it did not report yet";
  gate->release = true;
  // The held upload goes out; the refused events never do.
  ASSERT_TRUE(WaitUntil([&] { return transport.requests().size() == 1; }));
  EXPECT_EQ(Decode(transport.requests()[0]).logs.size(), 1u);
}

// A watched event goes out at once, in a group of its own, and the client's
// final word on that group reaches the delivery watch: accepted for a 2xx,
// refused for a group the client drops (a 4xx, after its one retry). An
// event nobody watches waits for its group as before.
TEST_F(VynProducerEventsTest, AWatchedEventGoesOutAtOnceAndItsGroupsOutcomeIsWatched) {
  struct Case {
    const char* label;
    int status;
    VynDeliveryWatch::Outcome outcome;
  } cases[] = {
      {"accepted", 200, VynDeliveryWatch::Outcome::kAccepted},
      {"dropped", 400, VynDeliveryWatch::Outcome::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedTransport transport([&](const plat::URLRequest& request) {
      plat::URLSessionSyncResult r;
      r.response = plat::HTTPURLResponse(request.URL(), c.status, "HTTP/1.1", {{"x-log-requestid", "REQ-1"}});
      r.data = std::string();
      return r;
    });
    VynProducer producer("https://collector.bridge.test/rum/mobile/upload?deviceId=d1");
    const std::string id = c.status == 200 ? "a1b2c3d4e5f6a7b8" : "b1b2c3d4e5f6a7b8";
    std::mutex mu;
    std::vector<VynDeliveryWatch::Outcome> outcomes;
    VynDeliveryWatch::shared().watch(id, [&](VynDeliveryWatch::Outcome outcome) {
      std::lock_guard<std::mutex> lock(mu);
      outcomes.push_back(outcome);
    });
    ASSERT_TRUE(producer.addEvent(VynExportedEvent::FromTexts({{"event_type", "custom"}, {"id", "unwatched"}})));
    ASSERT_TRUE(producer.addEvent(VynExportedEvent::FromTexts({{"event_type", "exception"}, {"event_id", id}})));
    EXPECT_TRUE(VynDeliveryWatch::shared().handedOver(id));
    // No clock moves: the group closed by the watched event goes by itself.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mu);
      return !outcomes.empty();
    }));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(outcomes, std::vector<VynDeliveryWatch::Outcome>{c.outcome});
    const std::vector<plat::URLRequest> requests = transport.requests();
    ASSERT_FALSE(requests.empty());
    collector::DecodedLogGroup group = Decode(requests[0]);
    ASSERT_EQ(group.logs.size(), 2u) << "the group closed with the watched event";
    EXPECT_EQ(*collector::FindValue(group.logs[1].contents, "event_id"), id);
    EXPECT_FALSE(VynDeliveryWatch::shared().isWatched(id));
  }
}

TEST(VynProducerFactoryTest, HubMakesTheBridgeForTheUploadAddress) {
  auto hub = TVKTelemetry::telemetry();
  hub->setProducerFactory(VynProducer::factory());
  hub->initProcessor(std::string("https://collector.bridge.test/rum/mobile/upload?deviceId=x"));
  auto producer = std::dynamic_pointer_cast<VynProducer>(hub->producer());
  ASSERT_NE(producer, nullptr);
  EXPECT_STREQ(producer->config()->endpoint, "https://collector.bridge.test/rum/mobile/upload?deviceId=x");
}

TEST(VynProducerConvertTest, CopiesIncludingEmbeddedNul) {
  const std::string text("a\0b", 3);
  char* copy = VynProducer::convertToChar(text);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, text.data(), 3), 0);
  EXPECT_EQ(copy[3], '\0');
  std::free(copy);
  char* empty = VynProducer::convertToChar("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  std::free(empty);
}

}  // namespace
