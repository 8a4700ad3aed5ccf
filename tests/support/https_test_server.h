// A tiny HTTPS/1.1 server on loopback for tests. It listens on 127.0.0.1 at
// a port the kernel picks, serves connections at the same time on a pool of
// worker threads (a new worker starts whenever none is free, so a delayed
// answer or an idle keep-alive connection never holds up the next client;
// workers wait for the next connection until Stop() and never end on their
// own) and, unless keep-alive is turned on, closes every
// connection after its answer ("Connection: close"). Each request goes to
// the handler, whose Response can carry any status, extra headers, a body,
// a delay before answering, or an instruction to close the connection
// without answering.
//
// Thread safety: the handler runs on a worker thread; calls to it never
// overlap (they are serialised), so a handler may keep plain state. The
// delay of a Response is waited out after the handler returned, outside
// that serialisation. Start(), Stop(), port(), request_count() and
// ReceivedRequests() may be called from any thread. Stop() is idempotent,
// ends every connection in progress and joins all threads; the destructor
// stops.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvo_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;   // as sent, e.g. "POST"
  std::string target;   // the request target as sent, e.g. "/a/b?x=1"
  std::string path;     // target before '?'
  std::string query;    // target after '?', empty when none
  HeaderList headers;   // in arrival order, names as sent
  std::string body;     // decoded from Content-Length or chunked framing

  // First header whose name matches `name` case-insensitively ("" if none).
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string reason;   // empty: a standard phrase for the status
  HeaderList headers;   // sent as given; Content-Length, Date and
                        // Connection are added unless present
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

  // Binds 127.0.0.1 on a free port and starts the thread. Answers false
  // (with *error filled) when the certificate, key or socket fails.
  bool Start(std::string* error = nullptr);
  void Stop();

  uint16_t port() const { return port_.load(); }
  // "https://<host>:<port>"; host defaults to "localhost".
  std::string BaseURL(const std::string& host = "localhost") const;
  // Requests fully read and handed to the handler so far.
  int request_count() const { return request_count_.load(); }
  // Connections accepted so far (including ones that failed TLS).
  int connection_count() const { return connection_count_.load(); }
  // Copies of every request handed to the handler, in order.
  std::vector<Request> ReceivedRequests() const;

 private:
  void Run();
  void ServeConnections();  // a worker's loop
  void Serve(int fd);
  Response CallHandler(const Request& req);

  // Constant after construction.
  const std::string cert_pem_;
  const std::string key_pem_;
  const Handler handler_;

  // Set before Start(), read by the thread.
  bool keep_alive_ = false;
  int keep_alive_idle_ms_ = 1000;

  // Set by Start() before the thread starts, read by it.
  void* ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;

  std::atomic<uint16_t> port_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int> request_count_{0};
  std::atomic<int> connection_count_{0};

  mutable std::mutex mu_;
  std::vector<Request> received_;  // guarded by mu_
  std::mutex handler_mu_;          // serialises calls to handler_

  // Connection workers. workers_ is changed by the accept thread only, and
  // by Stop() after that thread has ended.
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::deque<int> pending_fds_;  // accepted, not yet taken; guarded by pool_mu_
  int idle_workers_ = 0;         // guarded by pool_mu_
  std::vector<std::thread> workers_;
  std::mutex start_mu_;            // serialises Start() and Stop()
};

}  // namespace tarvo_test
