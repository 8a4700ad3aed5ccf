// What an end-to-end run of the real agent needs around it: a private
// temporary HOME (XDG data and cache folders, keychain) so no state leaks
// between runs, and the real local collector over HTTPS with a CA made at
// run time, trusted through the net layer's extra-CA setting (verification
// stays on), reached through a host mapping: the agent's upload address
// always names port 443 of the endpoint host, and kCollectorHost:443 is
// mapped to the collector's loopback port.
//
// Used by the end-to-end tests and the end-to-end benchmark.
// Thread safety: an AgentHarness is set up and torn down on the main thread;
// its collector may be read from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/collector/collector.h"

namespace tarvo_e2e {

inline constexpr const char* kCollectorHost = "collector.tarvo.test";

// The application configuration entry ("rum_app_config") the collector
// answers: every collector on, session sampling `sampling` percent.
collector::ConfigEntry AppConfigEntry(int sampling, int64_t version = 7);

// Points the platform's folders and keychain at `root` (HOME, XDG data and
// cache homes below it).
void UsePrivateFolders(const std::string& root);
// Trusts `ca_file` and maps kCollectorHost:443 to 127.0.0.1:`port`.
bool ReachCollector(const std::string& ca_file, int port);

struct HarnessOptions {
  std::vector<collector::ConfigEntry> config_entries = {AppConfigEntry(100)};
  bool keep_logs = true;
  bool quiet_collector = true;  // collector log lines go to the harness, not stderr
  // The collector's clock for its Date headers (not owned); null: the
  // system's wall clock.
  plat::Clock* collector_clock = nullptr;
};

class AgentHarness {
 public:
  AgentHarness() = default;
  ~AgentHarness();
  AgentHarness(const AgentHarness&) = delete;
  AgentHarness& operator=(const AgentHarness&) = delete;

  // Makes the private folders, starts the collector and makes it reachable.
  // Answers false with *error filled on any failure.
  bool SetUp(const HarnessOptions& options, std::string* error);

  collector::Collector& collector() { return collector_; }
  const std::string& root() const { return root_; }
  int port() const { return port_; }
  std::vector<std::string> CollectorLogLines() const;

 private:
  collector::Collector collector_;
  std::string root_;
  int port_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> collector_lines_;  // guarded by mu_
};

// Runs the main run loop until `done` answers true or `seconds` pass (real
// time). Answers done(). Call on the main thread.
bool PumpMainUntil(const std::function<bool()>& done, double seconds);

// Captures the agent's log lines (TVKLogger) at the verbose level while it
// lives. Thread-safe.
class AgentLogCapture {
 public:
  explicit AgentLogCapture(bool echo_errors = true);
  ~AgentLogCapture();
  bool Contains(const std::string& text) const;
  size_t Count(const std::string& text) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  uint64_t previous_level_ = 0;
};

}  // namespace tarvo_e2e
