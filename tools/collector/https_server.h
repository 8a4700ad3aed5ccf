// HttpsServer: the one HTTPS/1.1 server of the collector and of the test
// server, on the cpp-httplib library. This file is the only place that
// configures that library: TLS 1.2 or later without renegotiation, the
// certificate chain and key, the limits on request heads and bodies, the
// time-outs, and the rules on request framing that the library itself does
// not enforce:
//
//   - a head (request line and header fields) above max_head_bytes is
//     answered 431; a single header line above 8 KiB is refused by the
//     library with 400; a head that goes on past four times max_head_bytes
//     (the library reads a head whole before anyone can look at it) has its
//     connection cut while it is still being read, so a client cannot make
//     the server hold an endless head;
//   - a Content-Length above max_body_bytes, or a chunked body that grows
//     above it, is answered 413 before the rest of the body is read;
//   - a repeated Content-Length or Transfer-Encoding, both of them, a
//     Transfer-Encoding other than "chunked" or a Content-Length that is not
//     a decimal number is answered 400;
//   - every answer to a request that broke these rules, and every answer the
//     handler marks `close`, closes the connection after it is sent.
//
// Connections are served one thread each (a pool that grows when no thread is
// free, so idle keep-alive connections never hold up new clients). Every
// answer gets a Date header unless it has one.
//
// Thread safety: the handler runs on connection threads, several at once.
// Start(), Stop(), StopListening(), ListenAgain() must not race with each
// other; the accessors may be called from any thread. Stop() is idempotent,
// ends idle connections at once, lets a request being handled finish (its
// connection can no longer read) and joins every thread; the destructor stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace collector {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpsConnection;  // one client connection, owned by the server

// The value of header `name` (any case) in `headers`; nullopt when absent.
// `duplicated` is set when the header appears more than once.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name,
                                      bool* duplicated = nullptr);

struct HttpsServerOptions {
  std::string listen_address = "127.0.0.1";  // IPv4 or IPv6 literal
  uint16_t port = 0;                          // 0: any free port
  // The certificate chain (leaf first) and its key, as PEM files or as PEM
  // text; the files win when set.
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
  std::string key_pem;
  size_t max_head_bytes = 64 * 1024;
  size_t max_body_bytes = 80u * 1024 * 1024;
  // Connections served at once; one more is closed at once. 0: no limit.
  size_t max_connections = 0;
  // Keep connections open for further requests until the client closes or
  // stays silent for idle_timeout_seconds; else one request a connection.
  bool keep_alive = true;
  int idle_timeout_seconds = 60;
  int read_timeout_seconds = 60;
  int write_timeout_seconds = 30;
  // Seconds since 1970 for Date headers; null: the system's wall clock.
  std::function<int64_t()> now_seconds;
  // Receives a line for every answer that closes the connection with a
  // status of 400 or more, and for refused connections. Null: no lines.
  std::function<void(const std::string&)> log;
};

struct HttpsRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // target before '?' (scheme and authority dropped)
  std::string query;   // target after '?', without a fragment; "" if none
  HttpHeaders headers; // names as sent, ordered by name (case-insensitive)
  std::string body;    // Content-Length or chunked body, decoded
  std::string client_ip;

  // The value of header `name` (any case); nullopt when absent.
  // `duplicated` is set when the header appears more than once.
  std::optional<std::string> Header(std::string_view name, bool* duplicated = nullptr) const;

  // Set by the server: the connection the request arrived on.
  HttpsConnection* connection = nullptr;
};

struct HttpsResponse {
  int status = 200;
  HttpHeaders headers;  // Content-Length is added; Date unless present
  std::string body;
  bool close = false;   // close the connection after this answer
  bool drop = false;    // close the connection without answering
};

class HttpsServer {
 public:
  using Handler = std::function<HttpsResponse(const HttpsRequest&)>;

  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Loads the certificate, binds and starts serving. Answers false with
  // *error filled when that fails. A server starts once.
  bool Start(const HttpsServerOptions& options, Handler handler, std::string* error);
  void Stop();

  // Closes the listening socket (new connections are refused by the
  // system) and cuts every open connection. Answers false when not running.
  bool StopListening();
  // Binds the same port again after StopListening().
  bool ListenAgain(std::string* error);

  uint16_t port() const { return port_.load(); }
  // Connections accepted so far, including refused ones and ones whose TLS
  // handshake failed.
  uint64_t connection_count() const { return connection_count_.load(); }

  // Waits up to `delay` while the request's connection stays open and the
  // server is not stopping. Answers true when the whole delay passed.
  bool WaitWhileOpen(const HttpsRequest& request, std::chrono::duration<double> delay);

 private:
  friend struct HttpsConnection;
  class Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<uint16_t> port_{0};
  std::atomic<uint64_t> connection_count_{0};
};

// "Sat, 12 Dec 2026 14:28:02 GMT" for seconds since 1970, in English
// whatever the locale.
std::string FormatHttpDate(int64_t seconds_since_1970);

// Percent-decoding of a query component ("%41" -> "A"; malformed escapes are
// kept as they are; '+' is not a space here).
std::string PercentDecode(std::string_view text);

// The percent-decoded key/value pairs of a query, in order; empty items are
// skipped, an item without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> DecodeQuery(std::string_view query);

}  // namespace collector
