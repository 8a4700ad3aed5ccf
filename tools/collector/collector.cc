/*
 * Serves HTTPS log uploads and agent configuration pulls, and keeps counts and copies that callers
 * read and wait on. Start validates options, loads configuration, generates a certificate when
 * none is given, opens the output and starts server_. server_ hands every request to Route. mu_
 * guards statistics, stored logs, requests, configuration and failure settings, and each change to
 * them notifies cv_, which the WaitFor methods block on. When both locks are needed, out_mu_ is
 * taken before mu_. Start works once per object, and Stop (also run by the destructor) acts once.
 */
#include "tools/collector/collector.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "tools/collector/certificates.h"
#include "tools/collector/config_file.h"

namespace collector {

namespace {

constexpr std::string_view kUploadPath = "/rum/mobile/upload";
constexpr std::string_view kConfigPath = "/agentconfig";
constexpr int kIdleTimeoutSeconds = 60;
constexpr int kSendTimeoutSeconds = 30;
// Room for the framing around the largest upload body the decoder takes.
constexpr size_t kMinBodyLimit = 80u * 1024 * 1024;

bool IsUnspecifiedAddress(const std::string& address) {
  return address == "0.0.0.0" || address == "::";
}

// The body always ends in a newline: "use POST" becomes "use POST\n", while an empty body stays
// empty.
HttpsResponse TextResponse(int status, std::string text, bool close = false) {
  HttpsResponse r;
  r.close = close;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  if (!r.body.empty() && r.body.back() != '\n') r.body += '\n';
  return r;
}

// Gives entries as type@version pairs: {a,3},{b,1} gives "a@3 b@1", and an empty list gives
// "nothing".
std::string DescribeEntries(const std::vector<ConfigEntry>& entries) {
  std::string out;
  for (const ConfigEntry& e : entries) {
    if (!out.empty()) out += ' ';
    out += e.type + "@" + std::to_string(e.version);
  }
  return out.empty() ? "nothing" : out;
}

}  // namespace

Collector::Collector() = default;

Collector::~Collector() { Stop(); }

// log_mu_ keeps lines from different threads whole, whether they go to the sink or to stderr.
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

// An injected clock makes start_time_ and the server's timing follow it instead of the wall clock.
int64_t Collector::NowSeconds() const {
  if (options_.clock) return static_cast<int64_t>(options_.clock->Now());
  return static_cast<int64_t>(std::time(nullptr));
}

// Appends the counter in at least eight hex digits to the prefix: with prefix "0A1B2C3D-", the
// 26th id is "0A1B2C3D-0000001A".
std::string Collector::NextRequestId() {
  char text[32];
  std::snprintf(text, sizeof(text), "%s%08llX", request_id_prefix_.c_str(),
                static_cast<unsigned long long>(++request_counter_));
  return text;
}

// started_ is never cleared, so a second Start returns -1 even after a failed one. Every later
// failure goes through fail, which records last_error_ and runs Stop.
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

  unsigned char random[4];
  if (RAND_bytes(random, sizeof(random)) != 1) return fail("no random bytes");
  char prefix[16];
  std::snprintf(prefix, sizeof(prefix), "%02X%02X%02X%02X-", random[0], random[1], random[2],
                random[3]);
  request_id_prefix_ = prefix;
  start_time_ = NowSeconds();

  // "-" means stdout, which Stop only flushes. Any other non-empty path is opened for appending
  // with close-on-exec, and Stop closes it. An empty path writes nothing.
  if (options_.out_path == "-") {
    out_ = stdout;
  } else if (!options_.out_path.empty()) {
    out_ = std::fopen(options_.out_path.c_str(), "ae");
    if (!out_) return fail("cannot open " + options_.out_path + ": " + std::strerror(errno));
    owns_out_ = true;
  }

  HttpsServerOptions server_options;
  server_options.listen_address = options_.listen_address;
  server_options.port = options_.port;
  server_options.cert_file = cert_file_;
  server_options.key_file = key_file;
  // max_raw_body_size 1 MiB still allows 80 MiB, while 100 MiB allows 100 MiB plus 1024 bytes. A
  // max_connections of zero or less becomes 1.
  server_options.max_body_bytes = std::max(kMinBodyLimit, options_.max_raw_body_size + 1024);
  server_options.max_connections = static_cast<size_t>(std::max(1, options_.max_connections));
  server_options.idle_timeout_seconds = kIdleTimeoutSeconds;
  server_options.read_timeout_seconds = kIdleTimeoutSeconds;
  server_options.write_timeout_seconds = kSendTimeoutSeconds;
  server_options.now_seconds = [this] { return NowSeconds(); };
  server_options.log = [this](const std::string& line) { Log(line); };
  std::string error;
  if (!server_.Start(server_options, [this](const HttpsRequest& r) { return Route(r); }, &error)) {
    return fail(error);
  }
  // Start returns the port the server reports. running_ is set only after that, so
  // SetRefuseConnections refuses before then.
  port_ = server_.port();
  plat::MutexLock lock(mu_);
  running_ = true;
  return port_;
}

// Wakes waiters under mu_, then stops the server and closes or flushes the output after releasing
// it. stopping_ turns repeated calls into no-ops, and a collector that was never started is left
// alone.
void Collector::Stop() {
  {
    plat::MutexLock lock(mu_);
    if (!started_ || stopping_) return;
    stopping_ = true;
    running_ = false;
    cv_.notify_all();
  }
  server_.Stop();
  if (out_) {
    std::lock_guard<std::mutex> lock(out_mu_);
    if (owns_out_) std::fclose(out_); else std::fflush(out_);
    out_ = nullptr;
  }
}

// The path is checked first, so an unknown path gets 404 whatever its method. Both error replies
// ask the connection to close.
HttpsResponse Collector::Route(const HttpsRequest& request) {
  if (request.path != kUploadPath && request.path != kConfigPath) {
    return TextResponse(404, "no such path: " + request.path, true);
  }
  if (request.method != "POST") {
    HttpsResponse answer = TextResponse(405, "use POST", true);
    answer.headers.emplace_back("Allow", "POST");
    return answer;
  }
  return request.path == kUploadPath ? HandleUpload(request) : HandleConfig(request);
}

HttpsResponse Collector::HandleUpload(const HttpsRequest& request) {
  const std::string& client_ip = request.client_ip;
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
    return TextResponse(injected, "simulated failure");
  }

  UploadHeaders headers;
  bool duplicated = false;
  // Any repeated x-log-* header rejects the upload with 400 before decoding.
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
    return TextResponse(400, status.message());
  }

  // Each log gets its own copy of the group's source, topic and tags, plus the query and the
  // client address. The list is built before any lock is taken.
  std::vector<KeyValue> query;
  for (auto& [k, v] : DecodeQuery(request.query)) query.push_back({std::move(k), std::move(v)});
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
    for (const ReceivedLog& r : received) {
      const std::string* type = r.Content("event_type");
      // Logs without an event_type are counted under the empty string; the logs themselves are
      // kept only with keep_logs.
      ++stats_.logs_by_event_type[type != nullptr ? *type : std::string()];
    }
    if (options_.keep_logs) {
      for (ReceivedLog& r : received) logs_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  Log("upload " + std::to_string(upload) + " from " + client_ip + ": " + std::to_string(count) +
      " logs, source " + source);
  HttpsResponse response;
  response.headers.emplace_back("x-log-requestid", NextRequestId());
  return response;
}

// Entries are chosen under mu_, so a concurrent SetConfigEntries is seen whole or not at all. The
// pull number and start time go back in the opaque field.
HttpsResponse Collector::HandleConfig(const HttpsRequest& request) {
  const std::string& client_ip = request.client_ip;
  ConfigRequest config_request;
  Status status = DecodeConfigRequest(request.body, &config_request);
  if (!status.ok()) {
    {
      plat::MutexLock lock(mu_);
      ++stats_.config_rejected;
      cv_.notify_all();
    }
    Log("configuration request from " + client_ip + " rejected (400): " + status.message());
    return TextResponse(400, status.message());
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
  HttpsResponse http;
  http.headers.emplace_back("Content-Type", "application/x-protobuf");
  http.body = EncodeConfigResponse(response);
  return http;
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
  CollectorStats stats = stats_;
  stats.connections = server_.connection_count();
  return stats;
}

// Each WaitFor returns whether the count was reached before the timeout. AssertHeld tells the lock
// checker that the predicate runs with mu_ held.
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

// Only 300 to 599 force a status. Anything else, such as 200 or 0, turns forcing off.
void Collector::SetUploadStatus(int status) {
  plat::MutexLock lock(mu_);
  forced_upload_status_ = status >= 300 && status <= 599 ? status : 0;
}

// refuse_mu_ lets one toggle run at a time. A toggle acts only while running, and on failure it
// logs and records a message, with a default when the server gave none.
bool Collector::SetRefuseConnections(bool refuse) {
  std::lock_guard<std::mutex> serial(refuse_mu_);
  {
    plat::MutexLock lock(mu_);
    if (!running_ || stopping_) return false;
  }
  std::string error;
  bool ok = refuse ? server_.StopListening() : server_.ListenAgain(&error);
  if (!ok) {
    if (error.empty()) error = refuse ? "cannot stop listening: the server is not running" : "cannot listen again";
    Log(refuse ? error : "cannot listen again: " + error);
    plat::MutexLock lock(mu_);
    last_error_ = error;
    return false;
  }
  Log(refuse ? "refusing connections" : "accepting connections again");
  return true;
}

// Replaces the entries that later configuration pulls are answered from.
void Collector::SetConfigEntries(std::vector<ConfigEntry> entries) {
  plat::MutexLock lock(mu_);
  config_entries_ = std::move(entries);
}

}  // namespace collector
