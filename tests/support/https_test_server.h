// A tiny HTTPS/1.1 server on loopback for tests, on the collector's
// HttpsServer (tools/collector/https_server.h: TLS 1.2 or later, the limits
// on heads and bodies, one thread per connection, so a delayed answer or an
// idle keep-alive connection never holds up the next client). It listens on
// 127.0.0.1 at a port the kernel picks and, unless keep-alive is turned on,
// closes every connection after its answer ("Connection: close"). Each
// request goes to the handler, whose Response can carry any status, extra
// headers, a body, a delay before answering, or an instruction to close the
// connection without answering. A request the server cannot take
// (malformed, or over a limit) is answered 4xx without reaching the handler.
//
// Thread safety: the handler runs on a connection thread; calls to it never
// overlap (they are serialised), so a handler may keep plain state. The
// delay of a Response is waited out after the handler returned, outside
// that serialisation. Start(), Stop(), port(), request_count() and
// ReceivedRequests() may be called from any thread. Stop() is idempotent,
// ends every connection in progress and joins all threads; the destructor
// stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/collector/https_server.h"

namespace tarvo_test {

using HeaderList = collector::HttpHeaders;

struct Request {
  std::string method;   // as sent, e.g. "POST"
  std::string target;   // the request target as sent, e.g. "/a/b?x=1"
  std::string path;     // target before '?'
  std::string query;    // target after '?', empty when none
  HeaderList headers;   // names as sent, ordered by name (any case)
  std::string body;     // decoded from Content-Length or chunked framing

  // First header whose name matches `name` case-insensitively ("" if none).
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;   // sent as given; Date is added unless present,
                        // "Content-Type: text/plain" when the body is not
                        // empty and none is given; Content-Length and
                        // Connection always come from the server
  std::string body;
  // Seconds to wait before answering. The wait ends early when the client
  // closes the connection or the server stops (then nothing is sent).
  double delay_seconds = 0;
  // Close the connection after reading the request, without answering.
  bool close_without_response = false;
};

class HttpsTestServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  // `cert_pem` may hold the leaf followed by intermediates.
  HttpsTestServer(std::string cert_pem, std::string key_pem, Handler handler);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // Keeps connections open for further requests (no "Connection: close")
  // until the client closes, sends "Connection: close", or stays silent for
  // `idle_ms`. Call before Start().
  void set_keep_alive(bool keep_alive, int idle_ms = 1000) {
    keep_alive_ = keep_alive;
    keep_alive_idle_ms_ = idle_ms;
  }

  // Binds 127.0.0.1 on a free port and starts serving. Answers false
  // (with *error filled) when the certificate, key or socket fails. A
  // server starts once.
  bool Start(std::string* error = nullptr);
  void Stop();

  uint16_t port() const { return server_.port(); }
  // "https://<host>:<port>"; host defaults to "localhost".
  std::string BaseURL(const std::string& host = "localhost") const;
  // Requests fully read and handed to the handler so far.
  int request_count() const { return request_count_.load(); }
  // Connections accepted so far (including ones that failed TLS).
  int connection_count() const { return static_cast<int>(server_.connection_count()); }
  // Copies of every request handed to the handler, in order.
  std::vector<Request> ReceivedRequests() const;

 private:
  collector::HttpsResponse Serve(const collector::HttpsRequest& request);

  // Constant after construction.
  const std::string cert_pem_;
  const std::string key_pem_;
  const Handler handler_;

  // Set before Start().
  bool keep_alive_ = false;
  int keep_alive_idle_ms_ = 1000;

  std::atomic<int> request_count_{0};
  mutable std::mutex mu_;
  std::vector<Request> received_;  // guarded by mu_
  std::mutex handler_mu_;          // serialises calls to handler_
  std::mutex start_mu_;            // serialises Start() and Stop()
  collector::HttpsServer server_;
};

}  // namespace tarvo_test
