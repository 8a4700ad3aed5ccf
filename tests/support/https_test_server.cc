/*
 * Wraps the collector's HttpsServer as a test server. Start() builds HttpsServerOptions from the
 * stored certificate, key and keep-alive settings and registers Serve() as the callback. Serve()
 * copies each collector request into a Request, records it under mu_, counts it and runs the
 * handler under handler_mu_. It then waits out any delay and turns the Response into a collector
 * answer, or into a drop. Start() and Stop() share start_mu_, so they never run at the same time.
 */
#include "tests/support/https_test_server.h"

#include <signal.h>

namespace tarvo_test {
namespace {

constexpr int kIoTimeoutSeconds = 60;  // inactivity limit per connection (Stop() ends it sooner)
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;

void IgnoreSigpipeOnce() {
  // A test's own client that writes to a connection the server closed must
  // not kill the test process. Only replaces the default disposition.
  struct sigaction current;
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

}  // namespace

std::string Request::Header(const std::string& name) const {
  return collector::FindHeader(headers, name).value_or("");
}

bool Request::HasHeader(const std::string& name) const { return collector::FindHeader(headers, name).has_value(); }

HttpsTestServer::HttpsTestServer(std::string cert_pem, std::string key_pem, Handler handler)
    : cert_pem_(std::move(cert_pem)), key_pem_(std::move(key_pem)), handler_(std::move(handler)) {}

HttpsTestServer::~HttpsTestServer() { Stop(); }

std::string HttpsTestServer::BaseURL(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port());
}

std::vector<Request> HttpsTestServer::ReceivedRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

bool HttpsTestServer::Start(std::string* error) {
  std::lock_guard<std::mutex> start_lock(start_mu_);
  IgnoreSigpipeOnce();
  collector::HttpsServerOptions options;
  options.listen_address = "127.0.0.1";
  options.cert_pem = cert_pem_;
  options.key_pem = key_pem_;
  options.max_body_bytes = kMaxBodyBytes;
  options.keep_alive = keep_alive_;
  // Rounds milliseconds up to whole seconds, so the idle limit is never shorter than asked: 1000
  // gives 1, 1001 gives 2, and 0 gives 0.
  options.idle_timeout_seconds = (keep_alive_idle_ms_ + 999) / 1000;
  options.read_timeout_seconds = kIoTimeoutSeconds;
  options.write_timeout_seconds = kIoTimeoutSeconds;
  // A null `error` is allowed; the server then writes its message into this scratch string
  // instead.
  std::string ignored;
  return server_.Start(options, [this](const collector::HttpsRequest& r) { return Serve(r); },
                       error != nullptr ? error : &ignored);
}

void HttpsTestServer::Stop() {
  std::lock_guard<std::mutex> start_lock(start_mu_);
  server_.Stop();
}

collector::HttpsResponse HttpsTestServer::Serve(const collector::HttpsRequest& request) {
  Request req;
  req.method = request.method;
  req.target = request.target;
  req.path = request.path;
  req.query = request.query;
  req.headers = request.headers;
  req.body = request.body;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The request is recorded and counted before the handler runs. A delayed answer therefore
    // already shows in request_count() and ReceivedRequests() while it waits.
    received_.push_back(req);
  }
  request_count_.fetch_add(1);
  Response resp;
  {
    std::lock_guard<std::mutex> lock(handler_mu_);
    if (handler_) resp = handler_(req);
  }
  collector::HttpsResponse answer;
  // A delay of zero or less skips the wait. Otherwise WaitWhileOpen() answers false when the
  // client closed or the server stopped, and the answer becomes a drop.
  bool still_open = resp.delay_seconds <= 0 ||
                    server_.WaitWhileOpen(request, std::chrono::duration<double>(resp.delay_seconds));
  if (!still_open || resp.close_without_response) {
    answer.drop = true;
    return answer;
  }
  answer.status = resp.status;
  answer.headers = std::move(resp.headers);
  answer.body = std::move(resp.body);
  return answer;
}

}  // namespace tarvo_test
