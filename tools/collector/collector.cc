#include "tools/collector/collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "tools/collector/certificates.h"
#include "tools/collector/config_file.h"
#include "tools/collector/http_message.h"

namespace collector {

namespace {

constexpr std::string_view kUploadPath = "/rum/mobile/upload";
constexpr std::string_view kConfigPath = "/agentconfig";
constexpr int kIdleTimeoutSeconds = 60;
constexpr int kSendTimeoutSeconds = 30;

std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  char text[256] = "no details";
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return text;
}

bool IsUnspecifiedAddress(const std::string& address) {
  return address == "0.0.0.0" || address == "::";
}

HttpResponse TextResponse(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  if (!r.body.empty() && r.body.back() != '\n') r.body += '\n';
  return r;
}

std::string DescribeEntries(const std::vector<ConfigEntry>& entries) {
  std::string out;
  for (const ConfigEntry& e : entries) {
    if (!out.empty()) out += ' ';
    out += e.type + "@" + std::to_string(e.version);
  }
  return out.empty() ? "nothing" : out;
}

}  // namespace

struct Collector::Connection {
  int fd = -1;
  std::string client_ip;
  std::thread thread;
  std::atomic<bool> done{false};
};

struct Collector::Answer {
  HttpResponse response;
  bool close = false;
};

class Collector::TlsStream : public ByteStream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  long Read(char* buffer, size_t n) override {
    ERR_clear_error();
    int got = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (got > 0) return got;
    failed_ = SSL_get_error(ssl_, got) != SSL_ERROR_ZERO_RETURN;
    return failed_ ? -1 : 0;
  }
  bool WriteAll(std::string_view data) override {
    while (!data.empty()) {
      ERR_clear_error();
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (n <= 0) {
        failed_ = true;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool failed() const { return failed_; }

 private:
  SSL* ssl_;
  bool failed_ = false;
};

Collector::Collector() = default;

Collector::~Collector() { Stop(); }

void Collector::Log(const std::string& line) const {
  std::lock_guard<std::mutex> lock(log_mu_);
  if (options_.log_sink) {
    options_.log_sink(line);
  } else {
    std::fprintf(stderr, "tarvo-collector: %s\n", line.c_str());
    std::fflush(stderr);
  }
}

std::string Collector::last_error() const {
  plat::MutexLock lock(mu_);
  return last_error_;
}

int64_t Collector::NowSeconds() const {
  if (options_.clock) return static_cast<int64_t>(options_.clock->Now());
  return static_cast<int64_t>(std::time(nullptr));
}

std::string Collector::NextRequestId() {
  char text[32];
  std::snprintf(text, sizeof(text), "%s%08llX", request_id_prefix_.c_str(),
                static_cast<unsigned long long>(++request_counter_));
  return text;
}

bool Collector::OpenListener(std::string* error) {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, options_.listen_address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port_);
    addr_len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, options_.listen_address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port_);
    addr_len = sizeof(sockaddr_in6);
  } else {
    *error = "listen address \"" + options_.listen_address + "\" is not an IPv4 or IPv6 address";
    return false;
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || listen(fd, 128) != 0) {
    *error = "cannot listen on " + options_.listen_address + " port " + std::to_string(port_) +
             ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  // Only the first opening picks the port; opening again (after refusing
  // connections) binds the same one, and port_ stays constant for readers.
  if (port_ == 0) {
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  plat::MutexLock lock(mu_);
  listen_fd_ = fd;
  return true;
}

int Collector::Start(const CollectorOptions& options) {
  {
    plat::MutexLock lock(mu_);
    if (started_) return -1;
    started_ = true;
  }
  options_ = options;
  address_ = options_.listen_address;
  port_ = options_.port;
  auto fail = [this](const std::string& error) {
    Log("cannot start: " + error);
    {
      plat::MutexLock lock(mu_);
      last_error_ = error;
    }
    Stop();
    return -1;
  };

  if (options_.fail_count > 0 && (options_.fail_status < 300 || options_.fail_status > 599)) {
    return fail("the failure status must be from 300 to 599");
  }
  std::vector<ConfigEntry> entries = options_.config_entries;
  if (!options_.config_file.empty()) {
    if (Status s = LoadConfigFile(options_.config_file, &entries); !s.ok()) return fail(s.message());
  }
  {
    plat::MutexLock lock(mu_);
    config_entries_ = std::move(entries);
    fail_remaining_ = options_.fail_count;
  }

  cert_file_ = options_.cert_file;
  std::string key_file = options_.key_file;
  if (cert_file_.empty() != key_file.empty()) {
    return fail("a certificate needs both a certificate file and a key file");
  }
  if (cert_file_.empty()) {
    std::vector<std::string> hosts = options_.hosts;
    if (!IsUnspecifiedAddress(address_)) {
      bool listed = false;
      for (const std::string& h : hosts) listed = listed || h == address_;
      if (!listed) hosts.push_back(address_);
    }
    CertificateFiles files;
    if (Status s = GenerateCertificates(options_.ca_out_dir, hosts, &files); !s.ok()) {
      return fail("cannot make certificates: " + s.message());
    }
    ca_file_ = files.ca_file;
    cert_file_ = files.cert_file;
    key_file = files.key_file;
  }

  ssl_ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ssl_ctx_) return fail("cannot make TLS context: " + OpenSslErrorText());
  SSL_CTX_set_min_proto_version(ssl_ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(ssl_ctx_, SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(ssl_ctx_, cert_file_.c_str()) != 1) {
    return fail("cannot load certificate " + cert_file_ + ": " + OpenSslErrorText());
  }
  if (SSL_CTX_use_PrivateKey_file(ssl_ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ssl_ctx_) != 1) {
    return fail("cannot load key " + key_file + ": " + OpenSslErrorText());
  }

  unsigned char random[4];
  if (RAND_bytes(random, sizeof(random)) != 1) return fail("no random bytes");
  char prefix[16];
  std::snprintf(prefix, sizeof(prefix), "%02X%02X%02X%02X-", random[0], random[1], random[2],
                random[3]);
  request_id_prefix_ = prefix;
  start_time_ = NowSeconds();

  if (options_.out_path == "-") {
    out_ = stdout;
  } else if (!options_.out_path.empty()) {
    out_ = std::fopen(options_.out_path.c_str(), "ae");
    if (!out_) return fail("cannot open " + options_.out_path + ": " + std::strerror(errno));
    owns_out_ = true;
  }

  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  std::string error;
  if (!OpenListener(&error)) return fail(error);
  plat::MutexLock lock(mu_);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  running_ = true;
  return port_;
}

void Collector::Stop() {
  {
    plat::MutexLock lock(mu_);
    if (!started_ || stopping_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof(one));
    (void)ignored;
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    // Idle connections end at once; a request in progress is still answered
    // (the read side only is shut).
    plat::MutexLock lock(mu_);
    for (auto& c : connections_) shutdown(c->fd, SHUT_RD);
    if (listen_fd_ >= 0) {
      close(listen_fd_);
      listen_fd_ = -1;
    }
  }
  ReapFinished(true);
  if (ssl_ctx_) {
    SSL_CTX_free(ssl_ctx_);
    ssl_ctx_ = nullptr;
  }
  if (out_) {
    std::lock_guard<std::mutex> lock(out_mu_);
    if (owns_out_) std::fclose(out_); else std::fflush(out_);
    out_ = nullptr;
  }
  if (wake_fd_ >= 0) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
}

void Collector::ReapFinished(bool all) {
  std::vector<std::unique_ptr<Connection>> finished;
  {
    plat::MutexLock lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
    close(c->fd);
  }
}

void Collector::ApplyListenerState() {
  bool refuse;
  uint64_t generation;
  {
    plat::MutexLock lock(mu_);
    if (applied_generation_ == refuse_generation_) return;
    refuse = refuse_;
    generation = refuse_generation_;
  }
  bool ok = true;
  std::string error;
  if (refuse) {
    plat::MutexLock lock(mu_);
    if (listen_fd_ >= 0) {
      close(listen_fd_);
      listen_fd_ = -1;
    }
    for (auto& c : connections_) shutdown(c->fd, SHUT_RDWR);
  } else {
    int fd;
    {
      plat::MutexLock lock(mu_);
      fd = listen_fd_;
    }
    if (fd < 0) ok = OpenListener(&error);
  }
  if (!ok) Log("cannot listen again: " + error);
  else Log(refuse ? "refusing connections" : "accepting connections again");
  plat::MutexLock lock(mu_);
  applied_generation_ = generation;
  listener_ok_ = ok;
  if (!ok) last_error_ = error;
  cv_.notify_all();
}

void Collector::AcceptLoop() {
  for (;;) {
    ApplyListenerState();
    int listen_fd;
    {
      plat::MutexLock lock(mu_);
      if (stopping_) break;
      listen_fd = listen_fd_;
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    int n = poll(fds, listen_fd >= 0 ? 2 : 1, 1000);
    if (n < 0 && errno != EINTR) {
      Log(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
      uint64_t value;
      ssize_t ignored = read(wake_fd_, &value, sizeof(value));
      (void)ignored;
    }
    if (n > 0 && listen_fd >= 0 && (fds[1].revents & POLLIN)) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof(peer);
      int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
      if (fd >= 0) {
        char ip[INET6_ADDRSTRLEN] = "";
        if (peer.ss_family == AF_INET) {
          inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, ip, sizeof(ip));
        } else if (peer.ss_family == AF_INET6) {
          inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, ip, sizeof(ip));
        }
        ReapFinished(false);
        plat::MutexLock lock(mu_);
        if (connections_.size() >= static_cast<size_t>(std::max(1, options_.max_connections))) {
          close(fd);
          Log(std::string("too many connections; closed one from ") + ip);
        } else {
          auto c = std::make_unique<Connection>();
          c->fd = fd;
          c->client_ip = ip;
          Connection* raw = c.get();
          connections_.push_back(std::move(c));
          raw->thread = std::thread([this, raw] { Serve(raw); });
          ++stats_.connections;
        }
      } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        Log(std::string("accept: ") + std::strerror(errno));
      }
    }
    ReapFinished(false);
  }
  plat::MutexLock lock(mu_);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
}

void Collector::Serve(Connection* connection) {
  // A peer that goes away while we write must not kill the process: keep
  // SIGPIPE blocked on this thread, so the write just fails with EPIPE.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  int fd = connection->fd;
  timeval idle{kIdleTimeoutSeconds, 0};
  timeval send{kSendTimeoutSeconds, 0};
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof(idle));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof(send));
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  SSL* ssl = SSL_new(ssl_ctx_);
  bool clean = false;
  if (ssl && SSL_set_fd(ssl, fd) == 1) {
    ERR_clear_error();
    if (SSL_accept(ssl) != 1) {
      Log("TLS handshake with " + connection->client_ip + " failed: " + OpenSslErrorText());
    } else {
      TlsStream stream(ssl);
      HttpLimits limits;
      limits.max_body_bytes = std::max(limits.max_body_bytes, options_.max_raw_body_size + 1024);
      HttpRequestReader reader(&stream, limits);
      for (;;) {
        HttpRequest request;
        ReadOutcome outcome = reader.ReadHead(&request);
        Answer answer;
        bool have_answer = false;
        if (outcome == ReadOutcome::kClosed || outcome == ReadOutcome::kIoError) {
          clean = outcome == ReadOutcome::kClosed && !stream.failed();
          break;
        }
        if (outcome != ReadOutcome::kOk) {
          int status = outcome == ReadOutcome::kTooLarge ? 431 : 400;
          answer = {TextResponse(status, reader.error()), true};
          have_answer = true;
        } else if (request.path != kUploadPath && request.path != kConfigPath) {
          answer = {TextResponse(404, "no such path: " + request.path), true};
          have_answer = true;
        } else if (request.method != "POST") {
          answer = {TextResponse(405, "use POST"), true};
          answer.response.headers.emplace_back("Allow", "POST");
          have_answer = true;
        }
        if (!have_answer) {
          if (request.ExpectsContinue() && !stream.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) break;
          outcome = reader.ReadBody(&request);
          if (outcome == ReadOutcome::kIoError || outcome == ReadOutcome::kClosed) break;
          if (outcome != ReadOutcome::kOk) {
            int status = outcome == ReadOutcome::kTooLarge ? 413 : 400;
            answer = {TextResponse(status, reader.error()), true};
          } else if (request.path == kUploadPath) {
            answer = HandleUpload(request, connection->client_ip);
          } else {
            answer = HandleConfig(request, connection->client_ip);
          }
        }
        if (answer.response.status >= 400 && answer.close) {
          Log(std::to_string(answer.response.status) + " to " + connection->client_ip + " for " +
              (request.method.empty() ? std::string("a malformed request") : request.method + " " + request.path) +
              ": " + answer.response.body.substr(0, answer.response.body.find('\n')));
        }
        bool stopping;
        {
          plat::MutexLock lock(mu_);
          stopping = stopping_;
        }
        bool keep_alive = !answer.close && !stopping && outcome == ReadOutcome::kOk && request.KeepAlive();
        if (!stream.WriteAll(SerializeResponse(answer.response, NowSeconds(), keep_alive))) break;
        if (!keep_alive) {
          clean = true;
          break;
        }
      }
    }
  }
  if (ssl) {
    if (clean) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ERR_clear_error();
  connection->done.store(true);
}

Collector::Answer Collector::HandleUpload(const HttpRequest& request, const std::string& client_ip) {
  int injected = 0;
  {
    plat::MutexLock lock(mu_);
    if (forced_upload_status_ != 0 && forced_upload_status_ != 200) {
      injected = forced_upload_status_;
    } else if (fail_remaining_ > 0) {
      --fail_remaining_;
      injected = options_.fail_status;
    }
    if (injected != 0) {
      ++stats_.uploads_failed;
      cv_.notify_all();
    }
  }
  if (injected != 0) {
    Log("upload from " + client_ip + " answered " + std::to_string(injected) + " (simulated failure)");
    return {TextResponse(injected, "simulated failure"), false};
  }

  UploadHeaders headers;
  bool duplicated = false;
  bool any_duplicated = false;
  headers.api_version = request.Header("x-log-apiversion", &duplicated);
  any_duplicated |= duplicated;
  headers.compress_type = request.Header("x-log-compresstype", &duplicated);
  any_duplicated |= duplicated;
  headers.body_raw_size = request.Header("x-log-bodyrawsize", &duplicated);
  any_duplicated |= duplicated;
  DecodedLogGroup group;
  Status status = any_duplicated ? Status::Error("repeated x-log-* header")
                                 : DecodeUpload(headers, request.body, options_.max_raw_body_size, &group);
  if (!status.ok()) {
    {
      plat::MutexLock lock(mu_);
      ++stats_.uploads_rejected;
      cv_.notify_all();
    }
    Log("upload from " + client_ip + " rejected (400): " + status.message());
    return {TextResponse(400, status.message()), false};
  }

  std::vector<KeyValue> query;
  for (const auto& [k, v] : request.query) query.push_back({k, v});
  uint64_t upload = 0;
  std::vector<ReceivedLog> received;
  received.reserve(group.logs.size());
  for (DecodedLog& log : group.logs) {
    ReceivedLog r;
    r.time = log.time;
    r.contents = std::move(log.contents);
    r.source = group.source;
    r.topic = group.topic;
    r.tags = group.tags;
    r.query = query;
    r.client_ip = client_ip;
    received.push_back(std::move(r));
  }
  std::string source = group.source.value_or("(none)");
  size_t count = received.size();
  {
    // One lock over numbering, output and storage keeps upload numbers,
    // line order and stored order the same.
    std::lock_guard<std::mutex> out_lock(out_mu_);
    {
      plat::MutexLock lock(mu_);
      upload = ++stats_.uploads_accepted;
    }
    for (ReceivedLog& r : received) r.upload = upload;
    if (out_) {
      for (const ReceivedLog& r : received) {
        std::string line = r.ToJsonLine();
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), out_);
      }
      std::fflush(out_);
    }
    plat::MutexLock lock(mu_);
    stats_.logs += count;
    if (options_.keep_logs) {
      for (ReceivedLog& r : received) logs_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  Log("upload " + std::to_string(upload) + " from " + client_ip + ": " + std::to_string(count) +
      " logs, source " + source);
  HttpResponse response;
  response.headers.emplace_back("x-log-requestid", NextRequestId());
  return {std::move(response), false};
}

Collector::Answer Collector::HandleConfig(const HttpRequest& request, const std::string& client_ip) {
  ConfigRequest config_request;
  Status status = DecodeConfigRequest(request.body, &config_request);
  if (!status.ok()) {
    {
      plat::MutexLock lock(mu_);
      ++stats_.config_rejected;
      cv_.notify_all();
    }
    Log("configuration request from " + client_ip + " rejected (400): " + status.message());
    return {TextResponse(400, status.message()), false};
  }
  config_request.client_ip = client_ip;
  ConfigResponse response;
  response.text = NextRequestId();
  uint64_t pull;
  {
    plat::MutexLock lock(mu_);
    response.entries = SelectConfigEntries(config_entries_, config_request);
    pull = ++stats_.config_pulls;
    config_requests_.push_back(config_request);
    cv_.notify_all();
  }
  response.flag = 1;
  response.opaque = ConfigOpaque{static_cast<int64_t>(pull), start_time_, client_ip};
  Log("configuration pull " + std::to_string(pull) + " from " + client_ip + ": sequence " +
      std::to_string(config_request.sequence) + ", agent " + config_request.agent_type +
      ", holds " + DescribeEntries(config_request.entries) + "; answered " +
      DescribeEntries(response.entries));
  HttpResponse http;
  http.headers.emplace_back("Content-Type", "application/x-protobuf");
  http.body = EncodeConfigResponse(response);
  return {std::move(http), false};
}

std::vector<ReceivedLog> Collector::Logs() const {
  plat::MutexLock lock(mu_);
  return logs_;
}

std::vector<ConfigRequest> Collector::ConfigRequests() const {
  plat::MutexLock lock(mu_);
  return config_requests_;
}

CollectorStats Collector::Stats() const {
  plat::MutexLock lock(mu_);
  return stats_;
}

bool Collector::WaitForLogs(size_t count, std::chrono::milliseconds timeout) const {
  plat::MutexLock lock(mu_);
  return cv_.wait_for(lock.native(), timeout, [&] {
    mu_.AssertHeld();
    return stats_.logs >= count;
  });
}

bool Collector::WaitForUploads(uint64_t count, std::chrono::milliseconds timeout) const {
  plat::MutexLock lock(mu_);
  return cv_.wait_for(lock.native(), timeout, [&] {
    mu_.AssertHeld();
    return stats_.uploads_accepted >= count;
  });
}

bool Collector::WaitForConfigPulls(uint64_t count, std::chrono::milliseconds timeout) const {
  plat::MutexLock lock(mu_);
  return cv_.wait_for(lock.native(), timeout, [&] {
    mu_.AssertHeld();
    return stats_.config_pulls >= count;
  });
}

void Collector::SetUploadStatus(int status) {
  plat::MutexLock lock(mu_);
  forced_upload_status_ = status >= 300 && status <= 599 ? status : 0;
}

bool Collector::SetRefuseConnections(bool refuse) {
  plat::MutexLock lock(mu_);
  if (!running_ || stopping_) return false;
  refuse_ = refuse;
  uint64_t generation = ++refuse_generation_;
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof(one));
  (void)ignored;
  cv_.wait_for(lock.native(), std::chrono::seconds(5),
               [&] {
                 mu_.AssertHeld();
                 return applied_generation_ >= generation || stopping_;
               });
  return applied_generation_ >= generation && listener_ok_;
}

void Collector::SetConfigEntries(std::vector<ConfigEntry> entries) {
  plat::MutexLock lock(mu_);
  config_entries_ = std::move(entries);
}

}  // namespace collector
