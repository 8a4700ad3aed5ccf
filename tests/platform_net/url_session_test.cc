// URLSession against a real HTTPS server on loopback, with a CA made at test
// time. Time-outs are driven with a FakeClock; other waits are bounded
// sanity limits, not timings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/foundation/clock.h"
#include "Platform/net/host_map.h"
#include "Platform/net/tls_trust.h"
#include "Platform/net/url_session.h"
#include "Platform/system/file.h"
#include "tests/support/child_entry.h"
#include "tests/support/https_test_server.h"
#include "tests/support/misbehaving_http_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait_until.h"

namespace tarvo::plat {
namespace {

using tarvo_test::HttpsTestServer;
using tarvo_test::Request;
using tarvo_test::Response;
using tarvo_test::ServerCertificate;
using tarvo_test::TestCA;
using namespace std::chrono_literals;
using tarvo_test::kSanityWait;
using tarvo_test::WaitUntil;

// One completion call's three arguments, kept together as they arrived.
struct Outcome {
  std::optional<Data> data;
  std::optional<HTTPURLResponse> response;
  std::optional<NetError> error;
};

// Collects completion handler calls. The handler shares the recorded state,
// so a completion that arrives after a failed assertion left the test (and
// destroyed the recorder) still lands in live memory.
class CompletionRecorder {
 public:
  // The lambda captures the shared State by value, so the State lives as long as any handler copy;
  // each call appends the outcome and the calling thread's id under the lock and wakes every
  // waiter.
  DataTaskCompletionHandler Handler() {
    return [state = state_](const std::optional<Data>& data,
                            const std::optional<HTTPURLResponse>& response,
                            const std::optional<NetError>& error) {
      std::lock_guard<std::mutex> lock(state->mu);
      state->outcomes.push_back(Outcome{data, response, error});
      state->threads.push_back(std::this_thread::get_id());
      state->cv.notify_all();
    };
  }
  // Waits for the first outcome.
  Outcome Wait() {
    std::unique_lock<std::mutex> lock(state_->mu);
    // Failing to get an outcome within the sanity limit is recorded with EXPECT, and an empty
    // Outcome is returned, so the caller's own assertions then stop the test.
    bool got = state_->cv.wait_for(lock, kSanityWait, [&] { return !state_->outcomes.empty(); });
    EXPECT_TRUE(got) << "no completion";
    return got ? state_->outcomes.front() : Outcome{};
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->outcomes.size();
  }
  // at() throws when fewer than i + 1 completions have arrived.
  std::thread::id thread(size_t i) {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->threads.at(i);
  }

 private:
  // outcomes and threads are appended together under mu, so entry i of each describes the same
  // completion call.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Outcome> outcomes;
    std::vector<std::thread::id> threads;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A delegate queue that the test pumps on its own thread.
class ManualQueue {
 public:
  // The executor captures this, so the queue must outlive every session that uses it; closures
  // only queue here and run in arrival order when PumpUntil takes them.
  Executor executor() {
    return [this](std::function<void()> closure) {
      std::lock_guard<std::mutex> lock(mu_);
      closures_.push_back(std::move(closure));
      cv_.notify_all();
    };
  }
  // Runs closures until `pred` holds (true) or the sanity limit passes.
  template <typename Pred>
  bool PumpUntil(Pred pred) {
    // One deadline for the whole pump bounds the total time, however many closures run.
    auto deadline = std::chrono::steady_clock::now() + kSanityWait;
    while (!pred()) {
      std::function<void()> closure;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // Gives up when the deadline passes with the queue still empty; a closure already queued
        // is taken even near the deadline.
        if (!cv_.wait_until(lock, deadline, [&] { return !closures_.empty(); })) return false;
        closure = std::move(closures_.front());
        closures_.pop_front();
      }
      // Runs outside the lock, so a closure that hands another one to the executor does not
      // deadlock on mu_.
      closure();
    }
    return true;
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return closures_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> closures_;
};

// Records every delegate callback in order.
class RecordingDelegate : public URLSessionDelegate {
  PLAT_OBJECT(RecordingDelegate)
  RecordingDelegate() = default;

  // Each On* method appends its event name under one lock, so events_ keeps the order in which
  // callbacks arrived across all tasks of the session.
  void OnData(const Data& data) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back("data");
    // Data pieces are concatenated in arrival order, so the whole body can be compared with what
    // the server sent.
    body_ += data;
  }
  void OnComplete(const std::optional<NetError>& error) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back("complete");
    error_ = error;
    // completed_ is what tests poll to know the task's last callback has arrived.
    completed_ = true;
  }
  void OnMetrics(const URLSessionTaskMetrics& metrics) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back("metrics");
    metrics_.push_back(metrics);
  }
  bool completed() {
    std::lock_guard<std::mutex> lock(mu_);
    return completed_;
  }
  size_t metrics_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return metrics_.size();
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::string body() {
    std::lock_guard<std::mutex> lock(mu_);
    return body_;
  }
  URLSessionTaskMetrics metrics(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return metrics_.at(i);
  }
  std::optional<NetError> error() {
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  std::string body_;
  std::vector<URLSessionTaskMetrics> metrics_;
  std::optional<NetError> error_;
  bool completed_ = false;
};

// Maps the three delegate selectors to the recording methods; the metrics arrive through a pointer
// to const and are copied in OnMetrics.
PLAT_DEFINE_CLASS(RecordingDelegate, URLSessionDelegate) {
  builder.Method(kURLSessionDidReceiveData,
                 [](RecordingDelegate* self, std::shared_ptr<URLSession>, std::shared_ptr<URLSessionDataTask>,
                    Data data) { self->OnData(data); });
  builder.Method(kURLSessionDidCompleteWithError,
                 [](RecordingDelegate* self, std::shared_ptr<URLSession>, std::shared_ptr<URLSessionTask>,
                    std::optional<NetError> error) { self->OnComplete(error); });
  builder.Method(kURLSessionDidFinishCollectingMetrics,
                 [](RecordingDelegate* self, std::shared_ptr<URLSession>, std::shared_ptr<URLSessionTask>,
                    std::shared_ptr<const URLSessionTaskMetrics> metrics) { self->OnMetrics(*metrics); });
}

// A URL that does not parse fails the current test through EXPECT and falls back to an empty URL,
// so the request is still built and later ends in a bad-URL outcome rather than a crash.
URLRequest MakeRequest(const std::string& url, const std::string& method = "GET",
                       Data body = {}) {
  std::optional<URL> parsed = URL::URLWithString(url);
  EXPECT_TRUE(parsed) << url;
  URLRequest request(parsed.value_or(URL()));
  request.setHTTPMethod(method);
  request.setHTTPBody(std::move(body));
  return request;
}

// A fake clock for tests whose transfers may still run on their own threads
// after the test (a transfer thread reads the clock as it goes): it is never
// destroyed, so a late reading reads a live clock; the system clock is put
// back when the scope ends.
class LastingFakeClock {
 public:
  // The constructor installs the shared clock and the destructor passes nullptr; every instance
  // uses the same FakeClock, so whatever state one test leaves it in is what the next test starts
  // from.
  LastingFakeClock() : clock_(Shared()) { SetClockForTesting(&clock_); }
  ~LastingFakeClock() { SetClockForTesting(nullptr); }
  LastingFakeClock(const LastingFakeClock&) = delete;
  LastingFakeClock& operator=(const LastingFakeClock&) = delete;
  // Lets a test write clock->Advance(...) directly on the shared FakeClock.
  FakeClock* operator->() { return &clock_; }

 private:
  static FakeClock& Shared() {
    // Function-local static initialisation runs once, even if several threads reach it first.
    static FakeClock* const clock = new FakeClock();
    return *clock;
  }
  FakeClock& clock_;
};

class URLSessionTest : public ::testing::Test {
 protected:
  // The CA and certificate are made once and shared by every test in the suite; the extra name
  // collector.example is what the host-mapping test connects to.
  static void SetUpTestSuite() {
    std::string error;
    // release() hands ownership to the static raw pointer, which TearDownTestSuite deletes.
    ca_ = TestCA::Create(&error).release();
    ASSERT_NE(ca_, nullptr) << error;
    cert_ = new ServerCertificate();
    ASSERT_TRUE(ca_->IssueServerCertificate({"collector.example"}, cert_, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete ca_;
    cert_ = nullptr;
    ca_ = nullptr;
  }

  // Trust list and host mappings are cleared before and after each test, so only the suite CA is
  // trusted and no mapping carries over to another test.
  void SetUp() override {
    ClearTrustedCAFiles();
    ClearHostMappings();
    ASSERT_TRUE(AddTrustedCAFile(ca_->ca_cert_path()));
  }
  void TearDown() override {
    ClearTrustedCAFiles();
    ClearHostMappings();
  }

  // Starts a server with the suite's certificate.
  std::unique_ptr<HttpsTestServer> StartServer(HttpsTestServer::Handler handler) {
    // A failed start is recorded with EXPECT and the server is still returned, so the test goes on
    // and its requests then fail on their own.
    auto server = std::make_unique<HttpsTestServer>(cert_->cert_pem, cert_->key_pem, std::move(handler));
    std::string error;
    EXPECT_TRUE(server->Start(&error)) << error;
    return server;
  }

  // Without arguments: no delegate, a default Executor, and an ephemeral configuration.
  static std::shared_ptr<URLSession> EphemeralSession(
      std::shared_ptr<plat::Object> delegate = nullptr, Executor executor = Executor(),
      URLSessionConfiguration config = URLSessionConfiguration::ephemeralSessionConfiguration()) {
    return URLSession::sessionWithConfiguration(config, std::move(delegate), std::move(executor));
  }

  static TestCA* ca_;
  static ServerCertificate* cert_;
};

TestCA* URLSessionTest::ca_ = nullptr;
ServerCertificate* URLSessionTest::cert_ = nullptr;

// Reflects the request back: method, path, query and body length as headers, and the body behind
// "echo:". The two Set-Cookie headers differ only in case, so a client must join them into one
// value, "a=1, b=2".
Response Echo(const Request& req) {
  Response resp;
  resp.status = 200;
  resp.headers = {{"X-Method", req.method}, {"X-Path", req.path}, {"X-Query", req.query},
                  {"X-Body-Length", std::to_string(req.body.size())}, {"Set-Cookie", "a=1"},
                  {"set-cookie", "b=2"}};
  resp.body = "echo:" + req.body;
  return resp;
}

TEST_F(URLSessionTest, MethodsBodiesAndHeadersReachTheServerAndBack) {
  auto server = StartServer(Echo);
  URLSessionConfiguration config = URLSessionConfiguration::ephemeralSessionConfiguration();
  // X-Overridden is set on the session here and on each request below; the request's value is the
  // one the server must see.
  config.HTTPAdditionalHeaders.Set("X-Session", "session");
  config.HTTPAdditionalHeaders.Set("X-Overridden", "session");
  auto session = EphemeralSession(nullptr, Executor(), config);

  struct Case {
    const char* method;
    Data body;
  };
  const Case cases[] = {
      {"GET", ""},
      {"POST", "payload \x01\x02 with\0binary"},
      {"POST", ""},
      {"PUT", "put-body"},
      {"DELETE", ""},
      {"PATCH", "p"},
      {"POST", Data(2 * 1024 * 1024 + 7, 'u')},  // above the size where Expect is usually added
  };
  int expected_requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Every case posts to the same path with query "a=1&b=x", which Echo reflects in X-Query.
    URLRequest request = MakeRequest(server->BaseURL() + "/rum/mobile/upload?a=1&b=x", c.method, c.body);
    request.setValue("lz4", "x-log-compresstype");
    // Names that differ only in case are one header: the two values reach the server joined as
    // "1,2".
    request.addValue("1", "X-Multi");
    request.addValue("2", "x-multi");
    request.setValue("request", "X-Overridden");
    // A value holding CR LF is dropped as a whole: neither X-Injected nor the smuggled X-Evil
    // reaches the server.
    request.setValue("bad\r\nX-Evil: 1", "X-Injected");
    CompletionRecorder recorder;
    auto task = session->dataTaskWithRequest(request, recorder.Handler());
    // A new task starts suspended, and the unchanged request count on the next line shows nothing
    // was sent before resume().
    EXPECT_EQ(task->state(), URLSessionTaskState::kSuspended);
    EXPECT_EQ(server->request_count(), expected_requests);  // nothing before resume
    task->resume();
    Outcome out = recorder.Wait();
    ++expected_requests;
    // The streamed message is only built when the assertion fails, that is when error holds a
    // value, so error is never dereferenced empty.
    ASSERT_FALSE(out.error) << out.error->ToString() << " " << out.error->detail;
    ASSERT_TRUE(out.response);
    ASSERT_TRUE(out.data);
    EXPECT_EQ(*out.data, "echo:" + c.body);
    EXPECT_EQ(out.response->statusCode(), 200);
    EXPECT_EQ(out.response->valueForHTTPHeaderField("x-method"), c.method);
    EXPECT_EQ(out.response->valueForHTTPHeaderField("X-QUERY"), "a=1&b=x");
    // Echo's two Set-Cookie lines come back under one case-insensitive lookup, joined with ", ".
    EXPECT_EQ(out.response->valueForHTTPHeaderField("set-cookie"), "a=1, b=2");
    // Echo sets no Date, so its presence shows the test server adds one by itself.
    EXPECT_TRUE(out.response->valueForHTTPHeaderField("Date").has_value());
    EXPECT_EQ(out.response->URL().absoluteString(), request.URL().absoluteString());
    EXPECT_EQ(task->state(), URLSessionTaskState::kCompleted);
    EXPECT_EQ(task->response()->statusCode(), 200);
    EXPECT_FALSE(task->error());
    // Bytes sent count only the body: 0 for GET, 8 for "put-body", 2 MiB + 7 for the last case.
    EXPECT_EQ(task->countOfBytesSent(), static_cast<int64_t>(c.body.size()));
    // Bytes received count the body alone, for example 13 for "echo:put-body".
    EXPECT_EQ(task->countOfBytesReceived(), static_cast<int64_t>(out.data->size()));

    std::vector<Request> received = server->ReceivedRequests();
    ASSERT_EQ(received.size(), static_cast<size_t>(expected_requests));
    const Request& req = received.back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, "/rum/mobile/upload");
    EXPECT_EQ(req.query, "a=1&b=x");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("x-log-compresstype"), "lz4");
    EXPECT_EQ(req.Header("X-Multi"), "1,2");
    EXPECT_EQ(req.Header("X-Session"), "session");
    EXPECT_EQ(req.Header("X-Overridden"), "request");
    EXPECT_FALSE(req.HasHeader("X-Injected"));
    EXPECT_FALSE(req.HasHeader("X-Evil"));
    // No Expect header even for the body of 2 MiB + 7 bytes.
    EXPECT_FALSE(req.HasHeader("Expect"));
    EXPECT_FALSE(req.HasHeader("Content-Type"));  // only what the request sets
    // The Host header carries the name and port from BaseURL(), here localhost with the server's
    // port.
    EXPECT_EQ(req.Header("Host"), "localhost:" + std::to_string(server->port()));
    // The original request is kept; the current one carries session fields.
    EXPECT_FALSE(task->originalRequest()->valueForHTTPHeaderField("X-Session"));
    // The session's additional header is merged into the current request only, leaving the
    // original request as the caller built it.
    EXPECT_EQ(task->currentRequest()->valueForHTTPHeaderField("X-Session"), "session");
  }
}

TEST_F(URLSessionTest, StatusCodesArePassedThroughAsResponses) {
  auto server = StartServer([](const Request& req) {
    Response resp;
    // The status is parsed from the path: "/404" gives atoi("404") = 404.
    resp.status = std::atoi(req.path.substr(1).c_str());
    if (resp.status == 301) resp.headers = {{"Location", "/elsewhere"}};
    // 204 and 304 carry no body; every other status gets "body of /<status>".
    if (resp.status != 204 && resp.status != 304) resp.body = "body of " + req.path;
    return resp;
  });
  auto session = EphemeralSession();
  for (int status : {200, 201, 204, 301, 304, 400, 401, 404, 429, 500, 503}) {
    SCOPED_TRACE(status);
    CompletionRecorder recorder;
    session->dataTaskWithURL(*URL::URLWithString(server->BaseURL() + "/" + std::to_string(status)),
                             recorder.Handler())
        ->resume();
    Outcome out = recorder.Wait();
    ASSERT_FALSE(out.error) << out.error->ToString();
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->statusCode(), status);
    EXPECT_EQ(out.response->HTTPVersion(), "HTTP/1.1");
    bool empty = status == 204 || status == 304;
    // For 204 and 304 data is present but empty, so the dereference holds for every status.
    EXPECT_EQ(*out.data, empty ? "" : "body of /" + std::to_string(status));
    if (status == 301) {
      EXPECT_EQ(out.response->valueForHTTPHeaderField("location"), "/elsewhere");
    }
  }
  // Eleven statuses, eleven requests: the 301 with a Location was handed back, not followed.
  EXPECT_EQ(server->request_count(), 11);  // redirects are not followed
}

TEST_F(URLSessionTest, TestCertificateNamesLoopbackByNameAndAddress) {
  auto server = StartServer(Echo);
  auto session = EphemeralSession();
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // BaseURL(host) puts that host name in the URL, so the same server is reached once by name and
    // once by address.
    URLSessionSyncResult r = session->SendSynchronous(MakeRequest(server->BaseURL(host) + "/"));
    ASSERT_FALSE(r.error) << r.error->ToString() << " " << r.error->detail;
    EXPECT_EQ(r.response->statusCode(), 200);
  }
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  // Binding to port 0 lets the kernel pick a free loopback port, read back with getsockname; the
  // socket is closed without listen, so a connect to that port is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(URLSessionTest, TransportFailuresEndInOneErrorWithoutResponse) {
  auto server = StartServer([](const Request& req) {
    Response resp;
    // close_without_response makes the server drop the connection after reading the request, which
    // the client reports as a lost connection.
    if (req.path == "/drop") resp.close_without_response = true;
    return resp;
  });
  auto session = EphemeralSession();
  struct Case {
    std::string name;
    URLRequest request;
    long code;
  };
  std::vector<Case> cases;
  // An empty URLRequest has no URL at all and ends as a bad URL; an ftp URL ends as unsupported.
  cases.push_back({"no URL", URLRequest(), kURLErrorBadURL});
  cases.push_back({"unsupported scheme", MakeRequest("ftp://localhost/file"), kURLErrorUnsupportedURL});
  cases.push_back({"refused",
                   MakeRequest("https://127.0.0.1:" + std::to_string(ClosedPort()) + "/"),
                   kURLErrorCannotConnectToHost});
  cases.push_back({"closed without answer", MakeRequest(server->BaseURL() + "/drop"),
                   kURLErrorNetworkConnectionLost});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompletionRecorder recorder;
    auto task = session->dataTaskWithRequest(c.request, recorder.Handler());
    task->resume();
    Outcome out = recorder.Wait();
    // Each transport failure gives an error in kURLErrorDomain with a non-empty description and
    // neither response nor data, and the task records the same code.
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, c.code) << out.error->detail;
    EXPECT_EQ(out.error->domain, kURLErrorDomain);
    EXPECT_FALSE(out.error->description.empty());
    EXPECT_FALSE(out.response);
    EXPECT_FALSE(out.data);
    EXPECT_EQ(task->error()->code, c.code);
    EXPECT_EQ(task->state(), URLSessionTaskState::kCompleted);
  }
}

TEST_F(URLSessionTest, IdleRequestTimeOutFollowsThePlatClock) {
  LastingFakeClock clock;
  auto server = StartServer([](const Request&) {
    Response resp;
    resp.delay_seconds = 30;  // ends when the client gives up
    return resp;
  });
  struct Case {
    const char* name;
    double request_timeout;
    double session_timeout;
    double expected;  // the smaller one applies
  };
  // The smaller of the request and session limits applies: 8 of (8, 60) in the first case, 5 of
  // (60, 5) in the second.
  const Case cases[] = {{"request limit", 8, 60, 8}, {"session limit", 60, 5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    URLSessionConfiguration config = URLSessionConfiguration::ephemeralSessionConfiguration();
    config.timeoutIntervalForRequest = c.session_timeout;
    auto session = EphemeralSession(nullptr, Executor(), config);
    URLRequest request = MakeRequest(server->BaseURL() + "/slow");
    request.setTimeoutInterval(c.request_timeout);
    CompletionRecorder recorder;
    int before = server->request_count();
    auto task = session->dataTaskWithRequest(request, recorder.Handler());
    task->resume();
    // Waits until the server holds the request, so the idle limit is measured from a sent request
    // before the fake clock moves.
    ASSERT_TRUE(WaitUntil([&] { return server->request_count() == before + 1; }));
    // Moves the clock to half a second short of the limit, for example 7.5 of 8, where the task
    // must still be running.
    clock->Advance(c.expected - 0.5);
    std::this_thread::sleep_for(100ms);  // several timer ticks
    EXPECT_EQ(recorder.count(), 0u) << "ended before its time-out";
    auto real_start = std::chrono::steady_clock::now();
    // One more second puts the clock half a second past the limit, for example 8.5 of 8.
    clock->Advance(1.0);
    Outcome out = recorder.Wait();
    // Ending well within five real seconds shows the fake clock, not the server's 30-second delay,
    // ended the task.
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 5s);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, kURLErrorTimedOut) << out.error->detail;
    EXPECT_FALSE(out.response);
  }
}

// Listens but never accepts or speaks: TCP completes in the kernel's queue,
// a TLS handshake never does. Answers the port (0 on failure).
int SilentListener(int* fd_out) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure 0 is returned and *fd_out keeps the value the caller put there.
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0) return 0;
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
  *fd_out = fd;
  return ntohs(addr.sin_port);
}

TEST_F(URLSessionTest, ConnectTimeOutWhenTheServerNeverCompletesTLS) {
  LastingFakeClock clock;
  int fd = -1;
  int port = SilentListener(&fd);
  ASSERT_NE(port, 0);

  URLSessionConfiguration config = URLSessionConfiguration::ephemeralSessionConfiguration();
  // With a 3-second connect limit, advancing 2 must not end the task, and 2 + 1.5 = 3.5 must.
  config.connectTimeout = 3;
  auto session = EphemeralSession(nullptr, Executor(), config);
  CompletionRecorder recorder;
  auto task = session->dataTaskWithRequest(MakeRequest("https://127.0.0.1:" + std::to_string(port) + "/"),
                                           recorder.Handler());
  task->resume();
  // The real sleeps give the transfer thread time to start the handshake and then to see the moved
  // clock.
  std::this_thread::sleep_for(100ms);
  clock->Advance(2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.count(), 0u);
  clock->Advance(1.5);
  Outcome out = recorder.Wait();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, kURLErrorTimedOut);
  // The detail names the unfinished connection, which tells a connect time-out apart from an
  // idle-request one.
  EXPECT_NE(out.error->detail.find("connection not established"), std::string::npos)
      << out.error->detail;
  session.reset();
  close(fd);
}

// Exit status of the child below: 0 when no transfer thread ran any more by
// the time the exit handlers registered before the first transfer (as the
// TLS library's clean-up is when something initialised it first) ran.
constexpr int kChildThreadsStillRunning = 3;
// exit() with this status runs the registered handler, whose _exit replaces the status with 0 or
// 3; the parent seeing 7 means the handler never ran.
constexpr int kChildHandlerNeverRan = 7;

void CheckNoTransferThreadRuns() {
  // _exit ends the process at once: the exit handlers not yet run and the static destructors are
  // skipped, and its status replaces the one given to exit().
  _exit(RunningTransferThreadsForTesting() == 0 ? 0 : kChildThreadsStillRunning);
}

TARVO_CHILD_ENTRY(ExitWithATransferInTheMiddleOfItsHandshake) {
  // atexit handlers run in reverse order of registration, so this one, registered before any
  // transfer, runs after every handler added later, including any added while the first transfer
  // starts.
  atexit(CheckNoTransferThreadRuns);
  int fd = -1;
  int port = SilentListener(&fd);
  if (port == 0) return 1;
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration(),
                                                      nullptr, Executor());
  auto task = session->dataTaskWithRequest(MakeRequest("https://127.0.0.1:" + std::to_string(port) + "/"),
                                           [](std::optional<Data>, std::optional<HTTPURLResponse>,
                                              std::optional<NetError>) {});
  task->resume();
  // Waits for the single transfer thread this task starts before the child exits.
  if (!WaitUntil([] { return RunningTransferThreadsForTesting() == 1; })) return 2;
  std::this_thread::sleep_for(50ms);  // into the handshake's wait
  // exit() with the session alive and its transfer in flight, as a host
  // does when it ends in the middle of an upload.
  exit(kChildHandlerNeverRan);
}

TEST(URLSessionExitTest, TransferThreadsAreParkedBeforeTheTlsLibraryCleansUp) {
  // Runs the named entry in a child process and returns its wait status, decoded below with
  // WIFEXITED and WEXITSTATUS.
  int status = tarvo_test::RunChildEntry("ExitWithATransferInTheMiddleOfItsHandshake");
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  // Any status other than 0 and 3 is reported as the child failing before it reached exit().
  EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == kChildThreadsStillRunning
                                            ? "a transfer thread still ran during the exit clean-up"
                                            : "child failed before exiting");
}

// The server's certificate comes from a second CA that is not trusted yet; its CA is then added
// beside the suite's.
TEST_F(URLSessionTest, UntrustedCertificateFailsUntilItsCAIsTrusted) {
  std::string error;
  std::unique_ptr<TestCA> other_ca = TestCA::Create(&error);
  ASSERT_TRUE(other_ca) << error;
  ServerCertificate other_cert;
  ASSERT_TRUE(other_ca->IssueServerCertificate({}, &other_cert, &error)) << error;
  HttpsTestServer server(other_cert.cert_pem, other_cert.key_pem, Echo);
  ASSERT_TRUE(server.Start(&error)) << error;

  {
    auto session = EphemeralSession();
    URLSessionSyncResult result = session->SendSynchronous(MakeRequest(server.BaseURL() + "/"));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, kURLErrorServerCertificateUntrusted) << result.error->detail;
    EXPECT_FALSE(result.response);
    // A request count of zero shows the handshake failed before any request was written to the
    // peer.
    EXPECT_EQ(server.request_count(), 0);  // nothing was sent to the untrusted peer
  }
  ASSERT_TRUE(AddTrustedCAFile(other_ca->ca_cert_path()));
  EXPECT_EQ(TrustedCAFiles().size(), 2u);  // added to, not replacing, the suite's CA
  {
    auto session = EphemeralSession();
    URLSessionSyncResult result = session->SendSynchronous(MakeRequest(server.BaseURL() + "/"));
    ASSERT_FALSE(result.error) << result.error->ToString() << " " << result.error->detail;
    EXPECT_EQ(result.response->statusCode(), 200);
  }
  // Adding a file that does not exist returns false.
  EXPECT_FALSE(AddTrustedCAFile(other_ca->dir() + "/missing.pem"));
}

TEST_F(URLSessionTest, HostMappingReachesTheLocalServerAndStillVerifiesTheName) {
  auto server = StartServer(Echo);
  auto session = EphemeralSession(std::make_shared<RecordingDelegate>());
  // The certificate names collector.example; wrong.example is not on it.
  ASSERT_TRUE(MapHost("collector.example", 443, "127.0.0.1", server->port()));
  ASSERT_TRUE(MapHost("wrong.example", 443, "127.0.0.1", server->port()));

  URLSessionSyncResult ok =
      session->SendSynchronous(MakeRequest("https://collector.example/rum/mobile/upload", "POST", "x"));
  ASSERT_FALSE(ok.error) << ok.error->ToString() << " " << ok.error->detail;
  EXPECT_EQ(ok.response->statusCode(), 200);
  EXPECT_EQ(ok.response->URL().absoluteString(), "https://collector.example/rum/mobile/upload");
  ASSERT_EQ(server->ReceivedRequests().size(), 1u);
  // The Host header carries the mapped name without a port, since 443 is the https default.
  EXPECT_EQ(server->ReceivedRequests()[0].Header("Host"), "collector.example");

  URLSessionSyncResult wrong = session->SendSynchronous(MakeRequest("https://wrong.example/"));
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ(wrong.error->code, kURLErrorServerCertificateUntrusted) << wrong.error->detail;
  // The count stays at one: the name check failed during the handshake, before any request was
  // sent.
  EXPECT_EQ(server->request_count(), 1);

  // Without the mapping the name does not resolve to the server.
  UnmapHost("collector.example", 443);
  URLSessionSyncResult unmapped =
      session->SendSynchronous(MakeRequest("https://collector.example/rum/mobile/upload"));
  // Only failure is required here, with no code; the unchanged count shows nothing reached the
  // server.
  EXPECT_TRUE(unmapped.error);
  EXPECT_EQ(server->request_count(), 1);
}

TEST_F(URLSessionTest, CancelGivesExactlyOneCancelledOutcome) {
  auto server = StartServer([](const Request&) {
    Response resp;
    resp.delay_seconds = 30;
    return resp;
  });
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = EphemeralSession(delegate);
  CompletionRecorder recorder;

  // Running task, cancelled from several threads at once.
  auto running = session->dataTaskWithRequest(MakeRequest(server->BaseURL() + "/slow"), recorder.Handler());
  running->resume();
  ASSERT_TRUE(WaitUntil([&] { return server->request_count() == 1; }));
  std::vector<std::thread> cancellers;
  // Four threads cancel the same running task at once; the count checked after the session ends
  // must still be one outcome.
  for (int i = 0; i < 4; ++i) cancellers.emplace_back([&] { running->cancel(); });
  for (auto& t : cancellers) t.join();
  Outcome out = recorder.Wait();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, kURLErrorCancelled);
  EXPECT_FALSE(out.response);
  // Cancel and resume after completion change nothing: the state stays completed and no second
  // outcome arrives.
  running->cancel();
  running->resume();
  EXPECT_EQ(running->state(), URLSessionTaskState::kCompleted);

  // Suspended task: cancelled without ever reaching the server.
  CompletionRecorder suspended_recorder;
  auto suspended = session->dataTaskWithRequest(MakeRequest(server->BaseURL() + "/never"),
                                                suspended_recorder.Handler());
  // Cancelling before resume ends the task as cancelled; the resume and cancel that follow add
  // nothing, and /never is never requested, which the final count of two shows.
  suspended->cancel();
  suspended->resume();
  suspended->cancel();
  EXPECT_EQ(suspended_recorder.Wait().error->code, kURLErrorCancelled);

  // Task without completion handler: the delegate hears of it once.
  auto delegated = session->dataTaskWithRequest(MakeRequest(server->BaseURL() + "/slow"));
  delegated->resume();
  ASSERT_TRUE(WaitUntil([&] { return server->request_count() == 2; }));
  delegated->cancel();
  ASSERT_TRUE(WaitUntil([&] { return delegate->completed(); }));
  EXPECT_EQ(delegate->error()->code, kURLErrorCancelled);

  session.reset();  // joins the transfer thread: every callback has run
  // Each recorder holds exactly one outcome, however many cancels and resumes each task received.
  EXPECT_EQ(recorder.count(), 1u);
  EXPECT_EQ(suspended_recorder.count(), 1u);
  std::vector<std::string> events = delegate->events();
  // One "complete" event in all: tasks with a completion handler do not report completion to the
  // delegate.
  EXPECT_EQ(std::count(events.begin(), events.end(), "complete"), 1);
  EXPECT_EQ(server->request_count(), 2);
}

TEST_F(URLSessionTest, CancelRacingCompletionStillGivesOneOutcomePerTask) {
  auto server = StartServer(Echo);
  auto session = EphemeralSession();
  constexpr int kTasks = 24;
  std::vector<std::unique_ptr<CompletionRecorder>> recorders;
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    recorders.push_back(std::make_unique<CompletionRecorder>());
    tasks.push_back(session->dataTaskWithRequest(MakeRequest(server->BaseURL() + "/r" + std::to_string(i)),
                                                 recorders.back()->Handler()));
  }
  // Cancel at spread-out moments: before resume, right after, and later.
  std::thread canceller([&] {
    for (int i = 0; i < kTasks; ++i) {
      if (i % 3 != 0) std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
      tasks[i]->cancel();
    }
  });
  // Tasks are resumed on this thread while the canceller runs, so each task's cancel can race its
  // resume and its transfer.
  for (auto& task : tasks) task->resume();
  canceller.join();
  // Usually the last reference: then every outcome has been delivered when
  // this returns. But a delivery running on the transfer thread holds the
  // session too, and then the thread delivers the rest after it (the
  // session ends there), so outcomes are waited for, then counted.
  session.reset();
  int cancelled = 0;
  for (int i = 0; i < kTasks; ++i) {
    SCOPED_TRACE(i);
    Outcome out = recorders[i]->Wait();
    ASSERT_EQ(recorders[i]->count(), 1u);
    // Exactly one of error and response is set: a task either finished or was cancelled, never
    // both nor neither.
    EXPECT_NE(out.error.has_value(), out.response.has_value());
    if (out.error) {
      EXPECT_EQ(out.error->code, kURLErrorCancelled);
      ++cancelled;
    } else {
      EXPECT_EQ(out.response->statusCode(), 200);
    }
    EXPECT_EQ(tasks[i]->state(), URLSessionTaskState::kCompleted);
  }
  // At least one cancel must have taken effect, which the tasks cancelled before their transfer
  // make likely.
  EXPECT_GT(cancelled, 0);
}

TEST_F(URLSessionTest, DestroyingTheSessionCancelsRunningTasks) {
  auto server = StartServer([](const Request&) {
    Response resp;
    resp.delay_seconds = 30;
    return resp;
  });
  auto session = EphemeralSession();
  CompletionRecorder running, never_resumed;
  session->dataTaskWithRequest(MakeRequest(server->BaseURL() + "/slow"), running.Handler())->resume();
  auto idle = session->dataTaskWithRequest(MakeRequest(server->BaseURL() + "/x"), never_resumed.Handler());
  ASSERT_TRUE(WaitUntil([&] { return server->request_count() == 1; }));
  auto start = std::chrono::steady_clock::now();
  // Destruction cancels the running task and the never-resumed one; the real-time bound shows it
  // did not wait for the server's 30-second delay.
  session.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Counted right after reset() with no wait, so both outcomes were delivered before the
  // destruction returned.
  ASSERT_EQ(running.count(), 1u);
  EXPECT_EQ(running.Wait().error->code, kURLErrorCancelled);
  ASSERT_EQ(never_resumed.count(), 1u);
  EXPECT_EQ(never_resumed.Wait().error->code, kURLErrorCancelled);
  idle->resume();  // the session is gone: nothing more happens
  EXPECT_EQ(never_resumed.count(), 1u);
}

TEST_F(URLSessionTest, CallbacksRunThroughTheGivenExecutorInOrder) {
  Data big(300 * 1024, 'z');
  // The repeating alphabet pattern makes a piece delivered out of order or twice change the body
  // that is compared.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto server = StartServer([&big](const Request&) {
    Response resp;
    resp.body = big;
    return resp;
  });
  ManualQueue queue;
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = EphemeralSession(delegate, queue.executor());

  // With a completion handler: metrics, then the handler, on the pumping thread.
  CompletionRecorder recorder;
  session->dataTaskWithRequest(MakeRequest(server->BaseURL() + "/a"), recorder.Handler())->resume();
  // Waits for a queued closure, then checks the handler has not run: deliveries wait for the queue
  // to be pumped.
  ASSERT_TRUE(WaitUntil([&] { return queue.pending() >= 1; }));
  EXPECT_EQ(recorder.count(), 0u);  // nothing runs until the queue does
  ASSERT_TRUE(queue.PumpUntil([&] { return recorder.count() == 1; }));
  // The handler ran on the pumping thread, that is the test's own.
  EXPECT_EQ(recorder.thread(0), std::this_thread::get_id());
  EXPECT_EQ(*recorder.Wait().data, big);
  // With a completion handler the delegate hears only of metrics, not of data or completion.
  EXPECT_EQ(delegate->events(), std::vector<std::string>({"metrics"}));

  // Without one: data pieces, metrics, completion, all through the queue.
  session->dataTaskWithRequest(MakeRequest(server->BaseURL() + "/b"))->resume();
  ASSERT_TRUE(queue.PumpUntil([&] { return delegate->completed(); }));
  EXPECT_EQ(delegate->body(), big);
  std::vector<std::string> events = delegate->events();
  ASSERT_GE(events.size(), 4u);
  // The delegate's events span both tasks: index 0 is the first task's "metrics", so the second
  // task's events start at index 1.
  EXPECT_EQ(events[1], "data");
  EXPECT_EQ(events[events.size() - 2], "metrics");
  EXPECT_EQ(events.back(), "complete");
  EXPECT_FALSE(delegate->error());
  // Every event between the first data piece and the final metrics and completion is a data piece.
  for (size_t i = 1; i + 2 < events.size(); ++i) EXPECT_EQ(events[i], "data") << i;
}

TEST_F(URLSessionTest, MetricsCarryOrderedDatesAndExactByteCounts) {
  const Data request_body(1000, 'q');
  const std::string fixed_date = "Sat, 12 Dec 2026 10:00:00 GMT";
  auto server = StartServer([&](const Request&) {
    Response resp;
    resp.headers = {{"Date", fixed_date}, {"X-Answer", "42"}};
    resp.body = Data(2000, 'r');
    return resp;
  });
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = EphemeralSession(delegate);
  URLRequest request = MakeRequest(server->BaseURL() + "/metrics?x=1", "POST", request_body);
  request.setValue("application/octet-stream", "Content-Type");
  // Bracketing the send with GetClock() readings bounds every date the metrics report.
  double before = GetClock().Now();
  URLSessionSyncResult result = session->SendSynchronous(request);
  double after = GetClock().Now();
  ASSERT_FALSE(result.error) << result.error->ToString();
  ASSERT_EQ(delegate->metrics_count(), 1u);
  URLSessionTaskMetrics metrics = delegate->metrics(0);
  EXPECT_GE(metrics.taskInterval.startDate, before);
  EXPECT_LE(metrics.taskInterval.endDate(), after);
  EXPECT_EQ(metrics.redirectCount, 0);
  ASSERT_EQ(metrics.transactionMetrics.size(), 1u);
  const URLSessionTaskTransactionMetrics& m = metrics.transactionMetrics[0];

  // The dates are listed in the order the transfer must reach them; the loop requires each to be
  // present, not earlier than the one before it, and within the task interval.
  const std::pair<const char*, std::optional<double>> dates[] = {
      {"fetchStart", m.fetchStartDate},
      {"domainLookupStart", m.domainLookupStartDate},
      {"domainLookupEnd", m.domainLookupEndDate},
      {"connectStart", m.connectStartDate},
      {"secureConnectionStart", m.secureConnectionStartDate},
      {"secureConnectionEnd", m.secureConnectionEndDate},
      {"connectEnd", m.connectEndDate},
      {"requestStart", m.requestStartDate},
      {"requestEnd", m.requestEndDate},
      {"responseStart", m.responseStartDate},
      {"responseEnd", m.responseEndDate},
  };
  double previous = metrics.taskInterval.startDate;
  for (const auto& [name, date] : dates) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(date.has_value());
    EXPECT_GE(*date, previous);
    EXPECT_LE(*date, metrics.taskInterval.endDate());
    previous = *date;
  }
  // The TLS handshake ends the connect phase, so both dates are the same.
  EXPECT_EQ(m.secureConnectionEndDate, m.connectEndDate);
  EXPECT_FALSE(m.reusedConnection);
  EXPECT_EQ(m.resourceFetchType, URLSessionTaskMetricsResourceFetchType::kNetworkLoad);
  EXPECT_EQ(m.networkProtocolName, "http/1.1");
  EXPECT_EQ(m.remoteAddress, "127.0.0.1");
  EXPECT_EQ(m.remotePort, server->port());
  EXPECT_EQ(m.localAddress, "127.0.0.1");
  EXPECT_TRUE(m.localPort.has_value());
  ASSERT_TRUE(m.response);
  EXPECT_EQ(m.response->statusCode(), 200);
  EXPECT_EQ(m.request.HTTPMethod(), "POST");

  // Request header bytes: exactly the head the server read.
  ASSERT_EQ(server->ReceivedRequests().size(), 1u);
  const Request received = server->ReceivedRequests()[0];
  // The request line plus the blank line that ends the head (the + 2); each header "name:
  // value\r\n" then adds its name, 2, its value and 2, so "Host" with value "h" adds 4 + 2 + 1 + 2
  // = 9.
  size_t head = std::string("POST /metrics?x=1 HTTP/1.1\r\n").size() + 2;
  for (const auto& [name, value] : received.headers) head += name.size() + 2 + value.size() + 2;
  EXPECT_EQ(m.countOfRequestHeaderBytesSent, static_cast<int64_t>(head));
  EXPECT_EQ(m.countOfRequestBodyBytesSent, 1000);
  // Response header bytes: exactly what the server wrote before the body.
  // (The test server names a content type when the handler gives none.)
  std::string response_head = "HTTP/1.1 200 OK\r\nDate: " + fixed_date +
                              "\r\nX-Answer: 42\r\nContent-Length: 2000\r\nConnection: close\r\n"
                              "Content-Type: text/plain\r\n\r\n";
  // The expected head is exactly what the server writes before the body, including the
  // Content-Type it adds on its own.
  EXPECT_EQ(m.countOfResponseHeaderBytesReceived, static_cast<int64_t>(response_head.size()));
  EXPECT_EQ(m.countOfResponseBodyBytesReceived, 2000);
  EXPECT_EQ(result.response->valueForHTTPHeaderField("date"), fixed_date);
}

TEST_F(URLSessionTest, ReusedConnectionHasNoConnectionPhases) {
  auto server = std::make_unique<HttpsTestServer>(cert_->cert_pem, cert_->key_pem, Echo);
  // Keep-alive lets both requests share one connection, which the connection count of one
  // confirms.
  server->set_keep_alive(true, 5000);
  std::string error;
  ASSERT_TRUE(server->Start(&error)) << error;
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = EphemeralSession(delegate);
  for (int i = 0; i < 2; ++i) {
    URLSessionSyncResult r = session->SendSynchronous(MakeRequest(server->BaseURL() + "/r", "POST", "abc"));
    ASSERT_FALSE(r.error) << r.error->ToString() << " " << r.error->detail;
  }
  EXPECT_EQ(server->connection_count(), 1);
  EXPECT_EQ(server->request_count(), 2);
  ASSERT_TRUE(WaitUntil([&] { return delegate->metrics_count() == 2; }));
  const URLSessionTaskTransactionMetrics first = delegate->metrics(0).transactionMetrics.at(0);
  const URLSessionTaskTransactionMetrics second = delegate->metrics(1).transactionMetrics.at(0);
  EXPECT_FALSE(first.reusedConnection);
  EXPECT_TRUE(first.connectStartDate.has_value());
  EXPECT_TRUE(second.reusedConnection);
  // On the reused connection there are no lookup, connect or TLS dates, yet request and response
  // dates are present and in order.
  EXPECT_FALSE(second.domainLookupStartDate.has_value());
  EXPECT_FALSE(second.connectStartDate.has_value());
  EXPECT_FALSE(second.secureConnectionStartDate.has_value());
  EXPECT_FALSE(second.connectEndDate.has_value());
  ASSERT_TRUE(second.requestStartDate && second.responseEndDate);
  EXPECT_LE(*second.fetchStartDate, *second.requestStartDate);
  EXPECT_LE(*second.requestStartDate, *second.responseEndDate);
  EXPECT_EQ(second.countOfRequestBodyBytesSent, 3);
  EXPECT_EQ(second.countOfResponseBodyBytesReceived, 8);  // "echo:abc"
  EXPECT_EQ(second.remotePort, server->port());
}

TEST_F(URLSessionTest, FailedTransferStillReportsMetricsBeforeTheError) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = EphemeralSession(delegate);
  int port = ClosedPort();
  // Nothing listens on the port, so the connection is refused before any request is written.
  session->dataTaskWithRequest(MakeRequest("https://127.0.0.1:" + std::to_string(port) + "/"))->resume();
  ASSERT_TRUE(WaitUntil([&] { return delegate->completed(); }));
  // Metrics come before completion even when the transfer fails.
  EXPECT_EQ(delegate->events(), std::vector<std::string>({"metrics", "complete"}));
  URLSessionTaskMetrics metrics = delegate->metrics(0);
  ASSERT_EQ(metrics.transactionMetrics.size(), 1u);
  const URLSessionTaskTransactionMetrics& m = metrics.transactionMetrics[0];
  // Only fetchStart was reached: no connection, request, response or protocol was recorded.
  EXPECT_TRUE(m.fetchStartDate.has_value());
  EXPECT_FALSE(m.connectEndDate.has_value());
  EXPECT_FALSE(m.requestStartDate.has_value());
  EXPECT_FALSE(m.responseStartDate.has_value());
  EXPECT_FALSE(m.response.has_value());
  EXPECT_FALSE(m.networkProtocolName.has_value());
  EXPECT_EQ(m.countOfResponseBodyBytesReceived, 0);
}

TEST_F(URLSessionTest, SendSynchronousHonoursItsTimeLimitAndRefusesTheTransferThread) {
  LastingFakeClock clock;
  auto server = StartServer([](const Request& req) {
    Response resp;
    if (req.path == "/slow") resp.delay_seconds = 30;
    resp.body = "ok";
    return resp;
  });
  auto session = EphemeralSession();

  std::future<URLSessionSyncResult> pending = std::async(std::launch::async, [&] {
    // The second argument is the send's own time limit of 3; advancing the fake clock to 3.5 must
    // end it while the server is still waiting.
    return session->SendSynchronous(MakeRequest(server->BaseURL() + "/slow"), 3);
  });
  ASSERT_TRUE(WaitUntil([&] { return server->request_count() == 1; }));
  clock->Advance(3.5);
  ASSERT_EQ(pending.wait_for(kSanityWait), std::future_status::ready);
  URLSessionSyncResult timed_out = pending.get();
  ASSERT_TRUE(timed_out.error);
  EXPECT_EQ(timed_out.error->code, kURLErrorTimedOut);

  // From a completion handler that runs on the transfer thread.
  std::promise<URLSessionSyncResult> nested;
  session->dataTaskWithRequest(MakeRequest(server->BaseURL() + "/"),
                               [&](const std::optional<Data>&, const std::optional<HTTPURLResponse>&,
                                   const std::optional<NetError>&) {
                                 // This runs on the transfer thread, where a synchronous send
                                 // would wait on that same thread; it is refused with
                                 // kURLErrorUnknown instead.
                                 nested.set_value(
                                     session->SendSynchronous(MakeRequest(server->BaseURL() + "/")));
                               })
      ->resume();
  std::future<URLSessionSyncResult> nested_result = nested.get_future();
  ASSERT_EQ(nested_result.wait_for(kSanityWait), std::future_status::ready);
  URLSessionSyncResult refused = nested_result.get();
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, kURLErrorUnknown);

  // After a time-out and a refusal the session still completes a plain send.
  URLSessionSyncResult ok = session->SendSynchronous(MakeRequest(server->BaseURL() + "/"));
  ASSERT_FALSE(ok.error);
  EXPECT_EQ(*ok.data, "ok");
}

TEST_F(URLSessionTest, ResponseBodyLimitEndsTheTaskWithAnError) {
  auto server = StartServer([](const Request& req) {
    Response resp;
    // The path gives the body size: "/65536" yields 65536 bytes of 'b'.
    resp.body = std::string(static_cast<size_t>(std::stoul(req.path.substr(1))), 'b');
    return resp;
  });
  auto session = EphemeralSession();
  constexpr int64_t kLimit = 64 * 1024;
  struct Case {
    const char* name;
    size_t body_size;
    int64_t limit;
    bool over;
  };
  // A body exactly at the limit passes, one byte more fails, a body declared far past it fails,
  // and a limit of 0 takes the whole 3 MiB.
  const Case cases[] = {
      {"empty body under a limit", 0, kLimit, false},
      {"body exactly at the limit", kLimit, kLimit, false},
      {"one byte past the limit", kLimit + 1, kLimit, true},
      {"declared far past the limit", 8 * 1024 * 1024, kLimit, true},
      {"no limit takes the whole body", 3 * 1024 * 1024, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    URLRequest request = MakeRequest(server->BaseURL() + "/" + std::to_string(c.body_size));
    request.setMaximumResponseBodyLength(c.limit);
    EXPECT_EQ(request.maximumResponseBodyLength(), c.limit);
    URLSessionSyncResult result = session->SendSynchronous(request);
    if (c.over) {
      ASSERT_TRUE(result.error);
      EXPECT_EQ(result.error->code, kURLErrorDataLengthExceedsMaximum);
      // The response is kept when only its body was too large.
      EXPECT_EQ(result.error->description, "resource exceeds maximum size");
      EXPECT_FALSE(result.data);
      // The answer came: its status and headers are there, only its body is
      // not.
      ASSERT_TRUE(result.response);
      EXPECT_EQ(result.response->statusCode(), 200);
    } else {
      ASSERT_FALSE(result.error) << result.error->ToString();
      ASSERT_TRUE(result.data);
      EXPECT_EQ(result.data->size(), c.body_size);
    }
  }

  // An answer without length that never ends: stopped at the limit, on the
  // completion and the delegate paths alike.
  tarvo_test::MisbehavingHttpServer endless(tarvo_test::MisbehavingHttpServer::Mode::kEndless);
  ASSERT_NE(endless.port(), 0);
  URLRequest request = MakeRequest("http://127.0.0.1:" + std::to_string(endless.port()) + "/");
  request.setMaximumResponseBodyLength(kLimit);
  URLSessionSyncResult result = session->SendSynchronous(request);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kURLErrorDataLengthExceedsMaximum);
  EXPECT_FALSE(result.data);

  auto delegate = std::make_shared<RecordingDelegate>();
  auto delegate_session = EphemeralSession(delegate);
  auto task = delegate_session->dataTaskWithRequest(request);
  task->resume();
  ASSERT_TRUE(WaitUntil([&] { return delegate->completed(); }));
  ASSERT_TRUE(delegate->error());
  EXPECT_EQ(delegate->error()->code, kURLErrorDataLengthExceedsMaximum);
  // The delegate may already have been given pieces before the error, but never more than the
  // limit in total.
  EXPECT_LE(static_cast<int64_t>(delegate->body().size()), kLimit);
  EXPECT_LE(task->countOfBytesReceived(), kLimit);
}

TEST_F(URLSessionTest, LastReferenceDroppedOnTheTransferThreadDoesNotDeadlock) {
  auto server = StartServer(Echo);
  std::promise<void> done;
  {
    auto session = EphemeralSession();
    std::weak_ptr<URLSession> weak = session;
    // A pointer to a shared pointer lets the handler drop the session's last reference from inside
    // itself.
    auto holder = std::make_shared<std::shared_ptr<URLSession>>(session);
    session->dataTaskWithRequest(MakeRequest(server->BaseURL() + "/"),
                                 [holder, &done](const std::optional<Data>&,
                                                 const std::optional<HTTPURLResponse>&,
                                                 const std::optional<NetError>&) {
                                   holder->reset();  // the last reference, on the transfer thread
                                   done.set_value();
                                 })
        ->resume();
    // After this only holder keeps the session alive, so the reset inside the handler destroys the
    // session on its own transfer thread; the test passes if the handler still reaches done.
    session.reset();
  }
  EXPECT_EQ(done.get_future().wait_for(kSanityWait), std::future_status::ready);
}

TEST_F(URLSessionTest, TaskIdentifiersAreUniquePerSession) {
  auto session = EphemeralSession();
  std::vector<uint64_t> ids;
  // Identifiers run 1 to 5 within one session and start again at 1 in another; the tasks are never
  // resumed, so host h is never contacted.
  for (int i = 0; i < 5; ++i) ids.push_back(session->dataTaskWithURL(*URL::URLWithString("https://h/"))->taskIdentifier());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  auto other = EphemeralSession();
  EXPECT_EQ(other->dataTaskWithURL(*URL::URLWithString("https://h/"))->taskIdentifier(), 1u);
}

TEST_F(URLSessionTest, TrustTakenAwayAppliesToSessionsAlreadyConnected) {
  auto server = StartServer(Echo);
  auto session = EphemeralSession();
  URLSessionSyncResult trusted = session->SendSynchronous(MakeRequest(server->BaseURL() + "/"));
  ASSERT_FALSE(trusted.error) << trusted.error->detail;
  // Trust is withdrawn after the session has already connected once.
  ClearTrustedCAFiles();
  // The next connection of the same session must not reuse roots that held
  // the removed CA.
  URLSessionSyncResult untrusted = session->SendSynchronous(MakeRequest(server->BaseURL() + "/"));
  ASSERT_TRUE(untrusted.error);
  EXPECT_EQ(untrusted.error->code, kURLErrorServerCertificateUntrusted);
  ASSERT_TRUE(AddTrustedCAFile(ca_->ca_cert_path()));
  EXPECT_FALSE(session->SendSynchronous(MakeRequest(server->BaseURL() + "/")).error);
  // Two requests in all: the untrusted attempt never reached the server.
  EXPECT_EQ(server->request_count(), 2);
}

// Ends a death-test child. The session's transfer thread and the server's
// threads are joined first: exit() runs the TLS library's clean-up, which
// must not overlap a thread still inside it (that thread's error state
// would be left behind as a leak, and its reads race the clean-up).
[[noreturn]] void ExitAfterStopping(std::shared_ptr<URLSession>& session, HttpsTestServer& server,
                                    bool ok) {
  session.reset();
  server.Stop();
  // exit(), not _exit(), so the exit handlers, and the TLS library's clean-up among them, run only
  // after both joins; ok selects status 0 or 1.
  exit(ok ? 0 : 1);
}

// SSL_CERT_FILE names the roots the way OpenSSL programs read it. The
// environment is changed only in a child process.
TEST_F(URLSessionTest, SSLCertFileEnvironmentVariableSelectsTheRoots) {
  // The "threadsafe" death-test style runs the child as a newly executed copy of the test binary,
  // so the child has its own server and threads rather than a forked copy of the parent's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto server = StartServer(Echo);
  std::string url = server->BaseURL() + "/";
  std::string ca_path = ca_->ca_cert_path();
  // The child empties the trust list, so a successful answer shows the roots came from
  // SSL_CERT_FILE alone.
  EXPECT_EXIT(
      {
        ClearTrustedCAFiles();
        setenv("SSL_CERT_FILE", ca_path.c_str(), 1);
        auto session = EphemeralSession();
        URLSessionSyncResult result = session->SendSynchronous(MakeRequest(url));
        bool ok = !result.error && result.response && result.response->statusCode() == 200;
        ExitAfterStopping(session, *server, ok);
      },
      ::testing::ExitedWithCode(0), "");
  // SSL_CERT_DIR: a folder of certificates named by subject hash.
  std::string hashed_dir = ca_->dir() + "/hashed";
  // The CA is linked into the folder under its subject hash as "%08lx.0"; a failed symlink exits
  // with 2, and the link and folder are removed after the send.
  EXPECT_EXIT(
      {
        ClearTrustedCAFiles();
        unsetenv("SSL_CERT_FILE");
        mkdir(hashed_dir.c_str(), 0700);
        FILE* in = fopen(ca_path.c_str(), "r");
        X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
        fclose(in);
        char name[32];
        snprintf(name, sizeof(name), "/%08lx.0", X509_subject_name_hash(cert));
        if (symlink(ca_path.c_str(), (hashed_dir + name).c_str()) != 0) exit(2);
        setenv("SSL_CERT_DIR", hashed_dir.c_str(), 1);
        auto session = EphemeralSession();
        URLSessionSyncResult result = session->SendSynchronous(MakeRequest(url));
        unlink((hashed_dir + name).c_str());
        rmdir(hashed_dir.c_str());
        bool ok = !result.error && result.response && result.response->statusCode() == 200;
        ExitAfterStopping(session, *server, ok);
      },
      ::testing::ExitedWithCode(0), "");
  // With neither variable set and nothing in the trust list, the suite's CA is unknown and the
  // handshake ends as untrusted.
  EXPECT_EXIT(
      {
        ClearTrustedCAFiles();
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        auto session = EphemeralSession();
        URLSessionSyncResult result = session->SendSynchronous(MakeRequest(url));
        bool ok = result.error && result.error->code == kURLErrorServerCertificateUntrusted;
        ExitAfterStopping(session, *server, ok);
      },
      ::testing::ExitedWithCode(0), "");
}


// The roots file is read as it is when a connection is made. Its steps run
// in order in one child process (which may change the environment), each on
// a new server so that every request makes a new connection; the child's exit
// code names the first step that went wrong.
TEST_F(URLSessionTest, RootsFileCountsAsItIsWhenAConnectionIsMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Other CAs with the same subject name as the suite's: the right root is
  // one of several certificates that a lookup by name finds.
  std::vector<std::unique_ptr<TestCA>> others;
  // Three more CAs, made only so their certificates can stand beside the right root in the roots
  // file.
  for (int i = 0; i < 3; ++i) {
    std::string error;
    others.push_back(TestCA::Create(&error));
    ASSERT_TRUE(others.back()) << error;
  }
  const std::string roots = ca_->dir() + "/roots.pem";
  struct Step {
    const char* what;
    std::string roots_text;  // written (to a new file renamed over the old) before the request
    long want_error;         // 0: trusted
    std::string trusted_file = {};  // given to AddTrustedCAFile() for this step
  };
  // The last step removes the file altogether, which ends as a failed secure connection rather
  // than as an untrusted certificate.
  const std::vector<Step> steps = {
      {"the root among others of its name", others[0]->ca_cert_pem() + others[1]->ca_cert_pem() +
                                                ca_->ca_cert_pem() + others[2]->ca_cert_pem(),
       0},
      {"the file replaced without the root", others[0]->ca_cert_pem() + others[1]->ca_cert_pem(),
       kURLErrorServerCertificateUntrusted},
      {"the root back, last in the file", others[2]->ca_cert_pem() + ca_->ca_cert_pem(), 0},
      {"the root in the file, another of its name in a trusted file", ca_->ca_cert_pem(), 0,
       others[1]->ca_cert_path()},
      {"no file", "", kURLErrorSecureConnectionFailed},
  };
  EXPECT_EXIT(
      {
        ClearTrustedCAFiles();
        setenv("SSL_CERT_FILE", roots.c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        auto session = EphemeralSession();
        int failed = 0;
        for (size_t i = 0; i < steps.size() && failed == 0; ++i) {
          const Step& step = steps[i];
          // Empty text means the step removes the file instead of writing it.
          if (step.roots_text.empty()) {
            unlink(roots.c_str());
          } else if (!file::WriteFileAtomically(roots, step.roots_text, 0600).ok()) {
            // Exit code 100 marks a failed write and 101 a failed AddTrustedCAFile; a failed
            // request makes the code the step's number plus one, so 0 means every step passed.
            failed = 100;
            break;
          }
          // The trust list is emptied for each step, so only that step's trusted_file adds a root
          // beside the file.
          ClearTrustedCAFiles();
          if (!step.trusted_file.empty() && !AddTrustedCAFile(step.trusted_file)) failed = 101;
          // A new server for each step forces a new connection, so the roots file is read again as
          // it now stands.
          auto server = StartServer(Echo);
          URLSessionSyncResult result = session->SendSynchronous(MakeRequest(server->BaseURL() + "/"));
          const long got = result.error ? result.error->code : 0;
          if (got != step.want_error) {
            fprintf(stderr, "step \"%s\": error %ld, want %ld (%s)\n", step.what, got, step.want_error,
                    result.error ? result.error->detail.c_str() : "");
            failed = static_cast<int>(i) + 1;
          }
          // Stopped before the next step starts its own server.
          server->Stop();
        }
        session.reset();
        exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}


// Upload tasks send from bytes, a file or a stream; download tasks hand a
// file that holds the body, removed once the handler returns.
TEST_F(URLSessionTest, UploadAndDownloadTasksCarryTheirBodies) {
  auto server = StartServer(Echo);
  auto session = EphemeralSession();
  std::string folder = ::testing::TempDir();
  std::string upload_path = folder + "/upload-body.txt";
  ASSERT_TRUE(file::WriteFileAtomically(upload_path, "from-file", 0600).ok());
  URLRequest post = MakeRequest(server->BaseURL() + "/up", "POST");

  struct Case {
    const char* name;
    std::function<std::shared_ptr<URLSessionTask>(DataTaskCompletionHandler)> make;
    std::string want_body;
  };
  // The resume data built from the URL carries no body, so the server answers just "echo:".
  const std::vector<Case> cases = {
      {"fromData", [&](DataTaskCompletionHandler h) { return session->uploadTaskWithRequest(post, "bytes", h); },
       "echo:bytes"},
      {"fromFile",
       [&](DataTaskCompletionHandler h) {
         return session->uploadTaskWithRequestFromFile(post, *URL::URLWithString("file://" + upload_path), h);
       },
       "echo:from-file"},
      {"resumeData",
       [&](DataTaskCompletionHandler h) {
         return session->uploadTaskWithResumeData(DownloadResumeDataForURL(post.URL()), h);
       },
       "echo:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompletionRecorder recorder;
    auto task = c.make(recorder.Handler());
    ASSERT_TRUE(task);
    // Data, file and resume-data uploads are all upload tasks.
    EXPECT_TRUE(std::dynamic_pointer_cast<URLSessionUploadTask>(task));
    task->resume();
    Outcome out = recorder.Wait();
    ASSERT_FALSE(out.error) << out.error->ToString();
    EXPECT_EQ(out.data, c.want_body);
  }

  // A file that cannot be read ends the task with an error.
  CompletionRecorder missing;
  session->uploadTaskWithRequestFromFile(post, *URL::URLWithString("file://" + folder + "/none"),
                                         missing.Handler())->resume();
  Outcome out = missing.Wait();
  ASSERT_TRUE(out.error);
  // A file that cannot be opened ends the task with kURLErrorCannotOpenFile.
  EXPECT_EQ(out.error->code, kURLErrorCannotOpenFile);

  // Streamed: the body is read piece by piece, through a delegate session.
  auto delegate = std::make_shared<RecordingDelegate>();
  auto delegate_session = EphemeralSession(delegate);
  URLRequest streamed = post;
  // Pieces are taken from the back, so the stream yields "a", "b", "c" and then an empty piece
  // that ends it, and the server answers "echo:abc"; the shared pointer keeps the vector alive
  // inside the stream callback.
  auto pieces = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"c", "b", "a"});
  streamed.setHTTPBodyStream([pieces]() -> Data {
    if (pieces->empty()) return {};
    std::string piece = pieces->back();
    pieces->pop_back();
    return piece;
  });
  delegate_session->uploadTaskWithStreamedRequest(streamed)->resume();
  ASSERT_TRUE(WaitUntil([&] { return delegate->completed(); }));
  EXPECT_EQ(delegate->body(), "echo:abc");

  // Download with a handler: the file holds the body while the handler runs.
  std::string seen_path;
  std::string seen_body;
  std::promise<void> done;
  session
      ->downloadTaskWithURL(*URL::URLWithString(server->BaseURL() + "/dl"),
                            [&](const std::optional<URL>& location, const std::optional<HTTPURLResponse>& response,
                                const std::optional<NetError>& error) {
                              EXPECT_FALSE(error);
                              EXPECT_TRUE(response);
                              if (location) {
                                seen_path = location->path();
                                // The file is read while the handler runs, up to 1 << 20 bytes;
                                // the wait that follows shows it is removed after the handler
                                // returns.
                                EXPECT_TRUE(file::ReadFile(seen_path, 1 << 20, &seen_body).ok());
                              }
                              done.set_value();
                            })
      ->resume();
  ASSERT_EQ(done.get_future().wait_for(kSanityWait), std::future_status::ready);
  EXPECT_EQ(seen_body, "echo:");
  ASSERT_FALSE(seen_path.empty());
  EXPECT_TRUE(WaitUntil([&] { return !file::Exists(seen_path); }));

  // Resume data that names no URL: no current request, a bad-URL outcome.
  std::promise<std::optional<NetError>> bad;
  // Resume data that is not a URL leaves the task without a current request and ends it as a bad
  // URL once resumed.
  auto bad_task = session->downloadTaskWithResumeData(
      "not a url", [&](const std::optional<URL>&, const std::optional<HTTPURLResponse>&,
                       const std::optional<NetError>& error) { bad.set_value(error); });
  EXPECT_FALSE(bad_task->currentRequest());
  bad_task->resume();
  auto bad_future = bad.get_future();
  ASSERT_EQ(bad_future.wait_for(kSanityWait), std::future_status::ready);
  auto bad_error = bad_future.get();
  ASSERT_TRUE(bad_error);
  EXPECT_EQ(bad_error->code, kURLErrorBadURL);
}

// What a host calls goes through the method tables: a replaced factory and
// a replaced current request are what the host's call reaches.
TEST_F(URLSessionTest, HostCallsDispatchThroughTheRuntime) {
  auto server = StartServer(Echo);
  auto session = EphemeralSession();
  const plat::Selector sel("dataTaskWithRequest:completionHandler:");
  plat::Class* cls = URLSession::StaticClass();
  // The built-in implementation is kept so the hook can call it and so it can be put back.
  plat::Imp builtin = cls->MethodImplementation(sel);
  ASSERT_TRUE(builtin);
  std::atomic<int> calls{0};
  // The hook calls the built-in method, then appends "-changed" to the task's current request
  // before handing the task back, so "/p" reaches the server as "/p-changed".
  plat::Imp hook = plat::ImpWithBlock([&calls, builtin, sel](URLSession* self, URLRequest request,
                                                              DataTaskCompletionHandler handler) {
    ++calls;
    auto task = plat::Invoke<std::shared_ptr<URLSessionDataTask>, URLRequest, DataTaskCompletionHandler>(
        builtin, self, sel, std::move(request), std::move(handler));
    URLRequest changed = *task->currentRequest();
    changed.setURL(*URL::URLWithString(changed.URL().absoluteString() + "-changed"));
    task->setCurrentRequest(changed);
    return task;
  });
  cls->ReplaceMethod(sel, hook);
  // The synchronous send is a host call like any other.
  URLSessionSyncResult result = session->SendSynchronous(MakeRequest(server->BaseURL() + "/p"));
  // Put back before any assertion, so a failed assertion does not leave the hook in place for
  // later tests.
  cls->ReplaceMethod(sel, builtin);
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->valueForHTTPHeaderField("X-Path"), "/p-changed");

  // Once resumed, the request can no longer be replaced: the transfer
  // reads the task's own request (not a copy) while the host keeps trying
  // to replace it and reads it from another thread.
  CompletionRecorder recorder;
  auto task = session->dataTaskWithRequest(MakeRequest(server->BaseURL() + "/q"), recorder.Handler());
  task->resume();
  std::atomic<bool> stop{false};
  // After resume, the host thread keeps replacing and reading the current request; each read still
  // gives /q, and /q is what the server sees.
  std::thread host([&] {
    while (!stop.load()) {
      task->setCurrentRequest(MakeRequest(server->BaseURL() + "/other"));
      EXPECT_EQ(task->currentRequest()->URL().absoluteString(), server->BaseURL() + "/q");
    }
  });
  Outcome out = recorder.Wait();
  // The host thread is stopped and joined before the assertions.
  stop.store(true);
  host.join();
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->valueForHTTPHeaderField("X-Path"), "/q");
}

// A session that is gone still tells its delegate how its tasks ended.
TEST_F(URLSessionTest, DelegateHearsOfTasksEndedByTheSessionsDestruction) {
  auto server = StartServer([](const Request&) {
    Response r;
    r.delay_seconds = 5;
    // A 5-second delay keeps the task running when the session's scope ends just below.
    return r;
  });
  auto delegate = std::make_shared<RecordingDelegate>();
  {
    auto session = EphemeralSession(delegate);
    session->dataTaskWithRequest(MakeRequest(server->BaseURL() + "/slow"))->resume();
  }
  // The delegate is kept alive by the test's pointer, so it still hears of the cancellation after
  // the session has been destroyed.
  ASSERT_TRUE(WaitUntil([&] { return delegate->completed(); }));
  ASSERT_TRUE(delegate->error());
  EXPECT_EQ(delegate->error()->code, kURLErrorCancelled);
}
}  // namespace
}  // namespace tarvo::plat
