// A raw TLS client for server tests: one connection to 127.0.0.1:port over
// which a test writes exact bytes and reads the exact answer, so framing,
// limits and connection closing can be checked below any HTTP client.
//
// With a CA file it verifies the chain and `host` (a name or an IP address)
// the way real clients do; without one it does not verify (for tests where
// only the HTTP exchange matters). ok() is false when the connection, the
// handshake or the verification failed. Reads time out after 10 s.
//
// Thread safety: one thread at a time per client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tarvo_test {

class RawTlsClient {
 public:
  // Not verified.
  explicit RawTlsClient(uint16_t port) : RawTlsClient(port, "", "") {}

  // Verified against `ca_file` and `host` when `ca_file` is not empty.
  RawTlsClient(uint16_t port, const std::string& ca_file, const std::string& host) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    bool verify = !ca_file.empty();
    if (verify) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
      if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) return;
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (verify) {
      unsigned char ip[16];
      if (inet_pton(AF_INET, host.c_str(), ip) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl_, host.c_str());
        SSL_set1_host(ssl_, host.c_str());
      }
    }
    ok_ = SSL_connect(ssl_) == 1 && (!verify || SSL_get_verify_result(ssl_) == X509_V_OK);
    ERR_clear_error();
  }
  ~RawTlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool ok() const { return ok_; }

  bool Send(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }

  // Reads until the server closes the connection (or a read times out).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl_, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    ERR_clear_error();
    return out;
  }

  // Reads one answer whose body has a Content-Length (or none), leaving the
  // connection open for the next request.
  std::string ReadAnswer() {
    std::string out;
    char buf[4096];
    for (;;) {
      size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = out.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 16));
        if (out.size() >= end + 4 + len) return out;
      }
      int n = SSL_read(ssl_, buf, sizeof(buf));
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace tarvo_test
