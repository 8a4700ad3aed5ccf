// The test CA and the HTTPS test server, checked with a raw OpenSSL client
// that verifies the chain and the host name the way real clients do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "tests/support/https_test_server.h"
#include "tests/support/raw_tls_client.h"
#include "tests/support/test_ca.h"

namespace tarvo_test {
namespace {

using RawClient = tarvo_test::RawTlsClient;

// SetUp() makes a fresh CA for each test and issues one server certificate. Start() builds a
// server on that certificate with a 2000 ms idle limit, which only takes effect when keep-alive is
// on.
class HttpsTestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ca_ = TestCA::Create(&error);
    ASSERT_TRUE(ca_) << error;
    ASSERT_TRUE(ca_->IssueServerCertificate({"collector.example", "10.1.2.3"}, &cert_, &error)) << error;
  }
  // Uses EXPECT rather than ASSERT, since this helper returns a value. A server that failed to
  // start is still returned, and the test's later checks fail instead.
  std::unique_ptr<HttpsTestServer> Start(HttpsTestServer::Handler handler, bool keep_alive = false) {
    auto server = std::make_unique<HttpsTestServer>(cert_.cert_pem, cert_.key_pem, std::move(handler));
    server->set_keep_alive(keep_alive, 2000);
    std::string error;
    EXPECT_TRUE(server->Start(&error)) << error;
    return server;
  }
  std::unique_ptr<TestCA> ca_;
  ServerCertificate cert_;
};

TEST_F(HttpsTestServerTest, CertificateVerifiesForItsNamesOnly) {
  auto server = Start([](const Request&) { return Response{}; });
  struct Case {
    const char* host;
    bool trusted;
  };
  const Case cases[] = {{"localhost", true},        {"127.0.0.1", true},
                        {"collector.example", true}, {"10.1.2.3", true},
                        {"other.example", false},    {"127.0.0.2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    RawClient client(server->port(), ca_->ca_cert_path(), c.host);
    EXPECT_EQ(client.ok(), c.trusted);
  }
  // A CA of its own does not vouch for this server.
  std::unique_ptr<TestCA> other = TestCA::Create();
  ASSERT_TRUE(other);
  RawClient stranger(server->port(), other->ca_cert_path(), "localhost");
  EXPECT_FALSE(stranger.ok());
  // No client sent a request, so even the successful handshakes leave the count at 0.
  EXPECT_EQ(server->request_count(), 0);
}

TEST_F(HttpsTestServerTest, ParsesRequestsAndFramesAnswers) {
  auto server = Start([](const Request& req) {
    Response resp;
    resp.status = 201;
    resp.headers = {{"X-Got", req.method + " " + req.path + " " + req.query}};
    resp.body = req.body;
    return resp;
  });
  struct Case {
    const char* name;
    std::string raw;
    std::string body;
  };
  // In the chunked case the hex sizes 3 and A (10) decode to 3 + 10 = 13 body bytes. The handler
  // echoes that body back with status 201.
  const Case cases[] = {
      {"content-length", "POST /a/b?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunked", "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n",
       "abc0123456789"},
      {"no body", "GET /d HTTP/1.1\r\nHost: h\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server->port(), ca_->ca_cert_path(), "localhost");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(c.raw));
    std::string answer = client.ReadAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nDate: "), std::string::npos);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"),
              std::string::npos);
    // The body is everything after the blank line that ends the head.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body);
  }
  std::vector<Request> got = server->ReceivedRequests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/a/b");
  EXPECT_EQ(got[0].query, "x=1");
  EXPECT_EQ(got[0].Header("content-length"), "5");
  EXPECT_EQ(got[1].body, "abc0123456789");
  EXPECT_EQ(server->request_count(), 3);
}

TEST_F(HttpsTestServerTest, RequestsItCannotTakeAreAnsweredWithoutTheHandler) {
  std::atomic<int> calls{0};
  auto server = Start([&](const Request&) {
    ++calls;
    return Response{};
  });
  // 100 lines of 1 KB: each line is fine, the head (64 KiB at most) is not.
  std::string many_headers;
  // Each line is "Hn: " plus 1000 bytes plus CRLF, about 1006 bytes. 100 of them make roughly 100
  // KB, past the 64 KiB head limit.
  for (int i = 0; i < 100; ++i) many_headers += "H" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string raw;
    const char* status_line;
    bool reaches_handler;
  };
  // A Content-Length of 999999999999 is far over the 64 MiB body limit, so it is refused with 413
  // before any body is read.
  const std::vector<Case> cases = {
      {"not a request line", "NONSENSE\r\n\r\n", "HTTP/1.1 400 ", false},
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n", "HTTP/1.1 413 ", false},
      {"head over the limit", "GET / HTTP/1.1\r\n" + many_headers + "\r\n", "HTTP/1.1 431 ", false},
      {"chunked and a length", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 ", false},
      // The line without a colon is dropped; the request itself is fine.
      {"header line without colon", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 200 ", true},
  };
  int expected_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server->port(), ca_->ca_cert_path(), "localhost");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(c.raw));
    // Answered, then the connection is closed.
    std::string answer = client.ReadAll();
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    // Adds 1 only for the case that reaches the handler. The handler count must match after every
    // case, not just at the end.
    expected_calls += c.reaches_handler;
    EXPECT_EQ(calls.load(), expected_calls);
  }
  // The server still serves afterwards.
  RawClient client(server->port(), ca_->ca_cert_path(), "localhost");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.ReadAll().rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(calls.load(), expected_calls + 1);
}

TEST_F(HttpsTestServerTest, CloseWithoutResponseAndKeepAlive) {
  auto server = Start(
      [](const Request& req) {
        Response resp;
        resp.close_without_response = req.path == "/drop";
        resp.body = req.path;
        return resp;
      },
      /*keep_alive=*/true);
  RawClient client(server->port(), ca_->ca_cert_path(), "localhost");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("GET /one HTTP/1.1\r\n\r\n"));
  // With keep-alive on, the first answer lacks "Connection: close", and the same connection then
  // carries the second request.
  std::string first = client.ReadAnswer();
  EXPECT_EQ(first.find("Connection: close"), std::string::npos);
  EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), "/one");
  ASSERT_TRUE(client.Send("GET /two HTTP/1.1\r\n\r\n"));
  std::string second = client.ReadAnswer();
  EXPECT_EQ(second.substr(second.find("\r\n\r\n") + 4), "/two");
  ASSERT_TRUE(client.Send("GET /drop HTTP/1.1\r\n\r\n"));
  // For /drop the handler sets close_without_response, so Serve() drops the connection and the
  // client reads nothing before it closes.
  EXPECT_EQ(client.ReadAll(), "");
  // All three requests went over the one connection, and each reached the handler.
  EXPECT_EQ(server->connection_count(), 1);
  EXPECT_EQ(server->request_count(), 3);
}

TEST_F(HttpsTestServerTest, StopEndsADelayedAnswerAndIsIdempotent) {
  auto server = Start([](const Request&) {
    Response resp;
    resp.delay_seconds = 60;
    return resp;
  });
  RawClient client(server->port(), ca_->ca_cert_path(), "localhost");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the request was counted, which happens before the handler and its 60 s delay.
  // Stop() then really interrupts a delayed answer rather than an unread request.
  while (server->request_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(server->request_count(), 1);
  auto start = std::chrono::steady_clock::now();
  server->Stop();
  // Stop() must cut the 60 s delay short: WaitWhileOpen() returns early and nothing is sent.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(client.ReadAll(), "");
  // A second Stop() must do nothing harmful. The destructor stops once more.
  server->Stop();
}

}  // namespace
}  // namespace tarvo_test
