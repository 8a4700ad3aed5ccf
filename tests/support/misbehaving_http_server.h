// A plain HTTP server on loopback for tests of limits and time-outs: it
// reads one request head per connection and then misbehaves in one of three
// ways until the client goes away or the server is destroyed:
//   kSilent   answers nothing;
//   kTrickle  sends a 200 head with "Content-Length: 100000", then one body
//             byte every 20 ms (an answer that never finishes in time);
//   kEndless  sends a 200 head without a length, then 16 KiB body chunks as
//             fast as the client takes them (an answer that never ends).
// Connections are served one after the other.
//
// Thread safety: requests() and bytes_sent() may be read from any thread.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

namespace tarvo_test {

class MisbehavingHttpServer {
 public:
  enum class Mode { kSilent, kTrickle, kEndless };

  explicit MisbehavingHttpServer(Mode mode) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 8) != 0) return;
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~MisbehavingHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  MisbehavingHttpServer(const MisbehavingHttpServer&) = delete;
  MisbehavingHttpServer& operator=(const MisbehavingHttpServer&) = delete;

  int port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }
  int64_t bytes_sent() const { return sent_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Every read and write wakes at least every 20 ms, so destroying the
      // server never waits for a client.
      timeval tick{0, 20000};
      setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick));
      setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof(tick));
      if (ReadHead(conn)) {
        ++requests_;
        Misbehave(conn);
      }
      close(conn);
    }
  }

  // A call that timed out is retried; answers false when the connection ended.
  static bool Retry(ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR); }

  bool ReadHead(int conn) {
    std::string head;
    char buf[4096];
    while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(conn, buf, sizeof(buf), 0);
      if (n > 0) {
        head.append(buf, static_cast<size_t>(n));
      } else if (!Retry(n)) {
        return false;
      }
    }
    return !stop_;
  }

  // Sends all of `bytes`; false when the client went away or the server stops.
  bool SendAll(int conn, const std::string& bytes) {
    size_t done = 0;
    while (!stop_ && done < bytes.size()) {
      ssize_t n = send(conn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        sent_ += n;
      } else if (!Retry(n)) {
        return false;
      }
    }
    return done == bytes.size();
  }

  void Misbehave(int conn) {
    if (mode_ == Mode::kEndless) {
      if (!SendAll(conn, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
      const std::string chunk(16 * 1024, 'x');
      while (SendAll(conn, chunk)) {
      }
      return;
    }
    if (mode_ == Mode::kTrickle &&
        !SendAll(conn, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n")) {
      return;
    }
    char buf[4096];
    while (!stop_) {
      // Wakes every 20 ms; a closed client shows as readable.
      pollfd c{conn, POLLIN, 0};
      if (poll(&c, 1, 20) > 0 && recv(conn, buf, sizeof(buf), MSG_DONTWAIT) == 0) break;
      if (mode_ == Mode::kTrickle && !SendAll(conn, "\n")) break;
    }
  }

  const Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int64_t> sent_{0};
  std::thread thread_;
};

}  // namespace tarvo_test
