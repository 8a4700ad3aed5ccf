#include "tests/support/https_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace tarvo_test {
namespace {

constexpr int kIoTimeoutMs = 60000;  // inactivity limit per connection (Stop() ends it sooner)
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string HttpDate() {
  time_t now = time(nullptr);
  struct tm tm_utc;
  gmtime_r(&now, &tm_utc);
  char buf[64];
  strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm_utc);
  return buf;
}

void IgnoreSigpipeOnce() {
  // OpenSSL writes with write(2); a client that hung up must not kill the
  // test process. Only replaces the default disposition.
  struct sigaction current;
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
}

// One TLS connection on a non-blocking socket. Every wait also watches the
// server's wake pipe, so Stop() interrupts a connection in progress.
class Conn {
 public:
  Conn(SSL* ssl, int fd, int wake_fd, const std::atomic<bool>* stopping)
      : ssl_(ssl), fd_(fd), wake_fd_(wake_fd), stopping_(stopping) {}

  // Waits for `events` on the socket. False on stop, time-out or hang-up
  // when only reading was asked for and nothing is left to read.
  bool Wait(short events, int timeout_ms) {
    if (stopping_->load()) return false;
    struct pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    int r;
    do {
      r = poll(fds, 2, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || (fds[1].revents & POLLIN) != 0 || stopping_->load()) return false;
    return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }

  bool Handshake() {
    for (;;) {
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!WaitFor(SSL_get_error(ssl_, r))) return false;
    }
  }

  // >0 bytes read, 0 when the peer closed, -1 on error, stop or time-out.
  int Read(char* buf, int len) {
    for (;;) {
      int r = SSL_read(ssl_, buf, len);
      if (r > 0) return r;
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;
      if (!WaitFor(err)) return -1;
    }
  }

  bool WriteAll(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      size_t written = 0;
      int r = SSL_write_ex(ssl_, data.data() + off, data.size() - off, &written);
      if (r == 1) {
        off += written;
        continue;
      }
      if (!WaitFor(SSL_get_error(ssl_, r))) return false;
    }
    return true;
  }

  // Waits up to `seconds`; answers false when the peer closed the
  // connection or the server stops before then.
  bool SleepWhileOpen(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return true;
      if (stopping_->load()) return false;
      struct pollfd fds[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {wake_fd_, POLLIN, 0}};
      int r = poll(fds, 2, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN) != 0) return false;
      if (r == 0) continue;
      if ((fds[0].revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) return false;
      if ((fds[0].revents & POLLIN) != 0) {
        char scratch[512];
        int n = SSL_read(ssl_, scratch, sizeof(scratch));
        if (n <= 0) {
          int err = SSL_get_error(ssl_, n);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
        }
      }
    }
  }

 private:
  bool WaitFor(int ssl_error) {
    if (ssl_error == SSL_ERROR_WANT_READ) return Wait(POLLIN, kIoTimeoutMs);
    if (ssl_error == SSL_ERROR_WANT_WRITE) return Wait(POLLOUT, kIoTimeoutMs);
    return false;
  }

  SSL* ssl_;
  int fd_;
  int wake_fd_;
  const std::atomic<bool>* stopping_;
};

// Reads one request. False when the connection ends or the request is
// malformed.
bool ReadRequest(Conn& conn, Request* req) {
  std::string buf;
  size_t header_end = std::string::npos;
  char chunk[16384];
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeaderBytes) return false;
    int n = conn.Read(chunk, sizeof(chunk));
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, header_end);
  std::string rest = buf.substr(header_end + 4);

  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req->method = request_line.substr(0, sp1);
  req->target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req->target.find('?');
  req->path = req->target.substr(0, q);
  req->query = q == std::string::npos ? "" : req->target.substr(q + 1);

  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    req->headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }

  auto fill = [&](size_t want) {
    while (rest.size() < want) {
      int n = conn.Read(chunk, sizeof(chunk));
      if (n <= 0) return false;
      rest.append(chunk, static_cast<size_t>(n));
    }
    return true;
  };

  if (EqualsIgnoreCase(req->Header("Transfer-Encoding"), "chunked")) {
    size_t off = 0;
    for (;;) {
      size_t eol;
      while ((eol = rest.find("\r\n", off)) == std::string::npos) {
        if (!fill(rest.size() + 1)) return false;
      }
      unsigned long size = strtoul(rest.substr(off, eol - off).c_str(), nullptr, 16);
      if (size > kMaxBodyBytes || req->body.size() + size > kMaxBodyBytes) return false;
      off = eol + 2;
      if (!fill(off + size + 2)) return false;
      if (size == 0) break;  // trailers are not supported; the empty line follows
      req->body.append(rest, off, size);
      off += size + 2;
    }
    return true;
  }
  std::string length_text = req->Header("Content-Length");
  if (!length_text.empty()) {
    unsigned long long length = strtoull(length_text.c_str(), nullptr, 10);
    if (length > kMaxBodyBytes) return false;
    if (!fill(static_cast<size_t>(length))) return false;
    req->body = rest.substr(0, static_cast<size_t>(length));
  }
  return true;
}

std::string FormatResponse(const Response& resp, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                    (resp.reason.empty() ? ReasonPhrase(resp.status) : resp.reason) + "\r\n";
  bool has_length = false, has_date = false, has_connection = false;
  for (const auto& [name, value] : resp.headers) {
    has_length |= EqualsIgnoreCase(name, "Content-Length");
    has_date |= EqualsIgnoreCase(name, "Date");
    has_connection |= EqualsIgnoreCase(name, "Connection");
    out += name + ": " + value + "\r\n";
  }
  if (!has_date) out += "Date: " + HttpDate() + "\r\n";
  if (!has_length) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  if (!has_connection && !keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  out += resp.body;
  return out;
}

}  // namespace

std::string Request::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return "";
}

bool Request::HasHeader(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return true;
  }
  return false;
}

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
  auto fail = [&](const std::string& what) {
    if (error != nullptr) {
      char buf[256] = {0};
      unsigned long code = ERR_get_error();
      if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
      *error = what + (code != 0 ? std::string(": ") + buf : std::string());
    }
    ERR_clear_error();
    return false;
  };
  if (thread_.joinable()) return fail("already started");
  IgnoreSigpipeOnce();

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return fail("SSL_CTX_new");
  ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);

  BIO* cert_bio = BIO_new_mem_buf(cert_pem_.data(), static_cast<int>(cert_pem_.size()));
  X509* leaf = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  bool cert_ok = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  while (cert_ok) {
    X509* extra = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      cert_ok = false;
    }
  }
  BIO_free(cert_bio);
  ERR_clear_error();  // the end of the PEM list is reported as an error
  if (!cert_ok) return fail("server certificate");

  BIO* key_bio = BIO_new_mem_buf(key_pem_.data(), static_cast<int>(key_pem_.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  bool key_ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!key_ok) return fail("server key");

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail("socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 64) != 0) {
    return fail(std::string("bind/listen: ") + strerror(errno));
  }
  socklen_t len = sizeof(addr);
  getsockname(listen_fd_, reinterpret_cast<struct sockaddr*>(&addr), &len);
  port_.store(ntohs(addr.sin_port));
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe");

  stopping_.store(false);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void HttpsTestServer::Stop() {
  std::lock_guard<std::mutex> start_lock(start_mu_);
  stopping_.store(true);
  if (wake_pipe_[1] >= 0) {
    char c = 1;
    ssize_t ignored = write(wake_pipe_[1], &c, 1);
    (void)ignored;
  }
  if (thread_.joinable()) thread_.join();
  // The accept thread has ended, so the worker list no longer changes.
  {
    std::lock_guard<std::mutex> lock(pool_mu_);  // no wake-up lost between check and wait
  }
  pool_cv_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  for (int fd : pending_fds_) close(fd);
  pending_fds_.clear();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  for (int& fd : wake_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  ctx_ = nullptr;
}

void HttpsTestServer::Run() {
  while (!stopping_.load()) {
    struct pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0 || stopping_.load()) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    connection_count_.fetch_add(1);
    std::lock_guard<std::mutex> lock(pool_mu_);
    pending_fds_.push_back(fd);
    if (pending_fds_.size() > static_cast<size_t>(idle_workers_)) {
      workers_.emplace_back([this] { ServeConnections(); });
    }
    pool_cv_.notify_one();
  }
}

void HttpsTestServer::ServeConnections() {
  std::unique_lock<std::mutex> lock(pool_mu_);
  for (;;) {
    ++idle_workers_;
    pool_cv_.wait(lock, [this] { return stopping_.load() || !pending_fds_.empty(); });
    --idle_workers_;
    if (stopping_.load()) return;
    int fd = pending_fds_.front();
    pending_fds_.pop_front();
    lock.unlock();
    Serve(fd);
    close(fd);
    lock.lock();
  }
}

Response HttpsTestServer::CallHandler(const Request& req) {
  std::lock_guard<std::mutex> lock(handler_mu_);
  return handler_ ? handler_(req) : Response{};
}

void HttpsTestServer::Serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  if (ssl == nullptr) return;
  SSL_set_fd(ssl, fd);
  Conn conn(ssl, fd, wake_pipe_[0], &stopping_);
  bool open = conn.Handshake();
  bool first = true;
  while (open) {
    if (!first) {
      // Keep-alive: wait a while for the next request on this connection.
      if (SSL_pending(ssl) == 0 && !conn.Wait(POLLIN, keep_alive_idle_ms_)) break;
    }
    first = false;
    Request req;
    if (!ReadRequest(conn, &req)) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(req);
    }
    request_count_.fetch_add(1);
    Response resp = CallHandler(req);
    bool still_open = resp.delay_seconds <= 0 || conn.SleepWhileOpen(resp.delay_seconds);
    if (!still_open || resp.close_without_response) break;
    bool keep = keep_alive_ && !EqualsIgnoreCase(req.Header("Connection"), "close");
    if (!conn.WriteAll(FormatResponse(resp, keep))) break;
    if (!keep) {
      SSL_shutdown(ssl);
      break;
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace tarvo_test
