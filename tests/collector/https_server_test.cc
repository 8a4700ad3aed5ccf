// The HTTPS server the collector and the test server share: its limits and
// framing rules, which answers close the connection, and the connection cap,
// checked over real TLS with raw requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/collector/certificates.h"
#include "tools/collector/https_server.h"
#include "tests/support/raw_tls_client.h"

namespace collector {
namespace {

using RawClient = tarvo_test::RawTlsClient;

class HttpsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/https-server-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    CertificateFiles files;
    Status s = GenerateCertificates(dir_, {"localhost", "127.0.0.1"}, &files);
    ASSERT_TRUE(s.ok()) << s.message();
    options_.cert_file = files.cert_file;
    options_.key_file = files.key_file;
    options_.max_head_bytes = 1024;
    options_.max_body_bytes = 16;
    // A fixed clock makes the Date header exact; the keep-alive test checks it.
    options_.now_seconds = [] { return int64_t{1263563524}; };
    options_.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
  }
  void TearDown() override {
    server_.Stop();
    std::filesystem::remove_all(dir_);
  }
  void Start() {
    std::string error;
    // The handler echoes the method, the path, the raw query in brackets and the body, so each
    // test can see how the request was split. calls_ shows that refused requests never reached the
    // handler, and the path "/close" asks for the connection to end.
    ASSERT_TRUE(server_.Start(options_, [this](const HttpsRequest& r) {
      ++calls_;
      HttpsResponse answer;
      answer.body = r.method + " " + r.path + " [" + r.query + "] " + r.body;
      answer.close = r.path == "/close";
      return answer;
    }, &error)) << error;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  std::string dir_;
  HttpsServerOptions options_;
  HttpsServer server_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(HttpsServerTest, RequestsOverALimitOrBadlyFramedAreRefusedAndTheConnectionClosed) {
  Start();
  std::string big_head = "GET /h HTTP/1.1\r\n";
  // Twelve lines of about 106 bytes plus the request line come to 1293 bytes. That is over the
  // 1024 head limit but under the 4096 read cap, so the server answers 431 instead of cutting the
  // connection.
  for (int i = 0; i < 12; ++i) big_head += "H" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  // The chunked case sends 10 + 10 = 20 body bytes and the length cases declare 17, each over the
  // 16-byte limit. "1e3" is not plain digits, so it gets 400.
  const std::vector<Case> cases = {
      {"not a request line", "NONSENSE\r\n\r\n", 400},
      {"head over the limit", big_head + "\r\n", 431},
      {"length over the limit", "POST /b HTTP/1.1\r\nContent-Length: 17\r\n\r\n", 413},
      {"chunks over the limit",
       "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", 413},
      {"length over the limit, expecting 100-continue",
       "POST /b HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n", 413},
      {"two lengths", "POST /b HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na", 400},
      {"length and chunked", "POST /b HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"gzip transfer coding", "POST /b HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nab", 400},
      {"length not a number", "POST /b HTTP/1.1\r\nContent-Length: 1e3\r\n\r\nab", 400},
      {"negative length", "POST /b HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"bad chunk size", "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every refusal closes its connection, so each case needs a new client.
    RawClient client(server_.port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(c.raw));
    std::string answer = client.ReadAll();  // returns once the server closed
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << answer;
    // An oversized body is refused without first inviting it with 100 Continue.
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
  }
  EXPECT_EQ(calls_.load(), 0);
  std::vector<std::string> lines = Lines();
  // Each refusal writes exactly one log line, in case order.
  ASSERT_EQ(lines.size(), cases.size());
  EXPECT_EQ(lines[1].rfind("431 to 127.0.0.1 for GET /h: head too large", 0), 0u) << lines[1];
  // Index 3 is the chunked case, so a chunked body over the limit is logged the same way as a
  // declared length.
  EXPECT_EQ(lines[3].rfind("413 to 127.0.0.1 for POST /b: body too large", 0), 0u) << lines[3];
}

TEST_F(HttpsServerTest, AHeadThatNeverEndsIsCutWhileItIsRead) {
  Start();
  {
    RawClient client(server_.port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send("GET /endless HTTP/1.1\r\n"));
    // Header lines each under the library's line limit, 16 times the cap
    // the server reads a head up to (4 x max_head_bytes), never a blank line.
    const std::string line = "X-Filler: " + std::string(1000, 'v') + "\r\n";
    size_t sent = 0;
    while (sent < 16 * 4 * options_.max_head_bytes && client.Send(line)) sent += line.size();
    EXPECT_EQ(client.ReadAll(), "") << "cut without an answer";
  }
  EXPECT_EQ(calls_.load(), 0);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("request head longer than 4096 bytes"), std::string::npos) << lines[0];
  // The server goes on serving.
  RawClient next(server_.port());
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next.Send("GET /after HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(next.ReadAnswer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(HttpsServerTest, BodiesUpToTheLimitAreServedOnAKeptAliveConnection) {
  Start();
  // Every case uses this one connection, so each answer must leave it open for the next request.
  RawClient client(server_.port());
  ASSERT_TRUE(client.ok());
  struct Case {
    const char* name;
    std::string raw;
    std::string body;
  };
  // Exactly 16 bytes, whether declared or in chunks of 6 and 10, is accepted. The query stays
  // undecoded, so "%41" comes back as written.
  const std::vector<Case> cases = {
      {"length at the limit", "POST /b?x=%41 HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
       "POST /b [x=%41] 0123456789abcdef"},
      {"chunks at the limit", "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\na\r\n6789abcdef\r\n0\r\n\r\n",
       "PUT /c [] 0123456789abcdef"},
      {"no body", "POST /n HTTP/1.1\r\n\r\n", "POST /n [] "},
      {"get", "GET /g?a=1 HTTP/1.1\r\n\r\n", "GET /g [a=1] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.Send(c.raw));
    std::string answer = client.ReadAnswer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nDate: Fri, 15 Jan 2010 13:52:04 GMT\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body);
  }
  // An answer the handler marks `close` ends the connection.
  ASSERT_TRUE(client.Send("GET /close HTTP/1.1\r\n\r\n"));
  // ReadAll returns only because the answer marked close ended the connection.
  std::string last = client.ReadAll();
  EXPECT_EQ(last.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << last;
  EXPECT_EQ(calls_.load(), static_cast<int>(cases.size()) + 1);
  // connection_count counts accepted connections rather than open ones: it is still 1 after this
  // one closed, and in the cap test it includes the refused one.
  EXPECT_EQ(server_.connection_count(), 1u);
  // Served requests write no log lines; only refusals and cuts do.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(HttpsServerTest, ConnectionsOverTheCapAreClosedAtOnce) {
  options_.max_connections = 1;
  Start();
  RawClient first(server_.port());
  ASSERT_TRUE(first.ok());
  RawClient second(server_.port());
  // Over the cap the server closes the new connection at once, so the client's TLS setup does not
  // succeed.
  EXPECT_FALSE(second.ok());
  ASSERT_TRUE(first.Send("GET /a HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(first.ReadAnswer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "too many connections; closed one from 127.0.0.1");
  EXPECT_EQ(server_.connection_count(), 2u);
}

// A stop that comes while a request is being handled lets that answer out
// whole (a collector told to exit after its Nth upload still answers it),
// and ends the connection after it.
TEST_F(HttpsServerTest, AnAnswerBeingMadeWhenTheServerStopsIsStillSent) {
  // entered tells the test the handler is running, and stop_called holds the handler until Stop
  // has begun, so the stop lands in the middle of handling a request.
  std::atomic<bool> entered{false};
  std::atomic<bool> stop_called{false};
  std::string error;
  ASSERT_TRUE(server_.Start(options_, [&](const HttpsRequest&) {
    entered.store(true);
    while (!stop_called.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stop() has begun cutting connections; give it the time to reach this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    HttpsResponse answer;
    answer.body = "made during the stop";
    return answer;
  }, &error)) << error;
  RawClient busy(server_.port());
  ASSERT_TRUE(busy.ok());
  // This connection sends nothing, to contrast an idle connection with a busy one during the stop.
  RawClient idle(server_.port());
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\n\r\n"));
  while (!entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stop runs on its own thread so that the test thread can read the busy connection while the
  // stop is in progress.
  std::thread stopper([&] {
    stop_called.store(true);
    server_.Stop();
  });
  // ReadAll returns once the server ends the connection after the answer, and the stopper is
  // joined only after that.
  std::string answer = busy.ReadAll();
  stopper.join();
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "made during the stop");
  // The idle connection was ended without an answer.
  EXPECT_EQ(idle.ReadAll(), "");
}

}  // namespace
}  // namespace collector
