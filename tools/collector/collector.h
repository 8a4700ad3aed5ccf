// Collector is a local HTTPS collector for the agent's uploads and
// configuration pulls, usable in-process by tests and by the
// tarvo-collector program.
//
//   POST /rum/mobile/upload  checks the x-log-* headers, decompresses the
//                            LZ4 block, decodes the log group, keeps every
//                            log and writes it as one JSON line.
//   POST /agentconfig        decodes the request and answers the configured
//                            entries, with the client's IP in the opaque.
//
// Bad requests get a 400 and a log line. Every answer has a Date header.
// HTTP/1.1 with keep-alive, served by HttpsServer (https_server.h, which
// also holds the limits on heads and bodies): one thread per connection, up
// to max_connections at once.
//
// Thread safety: every public method may be called from any thread, except
// that Start() and Stop() must not race with each other. The destructor
// stops the collector. Stop() joins every thread it started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/mutex.h"
#include "tools/collector/config_exchange.h"
#include "tools/collector/https_server.h"
#include "tools/collector/received_log.h"
#include "tools/collector/upload_decoder.h"

namespace collector {

struct CollectorOptions {
  std::string listen_address = "127.0.0.1";  // IPv4 or IPv6 literal
  uint16_t port = 0;                          // 0: any free port
  // Certificate chain and key (PEM). When both are empty a CA and a server
  // certificate for `hosts` (plus the listen address) are generated into
  // `ca_out_dir` (empty: a new folder under $TMPDIR or /tmp).
  std::string cert_file;
  std::string key_file;
  std::string ca_out_dir;
  std::vector<std::string> hosts = {"localhost"};
  // Configuration entries to answer: read from `config_file` when set,
  // else `config_entries`.
  std::string config_file;
  std::vector<ConfigEntry> config_entries;
  // JSON lines of received logs: "" none, "-" standard output, else a file
  // that is appended to.
  std::string out_path;
  // The first `fail_count` uploads are answered `fail_status` (300 to 599)
  // undecoded.
  int fail_status = 0;
  uint64_t fail_count = 0;
  size_t max_raw_body_size = kDefaultMaxRawBodySize;
  // Keep received logs for Logs(); a long benchmark run may turn this off
  // and rely on the counts (Stats(), WaitForLogs()) alone.
  bool keep_logs = true;
  int max_connections = 64;
  // Time for Date headers (not owned); null: the system's wall clock, not
  // the process-wide plat::GetClock(), so a fake clock installed for an
  // agent under test does not move the collector's answers.
  plat::Clock* clock = nullptr;
  // Receives each log line (without newline); null: standard error.
  std::function<void(std::string_view)> log_sink;
};

struct CollectorStats {
  uint64_t connections = 0;        // TLS connections accepted
  uint64_t uploads_accepted = 0;   // answered 200
  uint64_t uploads_rejected = 0;   // answered 400
  uint64_t uploads_failed = 0;     // answered an injected failure status
  uint64_t config_pulls = 0;       // answered 200
  uint64_t config_rejected = 0;    // answered 400
  uint64_t logs = 0;
  // Accepted logs by their "event_type" content ("" for none).
  std::map<std::string, uint64_t> logs_by_event_type;
};

class Collector {
 public:
  Collector();
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Starts serving. Answers the bound port, or -1 when the collector could
  // not start (the reason is logged and kept in last_error()). A collector
  // starts once.
  int Start(const CollectorOptions& options);
  // Stops accepting, lets requests in progress finish, closes idle
  // connections and joins all threads. Idempotent.
  void Stop();

  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // The generated CA certificate ("" when a certificate was given).
  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  std::string last_error() const;

  std::vector<ReceivedLog> Logs() const;
  std::vector<ConfigRequest> ConfigRequests() const;
  CollectorStats Stats() const;
  // Wait until at least `count` logs, accepted uploads or answered
  // configuration pulls arrived; false when `timeout` passed first.
  bool WaitForLogs(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForUploads(uint64_t count, std::chrono::milliseconds timeout) const;
  bool WaitForConfigPulls(uint64_t count, std::chrono::milliseconds timeout) const;

  // Answers `status` (300 to 599) to every upload from now on without
  // decoding it; any other value, such as 200, restores normal service.
  // Configuration pulls are not affected.
  void SetUploadStatus(int status);
  // While refusing, the listening socket is closed (connections are refused
  // by the system) and open connections are cut; the same port is bound
  // again when refusing ends. Answers false when the listener could not be
  // re-opened or the collector is not running.
  bool SetRefuseConnections(bool refuse);
  // Replaces the entries that configuration pulls are answered from.
  void SetConfigEntries(std::vector<ConfigEntry> entries);

 private:
  void Log(const std::string& line) const;
  HttpsResponse Route(const HttpsRequest& request);
  HttpsResponse HandleUpload(const HttpsRequest& request);
  HttpsResponse HandleConfig(const HttpsRequest& request);
  int64_t NowSeconds() const;
  std::string NextRequestId();

  // Constant after Start().
  CollectorOptions options_;
  std::string address_;
  std::string ca_file_;
  std::string cert_file_;
  std::string request_id_prefix_;
  int64_t start_time_ = 0;
  std::FILE* out_ = nullptr;
  bool owns_out_ = false;
  HttpsServer server_;
  uint16_t port_ = 0;

  mutable plat::Mutex mu_;
  mutable std::condition_variable cv_;
  bool started_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;  // serving (refusing or not)
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<ReceivedLog> logs_ GUARDED_BY(mu_);
  std::vector<ConfigRequest> config_requests_ GUARDED_BY(mu_);
  std::vector<ConfigEntry> config_entries_ GUARDED_BY(mu_);
  CollectorStats stats_ GUARDED_BY(mu_);
  uint64_t fail_remaining_ GUARDED_BY(mu_) = 0;
  int forced_upload_status_ GUARDED_BY(mu_) = 0;
  std::string last_error_ GUARDED_BY(mu_);
  // Serialises SetRefuseConnections() calls.
  std::mutex refuse_mu_;

  // Guards writes to out_ so lines never interleave.
  std::mutex out_mu_;
  mutable std::mutex log_mu_;
  std::atomic<uint64_t> request_counter_{0};
};

}  // namespace collector
