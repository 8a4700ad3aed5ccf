/*
 * Serves HTTPS on top of httplib's SSLServer and OpenSSL, adding per-connection state the library
 * does not keep. An OpenSSL info callback creates an HttpsConnection when a handshake starts,
 * stores it in the SSL object's ex data and in the thread-local t_connection, and the slot's free
 * callback deletes it with the SSL object; each connection runs on one ConnectionThreads thread.
 * For every request CheckHead enforces framing and size rules before routing, Serve turns the
 * request into an HttpsRequest for the handler, and AfterAnswer, run as the library's logger,
 * decides whether the connection stays open. mu_ guards the connection set and the stopping and
 * refusing flags that Stop(), StopListening() and ListenAgain() change while connection threads
 * read them.
 */
#include "tools/collector/https_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/foundation/mutex.h"

namespace collector {

// One client connection. Created when its TLS handshake starts, on the
// connection's thread, and freed with its SSL object, before the socket is
// closed; so `fd` is valid for as long as the server can find it.
struct HttpsConnection {
  // Lets FreeConnection and MessageCallback reach Log, Unregister and the head cap.
  HttpsServer::Impl* server = nullptr;
  // The connection's socket; the server ends a connection by calling shutdown on it, not close.
  int fd = -1;
  std::string client_ip;
  bool refused = false;  // closed by the server before its handshake
  // Used by the connection's thread only, for the request being answered.
  bool handled = false;      // the handler (not the library) answered
  bool close_after = false;  // close once the answer is sent
  bool established = false;  // the TLS handshake completed
  // Shut by AfterAnswer(): bytes the library still holds are not requests.
  bool closed = false;
  // Application data received since the last answer, counted while a head
  // is being read (until CheckHead() sees it complete).
  bool reading_head = true;
  // Sum of the lengths in incoming TLS application data record headers, compared with
  // HeadReadCap() by MessageCallback.
  size_t head_bytes = 0;
  // A request's head has been taken and its answer is not yet sent. Read and
  // written under the server's mutex: Stop() leaves such a connection to
  // finish its answer.
  bool answering = false;
};

namespace {

// The connection this thread serves: a connection is served by one thread
// from its handshake to its end. The library does not hand its SSL object
// to every callback (not for a request line it could not parse), so
// callbacks find their connection here.
thread_local HttpsConnection* t_connection = nullptr;

// Requests kept alive on one connection before the library closes it.
constexpr size_t kMaxRequestsPerConnection = 100000;
// Applied by Bind() through a second listen() on the bound socket.
constexpr int kListenBacklog = 128;

// Takes the earliest queued OpenSSL error and then empties the queue, so a later message does not
// pick up stale errors; with nothing queued the text is "no details".
std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  char text[256] = "no details";
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return text;
}

// The sizes are compared first, so strncasecmp never reads past either view.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives an empty string when getpeername fails or the address is neither IPv4 nor IPv6.
std::string PeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  char ip[INET6_ADDRSTRLEN] = "";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    if (peer.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, ip, sizeof(ip));
    } else if (peer.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, ip, sizeof(ip));
    }
  }
  return ip;
}

// Bodies for answers the library makes on its own; the error handler uses them only when no body
// was set.
const char* ErrorText(int status) {
  switch (status) {
    case 400: return "malformed request";
    case 404: return "not found";
    case 413: return "body too large";
    case 414: return "request target too long";
    case 416: return "bad range";
    case 431: return "head too large";
    default: return "request failed";
  }
}

// The trailing newline matters: AfterAnswer logs a body up to its first newline.
void SetText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.body = text + "\n";
  res.set_header("Content-Type", "text/plain; charset=utf-8");
}

// The library's task queue: one thread per connection, reused when free,
// started when none is free. Connection threads never die of SIGPIPE.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  // A thread starts only when queued jobs outnumber idle threads: with 2 idle threads and 3 queued
  // jobs one thread is added. Threads are not removed before shutdown().
  void enqueue(std::function<void()> fn) override {
    plat::MutexLock lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_) threads_.emplace_back([this] { Work(); });
    cv_.notify_one();
  }
  // Joins without mu_ held, since workers need mu_ to see stopping_ and drain the queue.
  void shutdown() override {
    {
      plat::MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  // SIGPIPE is blocked for this thread only, so writing to a socket the peer closed returns an
  // error instead of ending the process.
  void Work() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    plat::MutexLock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock.native(), [this] {
        mu_.AssertHeld();
        return stopping_ || !jobs_.empty();
      });
      --idle_;
      // Jobs accepted before the stop still run: each owns a socket.
      if (jobs_.empty()) return;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs without mu_, so other jobs can be queued and picked up meanwhile; one job
      // serves a connection to its end.
      lock.Unlock();
      fn();
      lock.Lock();
    }
  }

  plat::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;        // changed under mu_; joined by shutdown()
};

}  // namespace

class HttpsServer::Impl {
 public:
  explicit Impl(HttpsServer* owner) : owner_(owner) {}
  ~Impl() {
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  bool Start(const HttpsServerOptions& options, Handler handler, std::string* error);
  void Stop();
  bool StopListening();
  bool ListenAgain(std::string* error);
  bool WaitWhileOpen(const HttpsRequest& request, std::chrono::duration<double> delay);

  void Unregister(HttpsConnection* c) {
    plat::MutexLock lock(mu_);
    connections_.erase(c);
  }

  // Static locals allocate each slot once per process. FreeConnection is this slot's free
  // callback, so an HttpsConnection is deleted whenever its SSL object is freed.
  static int ConnectionIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeConnection);
    return index;
  }
  // Slot in the SSL_CTX holding the Impl, set by SetUpTls and read by InfoCallback.
  static int ServerIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }

 private:
  // A connection that neither completed its handshake nor was refused is logged as a failed
  // handshake. t_connection is cleared so later callbacks on this thread do not reach the deleted
  // object.
  static void FreeConnection(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    auto* c = static_cast<HttpsConnection*>(ptr);
    if (c == nullptr) return;
    if (!c->established && !c->refused) {
      c->server->Log("TLS handshake with " + c->client_ip + " failed: " + OpenSslErrorText());
    }
    c->server->Unregister(c);
    if (t_connection == c) t_connection = nullptr;
    delete c;
  }
  // HANDSHAKE_DONE marks the connection established. HANDSHAKE_START registers a connection only
  // when the SSL object has none yet, so a repeated start on the same object does not make a
  // second one.
  static void InfoCallback(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
      auto* c = static_cast<HttpsConnection*>(SSL_get_ex_data(ssl, ConnectionIndex()));
      if (c != nullptr) c->established = true;
    }
    if ((where & SSL_CB_HANDSHAKE_START) == 0 || SSL_get_ex_data(ssl, ConnectionIndex()) != nullptr) return;
    auto* server = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ServerIndex()));
    if (server != nullptr) server->Register(const_cast<SSL*>(ssl));
  }

  // Counts the application data records a connection receives while its
  // head is read, and cuts the connection once they pass the hard cap.
  static void MessageCallback(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
    // Only incoming 5-byte record headers count, and of those only application data. The length is
    // bytes 3 and 4, big-endian: bytes 0x01 and 0x00 add 256. Record lengths include TLS overhead,
    // so the sum runs a little above the head's size.
    if (write_p != 0 || content_type != SSL3_RT_HEADER || len != SSL3_RT_HEADER_LENGTH) return;
    const auto* header = static_cast<const unsigned char*>(buf);
    if (header[0] != SSL3_RT_APPLICATION_DATA) return;
    auto* c = static_cast<HttpsConnection*>(SSL_get_ex_data(ssl, ConnectionIndex()));
    // Counting stops once closed is set, so the cut is logged once.
    if (c == nullptr || !c->reading_head || c->closed) return;
    c->head_bytes += (static_cast<size_t>(header[3]) << 8) | header[4];
    if (c->head_bytes <= c->server->HeadReadCap()) return;
    // closed is set first, so CheckHead answers 400 without taking the request and AfterAnswer
    // leaves the socket alone.
    c->closed = true;
    // Logged before the shutdown, so the line is written before the client
    // can see the connection end.
    c->server->Log("connection of " + c->client_ip + " cut: request head longer than " +
                   std::to_string(c->server->HeadReadCap()) + " bytes");
    shutdown(c->fd, SHUT_RDWR);
  }
  // Four times the parsed-head limit: a max_head_bytes of 65536 allows 262144 bytes of records
  // before the cut. CheckHead applies the exact limit once the head is parsed.
  size_t HeadReadCap() const { return 4 * options_.max_head_bytes; }

  bool SetUpTls(SSL_CTX* ctx);
  void Register(SSL* ssl);
  bool Bind(std::string* error);
  void RunListener();
  void EndListener();
  bool CheckHead(const httplib::Request& req, httplib::Response& res);
  void Serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  void AfterAnswer(const httplib::Request& req, const httplib::Response& res);
  void Log(const std::string& line) const {
    if (options_.log) options_.log(line);
  }
  int64_t NowSeconds() const {
    return options_.now_seconds ? options_.now_seconds() : static_cast<int64_t>(std::time(nullptr));
  }

  HttpsServer* owner_;
  // Constant after Start().
  HttpsServerOptions options_;
  Handler handler_;
  std::string tls_error_;
  int wake_fd_ = -1;

  // Used by Start(), Stop(), StopListening() and ListenAgain() only.
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread listen_thread_;
  std::atomic<bool> listen_ended_{false};
  int listen_fd_ = -1;  // the socket bind_to_port() made, for its backlog
  bool started_ = false;

  mutable plat::Mutex mu_;
  std::set<HttpsConnection*> connections_ GUARDED_BY(mu_);
  bool refusing_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
};

// Sets TLS 1.2 as the minimum, refuses renegotiation and treats an unexpected EOF as a normal
// close. Certificate and key come from files when cert_file is set, otherwise from the PEM text in
// options. A false return leaves the reason in tls_error_ for Start().
bool HttpsServer::Impl::SetUpTls(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  ERR_clear_error();
  if (!options_.cert_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, options_.cert_file.c_str()) != 1) {
      tls_error_ = "cannot load certificate " + options_.cert_file + ": " + OpenSslErrorText();
      return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      tls_error_ = "cannot load key " + options_.key_file + ": " + OpenSslErrorText();
      return false;
    }
  } else {
    // In the PEM text the first certificate is the leaf and any further ones form the chain.
    // SSL_CTX_add_extra_chain_cert takes ownership only on success, so a refused certificate is
    // freed here.
    BIO* cert_bio = BIO_new_mem_buf(options_.cert_pem.data(), static_cast<int>(options_.cert_pem.size()));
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
    if (!cert_ok) {
      tls_error_ = "cannot load the server certificate: " + OpenSslErrorText();
      return false;
    }
    ERR_clear_error();  // the end of the PEM list is reported as an error
    BIO* key_bio = BIO_new_mem_buf(options_.key_pem.data(), static_cast<int>(options_.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    bool key_ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    if (!key_ok) {
      tls_error_ = "cannot load the server key: " + OpenSslErrorText();
      return false;
    }
  }
  // The context points back to this Impl for InfoCallback; the callbacks are installed only once
  // certificate and key have loaded.
  SSL_CTX_set_ex_data(ctx, ServerIndex(), this);
  SSL_CTX_set_info_callback(ctx, &InfoCallback);
  SSL_CTX_set_msg_callback(ctx, &MessageCallback);
  return true;
}

// Runs inside InfoCallback on the connection's own thread, which is why t_connection is set here.
// connection_count_ counts every handshake start, refused ones included. A refused connection has
// its socket shut both ways and stays out of connections_, so its handshake fails and
// FreeConnection skips the failure log.
void HttpsServer::Impl::Register(SSL* ssl) {
  auto* c = new HttpsConnection;
  c->server = this;
  c->fd = SSL_get_fd(ssl);
  c->client_ip = PeerAddress(c->fd);
  SSL_set_ex_data(ssl, ConnectionIndex(), c);
  t_connection = c;
  owner_->connection_count_.fetch_add(1);
  plat::MutexLock lock(mu_);
  if (stopping_ || refusing_) {
    c->refused = true;
    shutdown(c->fd, SHUT_RDWR);
    return;
  }
  // A max_connections of 0 sets no limit; with a limit of 10, an eleventh registered connection is
  // refused.
  if (options_.max_connections > 0 && connections_.size() >= options_.max_connections) {
    c->refused = true;
    Log("too many connections; closed one from " + c->client_ip);
    shutdown(c->fd, SHUT_RDWR);
    return;
  }
  connections_.insert(c);
}

// started_ is set before any check, so a Start that fails cannot be retried on the same object.
bool HttpsServer::Impl::Start(const HttpsServerOptions& options, Handler handler, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
  };
  if (started_) return fail("already started");
  started_ = true;
  options_ = options;
  handler_ = std::move(handler);
  // With no certificate file the PEM text in options is used instead, so only a certificate file
  // demands a key file.
  if (!options_.cert_file.empty() && options_.key_file.empty()) {
    return fail("a certificate needs both a certificate file and a key file");
  }
  (void)ConnectionIndex();
  (void)ServerIndex();
  // The ex-data slots were allocated just above, before any SSL object exists. Stop() writes this
  // nonblocking eventfd to wake every WaitWhileOpen poll.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return fail(std::string("eventfd: ") + std::strerror(errno));

  // The library calls SetUpTls while building the server; is_valid() is false when that failed,
  // and tls_error_ then holds the reason.
  server_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) { return SetUpTls(&ctx); });
  if (!server_->is_valid()) return fail(tls_error_.empty() ? "cannot make TLS context" : tls_error_);

  httplib::SSLServer& s = *server_;
  // With keep_alive off the library answers one request per connection.
  s.set_keep_alive_max_count(options_.keep_alive ? kMaxRequestsPerConnection : 1);
  // Each timeout is at least one second, so a zero or negative option still gives a working
  // timeout.
  s.set_keep_alive_timeout(std::max(1, options_.idle_timeout_seconds));
  s.set_read_timeout(std::max(1, options_.read_timeout_seconds));
  s.set_write_timeout(std::max(1, options_.write_timeout_seconds));
  s.set_payload_max_length(options_.max_body_bytes);
  s.set_tcp_nodelay(true);
  // Runs on the listening socket when the library binds; listen_fd_ keeps it for the backlog set
  // in Bind().
  s.set_socket_options([this](int fd) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    listen_fd_ = fd;
  });
  s.new_task_queue = [] { return new ConnectionThreads; };
  // The library sends 100 Continue only when 100 is returned; otherwise it answers with the status
  // and body CheckHead set.
  s.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    return CheckHead(req, res) ? 100 : res.status;
  });
  // Handled stops routing, so the answer CheckHead filled is sent as it is.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return CheckHead(req, res) ? httplib::Server::HandlerResponse::Unhandled
                               : httplib::Server::HandlerResponse::Handled;
  });
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res, nullptr); };
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { Serve(req, res, &reader); };
  // Every path of every listed method reaches Serve; GET and OPTIONS get no content reader, so
  // Serve does not read their bodies.
  s.Get(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", with_body);
  s.Put(".*", with_body);
  s.Patch(".*", with_body);
  s.Delete(".*", with_body);
  // Fills a plain-text body only when none was set, so bodies from CheckHead and Serve survive.
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) SetText(res, res.status, ErrorText(res.status));
  });
  // The library calls its logger after each answer, which makes it the hook for AfterAnswer.
  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) { AfterAnswer(req, res); });

  if (!Bind(error)) return false;
  RunListener();
  return true;
}

// Only literal IPv4 or IPv6 addresses are accepted. A port bound earlier, kept in port_, wins over
// options_.port, so ListenAgain comes back on the same port; port 0 binds any free port.
// listen_fd_ is reset so only the socket made by this bind gets the larger backlog.
bool HttpsServer::Impl::Bind(std::string* error) {
  const std::string& address = options_.listen_address;
  unsigned char scratch[sizeof(in6_addr)];
  if (inet_pton(AF_INET, address.c_str(), scratch) != 1 && inet_pton(AF_INET6, address.c_str(), scratch) != 1) {
    if (error != nullptr) *error = "listen address \"" + address + "\" is not an IPv4 or IPv6 address";
    return false;
  }
  uint16_t port = owner_->port_.load();
  if (port == 0) port = options_.port;
  listen_fd_ = -1;
  // bind_to_any_port returns the port or a negative value; bind_to_port's bool is mapped to the
  // same form.
  int bound = port == 0 ? server_->bind_to_any_port(address)
                        : (server_->bind_to_port(address, port) ? port : -1);
  if (bound <= 0) {
    if (error != nullptr) {
      *error = "cannot listen on " + address + " port " + std::to_string(port) + ": " + std::strerror(errno);
    }
    return false;
  }
  // The library listens with a short backlog; a burst of clients needs more.
  if (listen_fd_ >= 0) listen(listen_fd_, kListenBacklog);
  owner_->port_.store(static_cast<uint16_t>(bound));
  return true;
}

// listen_after_bind blocks on the new thread until stop(). The caller polls every millisecond
// until the loop runs or has already ended.
void HttpsServer::Impl::RunListener() {
  listen_ended_.store(false);
  listen_thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_ended_.store(true);
  });
  // stop() only takes effect once the loop runs.
  while (!server_->is_running() && !listen_ended_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpsServer::Impl::EndListener() {
  if (!listen_thread_.joinable()) return;
  // The loop ends, then the library joins the connection threads.
  server_->stop();
  listen_thread_.join();
}

// Does its work once: a second call, or one before Start, returns at once. The eventfd write wakes
// every WaitWhileOpen poll, and as the counter is never read back, later polls wake too.
// EndListener then ends the accept loop, and resetting server_ frees the library server.
void HttpsServer::Impl::Stop() {
  if (!started_) return;
  {
    plat::MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Idle connections end at once. A request being handled is still
    // answered: its connection ends after the answer (AfterAnswer()). Its
    // socket is left alone until then, since the library checks a socket
    // for a shut read side before each write and would drop the answer.
    for (HttpsConnection* c : connections_) {
      if (!c->answering) shutdown(c->fd, SHUT_RD);
    }
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof(one));
    (void)ignored;
  }
  EndListener();
  server_.reset();
}

// Unlike Stop, every registered connection is shut both ways, answering or not, and refusing_
// turns away handshakes that start before the listener ends. Returns false when not started,
// already stopping or not listening.
bool HttpsServer::Impl::StopListening() {
  {
    plat::MutexLock lock(mu_);
    if (!started_ || stopping_ || !listen_thread_.joinable()) return false;
    refusing_ = true;
    for (HttpsConnection* c : connections_) shutdown(c->fd, SHUT_RDWR);
  }
  EndListener();
  return true;
}

// Returns true without binding while the listener still runs; refusing_ is lifted before the bind
// so new handshakes are accepted again.
bool HttpsServer::Impl::ListenAgain(std::string* error) {
  {
    plat::MutexLock lock(mu_);
    if (!started_ || stopping_) {
      if (error != nullptr) *error = "not running";
      return false;
    }
    if (listen_thread_.joinable()) return true;
    refusing_ = false;
  }
  if (!Bind(error)) return false;
  RunListener();
  return true;
}

// Waits up to delay: true when the delay passes, false when the server stops, the eventfd was
// written, poll fails, or the client hung up or errored. A request without a connection waits on
// the eventfd alone.
bool HttpsServer::Impl::WaitWhileOpen(const HttpsRequest& request, std::chrono::duration<double> delay) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(delay);
  int fd = request.connection != nullptr ? request.connection->fd : -1;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    {
      plat::MutexLock lock(mu_);
      if (stopping_) return false;
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLRDHUP, 0}};
    // Each poll lasts at most one second, so stopping_ is rechecked; the extra millisecond rounds
    // up, so 250 ms left polls for 251. An EINTR just loops.
    int n = poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && (fds[0].revents & POLLIN) != 0) return false;
    if (n > 0 && fd >= 0 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
  }
}

// The framing rules the library leaves to us; false with `res` filled (and
// the connection marked for closing) when the head breaks one.
bool HttpsServer::Impl::CheckHead(const httplib::Request& req, httplib::Response& res) {
  // A connection already cut by MessageCallback is answered 400 and its request is not taken.
  HttpsConnection* c = t_connection;
  if (c != nullptr && c->closed) {
    res.status = 400;
    return false;
  }
  if (c != nullptr) {
    // The head is parsed by now, so record counting stops until AfterAnswer restarts it.
    c->reading_head = false;
    plat::MutexLock lock(mu_);
    // Stop() has already shut this connection's read side: the request is
    // not taken (nor counted), so the client sees it fail and can send it
    // again.
    if (stopping_) {
      c->close_after = true;
      SetText(res, 503, "server stopping");
      return false;
    }
    // From here Stop() leaves this socket open so the answer can still be sent.
    c->answering = true;
  }
  // Estimates the head as written: "GET / HTTP/1.1" costs 3 + 1 + 8 + 4 = 16, the 4 covering two
  // spaces and CRLF, and each header its name and value plus 4 for ": " and CRLF.
  size_t head = req.method.size() + req.target.size() + req.version.size() + 4;
  for (const auto& [name, value] : req.headers) head += name.size() + value.size() + 4;
  int status = 0;
  std::string text;
  // The rules are checked in order and the first one broken sets the answer.
  size_t te_count = req.get_header_value_count("Transfer-Encoding");
  size_t cl_count = req.get_header_value_count("Content-Length");
  if (head > options_.max_head_bytes) {
    status = 431;
    text = "head too large";
  } else if (te_count > 1 || cl_count > 1) {
    status = 400;
    text = "repeated Content-Length or Transfer-Encoding";
  } else if (te_count > 0 && cl_count > 0) {
    status = 400;
    text = "both Content-Length and Transfer-Encoding";
  } else if (te_count > 0 && !EqualsIgnoreCase(req.get_header_value("Transfer-Encoding"), "chunked")) {
    status = 400;
    text = "unsupported Transfer-Encoding";
  } else if (cl_count > 0) {
    std::string cl = req.get_header_value("Content-Length");
    // The 19-digit bound keeps n from wrapping, as 10^19 - 1 fits a 64-bit size_t; after the first
    // non-digit n stops growing.
    bool digits = !cl.empty() && cl.size() <= 19;
    size_t n = 0;
    for (char ch : cl) {
      digits = digits && ch >= '0' && ch <= '9';
      if (digits) n = n * 10 + static_cast<size_t>(ch - '0');
    }
    if (!digits) {
      status = 400;
      text = "malformed Content-Length";
    } else if (n > options_.max_body_bytes) {
      status = 413;
      text = "body too large";
    }
  }
  if (status == 0) return true;
  SetText(res, status, text);
  // Any rejection closes the connection after the answer, since the body that followed the head
  // was not read.
  if (c != nullptr) c->close_after = true;
  return false;
}

// Marks the request as the handler's, so AfterAnswer may keep the connection. client_ip falls back
// to the library's remote address when no connection is registered.
void HttpsServer::Impl::Serve(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader* reader) {
  HttpsConnection* c = t_connection;
  if (c != nullptr) c->handled = true;
  HttpsRequest request;
  request.method = req.method;
  request.target = req.target;
  request.connection = c;
  request.client_ip = c != nullptr ? c->client_ip : req.remote_addr;
  // An absolute target loses scheme and authority; the query is kept undecoded, without its
  // fragment, for DecodeQuery.
  std::string_view target = req.target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  size_t q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    request.query = std::string(query.substr(0, query.find('#')));
  }
  for (const auto& [name, value] : req.headers) {
    // The library adds the socket's addresses as headers of its own.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    request.headers.emplace_back(name, value);
  }

  bool has_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
  if (reader != nullptr && has_body) {
    bool too_large = false;
    // Each piece is checked against the room left, so the body never exceeds max_body_bytes;
    // returning false stops the read and makes it fail.
    bool ok = (*reader)([&](const char* data, size_t n) {
      if (n > options_.max_body_bytes - request.body.size()) {
        too_large = true;
        return false;
      }
      request.body.append(data, n);
      return true;
    });
    if (!ok) {
      SetText(res, too_large ? 413 : 400, too_large ? "body too large" : "malformed body");
      if (c != nullptr) c->close_after = true;
      return;
    }
  } else if (reader == nullptr && has_body && c != nullptr) {
    // The library does not read bodies of these methods: the rest of the
    // stream cannot be trusted.
    c->close_after = true;
  }

  // The handler runs on this connection's thread and may wait, for instance in WaitWhileOpen.
  HttpsResponse answer = handler_(request);
  // drop sends nothing: the socket is shut, and closed keeps AfterAnswer from touching it.
  if (answer.drop) {
    if (c != nullptr) {
      c->closed = true;
      shutdown(c->fd, SHUT_RDWR);
    }
    return;
  }
  res.status = answer.status;
  bool has_date = false;
  for (auto& [name, value] : answer.headers) {
    // A Content-Length from the handler is skipped since the library sets it from the body; Date
    // is added only when the handler gave none.
    if (EqualsIgnoreCase(name, "Content-Length")) continue;
    has_date = has_date || EqualsIgnoreCase(name, "Date");
    res.headers.emplace(name, value);
  }
  if (!has_date) res.headers.emplace("Date", FormatHttpDate(NowSeconds()));
  res.body = std::move(answer.body);
  if (answer.close && c != nullptr) c->close_after = true;
}

// Runs after each answer on the connection's thread; clearing answering under mu_ lets a later
// Stop() shut this socket. The connection stays open only when Serve handled the request, nothing
// asked to close and the server is not stopping.
void HttpsServer::Impl::AfterAnswer(const httplib::Request& req, const httplib::Response& res) {
  HttpsConnection* c = t_connection;
  if (c == nullptr) return;
  bool stopping = false;
  {
    plat::MutexLock lock(mu_);
    c->answering = false;
    stopping = stopping_;
  }
  if (c->closed) return;
  // The next request's head starts now.
  c->reading_head = true;
  c->head_bytes = 0;
  // Whatever the library answered by itself was a request it could not take.
  bool close = !c->handled || c->close_after || stopping;
  c->handled = false;
  c->close_after = false;
  if (!close) return;
  if (res.status >= 400) {
    // An empty path means the library could not parse the request line.
    std::string what = req.path.empty() ? std::string("a malformed request") : req.method + " " + req.path;
    Log(std::to_string(res.status) + " to " + c->client_ip + " for " + what + ": " +
        res.body.substr(0, res.body.find('\n')));
  }
  // The answer is on its way; the connection reads nothing more.
  c->closed = true;
  shutdown(c->fd, SHUT_RDWR);
}

std::optional<std::string> HttpsRequest::Header(std::string_view name, bool* duplicated) const {
  return FindHeader(headers, name, duplicated);
}

// Matches names ignoring case and returns the first value; duplicated, when given, is reset and
// then set at the second match, where the scan stops.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name, bool* duplicated) {
  std::optional<std::string> found;
  if (duplicated != nullptr) *duplicated = false;
  for (const auto& [key, value] : headers) {
    if (!EqualsIgnoreCase(key, name)) continue;
    if (found) {
      if (duplicated != nullptr) *duplicated = true;
      break;
    }
    found = value;
  }
  return found;
}

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>(this)) {}

// Stopping here ends the listener and the connection threads before impl_ is destroyed.
HttpsServer::~HttpsServer() { Stop(); }

bool HttpsServer::Start(const HttpsServerOptions& options, Handler handler, std::string* error) {
  return impl_->Start(options, std::move(handler), error);
}

void HttpsServer::Stop() { impl_->Stop(); }

bool HttpsServer::StopListening() { return impl_->StopListening(); }

bool HttpsServer::ListenAgain(std::string* error) { return impl_->ListenAgain(error); }

bool HttpsServer::WaitWhileOpen(const HttpsRequest& request, std::chrono::duration<double> delay) {
  return impl_->WaitWhileOpen(request, delay);
}

// 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", in English whatever the locale or time zone.
std::string FormatHttpDate(int64_t seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[64];
  snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
           tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  return text;
}

// "%41" gives "A"; a '%' without two hex digits after it, and '+', are copied unchanged.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// "a=1&&b&c=%20" yields ("a","1"), ("b","") and ("c"," "): empty items are skipped, a key without
// '=' gets an empty value, and splitting happens before decoding, so an encoded '&' or '=' does
// not split.
std::vector<std::pair<std::string, std::string>> DecodeQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string_view key = item.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      out.emplace_back(PercentDecode(key), PercentDecode(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace collector
