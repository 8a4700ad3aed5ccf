// URLConnection against the loopback HTTPS test server: delegate order,
// failures, cancellation, the synchronous and asynchronous sends.
#include "Platform/net/url_connection.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/net/tls_trust.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait_until.h"

namespace tarvo::plat {
namespace {

using tarvo_test::HttpsTestServer;
using tarvo_test::Request;
using tarvo_test::Response;
using tarvo_test::WaitUntil;
using ConnectionPtr = std::shared_ptr<URLConnection>;

// Records the callbacks it gets, in order.
class RecordingConnectionDelegate : public URLConnectionDataDelegate {
  PLAT_OBJECT(RecordingConnectionDelegate)
  RecordingConnectionDelegate() = default;
  // Appends under the lock so a callback arriving on the connection's side and an Events() read
  // from the test thread do not race on the vector.
  void Note(std::string line) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(line));
  }
  // Returns a copy taken under the lock, so the caller can compare it freely while later callbacks
  // keep appending.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
};
// Registers one lambda per delegate selector; each turns its callback into a short text line, so a
// whole exchange can be compared as a list of strings.
PLAT_DEFINE_CLASS(RecordingConnectionDelegate, URLConnectionDataDelegate) {
  builder.Method(kURLConnectionDidSendBodyData,
                 [](RecordingConnectionDelegate* self, ConnectionPtr, int64_t, int64_t total, int64_t) {
                   // Only the argument named total is recorded, so a POST whose body is "xyz"
                   // yields the line "sent 3".
                   self->Note("sent " + std::to_string(total));
                 });
  builder.Method(kURLConnectionDidReceiveResponse,
                 [](RecordingConnectionDelegate* self, ConnectionPtr, HTTPURLResponse r) {
                   self->Note("response " + std::to_string(r.statusCode()));
                 });
  builder.Method(kURLConnectionDidReceiveData,
                 [](RecordingConnectionDelegate* self, ConnectionPtr, Data d) { self->Note("data " + d); });
  builder.Method(kURLConnectionDidFinishLoading, [](RecordingConnectionDelegate* self, ConnectionPtr) {
    self->Note("finished");
  });
  builder.Method(kURLConnectionDidFailWithError, [](RecordingConnectionDelegate* self, ConnectionPtr, NetError e) {
    self->Note("failed " + std::to_string(e.code));
  });
}

// Each test gets a fresh CA, a certificate it issued, and a loopback server that uses it; only
// that CA is in the trust list.
class URLConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ca_ = tarvo_test::TestCA::Create(&error);
    ASSERT_TRUE(ca_) << error;
    ASSERT_TRUE(ca_->IssueServerCertificate({}, &cert_, &error)) << error;
    // Clearing first leaves this CA as the only trusted root, so trust left over from another test
    // cannot make a handshake pass.
    ClearTrustedCAFiles();
    ASSERT_TRUE(AddTrustedCAFile(ca_->ca_cert_path()));
    server_ = std::make_unique<HttpsTestServer>(cert_.cert_pem, cert_.key_pem, [](const Request& req) {
      Response r;
      // Only /missing answers 404 and every other path answers 200; the body is always "echo:"
      // plus the request body, so a GET gets back just "echo:".
      r.status = req.path == "/missing" ? 404 : 200;
      r.body = "echo:" + req.body;
      return r;
    });
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  // The trust list outlives the fixture, so it is emptied here to keep this CA out of the next
  // test.
  void TearDown() override { ClearTrustedCAFiles(); }
  // Builds a GET for path on the running server; a non-empty body switches it to POST, so
  // Req("/b", "xyz") is a POST and Req("/a") stays a GET.
  URLRequest Req(const std::string& path, const std::string& body = {}) {
    URLRequest r(*URL::URLWithString(server_->BaseURL() + path));
    if (!body.empty()) {
      r.setHTTPMethod("POST");
      r.setHTTPBody(body);
    }
    return r;
  }

  std::unique_ptr<tarvo_test::TestCA> ca_;
  tarvo_test::ServerCertificate cert_;
  std::unique_ptr<HttpsTestServer> server_;
};

TEST_F(URLConnectionTest, DelegateHearsEachStepInOrder) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    bool stop_server;
    std::vector<std::string> want;
  };
  // The refused case comes last because it stops the server, which every earlier case still needs.
  const std::vector<Case> cases = {
      {"GET", "/a", "", false, {"response 200", "data echo:", "finished"}},
      {"POST with a body", "/b", "xyz", false, {"sent 3", "response 200", "data echo:xyz", "finished"}},
      {"404", "/missing", "", false, {"response 404", "data echo:", "finished"}},
      {"refused", "/c", "", true, {"failed " + std::to_string(kURLErrorCannotConnectToHost)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stop_server) server_->Stop();
    auto delegate = std::make_shared<RecordingConnectionDelegate>();
    // With only request and delegate given, the connection starts at once; no start() call
    // follows.
    auto connection = URLConnection::alloc()->initWithRequest(Req(c.path, c.body), delegate);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->currentRequest()->URL().path(), c.path);
    // Waits until at least as many events as expected have arrived, then compares the whole list,
    // so both order and content must match.
    ASSERT_TRUE(WaitUntil([&] { return delegate->Events().size() >= c.want.size(); }));
    EXPECT_EQ(delegate->Events(), c.want);
  }
}

TEST_F(URLConnectionTest, StartLaterCancelAndTheSends) {
  // Not started at once: nothing happens until start(); a second start does nothing.
  auto delegate = std::make_shared<RecordingConnectionDelegate>();
  // The third argument false keeps the connection from starting, which the zero request count on
  // the next line confirms.
  auto later = URLConnection::alloc()->initWithRequest(Req("/later"), delegate, false);
  EXPECT_EQ(server_->request_count(), 0);
  later->start();
  later->start();
  // A GET gives three events (response, data, finished); a request count of one shows the second
  // start() sent nothing more.
  ASSERT_TRUE(WaitUntil([&] { return delegate->Events().size() == 3; }));
  EXPECT_EQ(server_->request_count(), 1);

  // Cancelled: the delegate hears nothing.
  auto cancelled_delegate = std::make_shared<RecordingConnectionDelegate>();
  auto cancelled = URLConnection::alloc()->initWithRequest(Req("/cancel"), cancelled_delegate, false);
  cancelled->start();
  cancelled->cancel();
  // The sentinel gives the cancelled connection time to report: once the later request has
  // finished, any callback for the cancelled one would likely have arrived too.
  auto sentinel = std::make_shared<RecordingConnectionDelegate>();
  URLConnection::connectionWithRequest(Req("/sentinel"), sentinel);
  ASSERT_TRUE(WaitUntil([&] { return sentinel->Events().size() == 3; }));
  EXPECT_TRUE(cancelled_delegate->Events().empty());

  // Synchronous: data, response and error through the out-locations.
  std::optional<HTTPURLResponse> response;
  std::optional<NetError> error;
  // The POST body "q" comes back as "echo:q" through the return value, with the response and an
  // empty error set through the out-pointers.
  std::optional<Data> data = URLConnection::sendSynchronousRequest(Req("/sync", "q"), &response, &error);
  EXPECT_EQ(data, "echo:q");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 200);
  EXPECT_FALSE(error);

  // Asynchronous: the handler runs on the given queue.
  std::promise<std::string> answer;
  std::atomic<int> queued{0};
  URLConnection::sendAsynchronousRequest(
      Req("/async", "r"),
      [&queued](std::function<void()> f) {
        ++queued;
        f();
      },
      [&answer](const std::optional<HTTPURLResponse>&, const std::optional<Data>& d, const std::optional<NetError>&) {
        // value_or puts a visible marker in the compared string when no data arrived.
        answer.set_value(d.value_or("<none>"));
      });
  auto future = answer.get_future();
  // A bounded wait makes a missing completion fail the test instead of hanging it.
  ASSERT_EQ(future.wait_for(tarvo_test::kSanityWait), std::future_status::ready);
  EXPECT_EQ(future.get(), "echo:r");
  EXPECT_EQ(queued.load(), 1);
}

}  // namespace
}  // namespace tarvo::plat
