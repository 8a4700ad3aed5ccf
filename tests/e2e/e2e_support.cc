/*
 * Builds what an end-to-end run needs, in a fixed order. SetUp makes a temporary root, points
 * HOME, the XDG folders and the keychain at it, starts the collector with its CA written under
 * that root, then trusts the CA and maps the collector host's port 443 to the collector's port.
 * The destructor undoes this in reverse: stop, unmap, delete the root. AgentLogCapture swaps in a
 * log sink and the verbose level for its lifetime and shares its State with the sink closure
 * through a shared_ptr.
 */
#include "tests/e2e/e2e_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "Platform/foundation/log_sink.h"
#include "Platform/keychain/keychain.h"
#include "Platform/net/host_map.h"
#include "Platform/net/tls_trust.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/system/folders.h"
#include "core/utils/TVKLogger.h"

namespace tarvo_e2e {

// The JSON is built by string concatenation, and nine collectors get one object each at 100
// percent. For example, sampling 100 gives "session":{"sampling":100}. The tracing text must stay
// spelled exactly as written, because the capture test finds and replaces that substring.
collector::ConfigEntry AppConfigEntry(int sampling, int64_t version) {
  collector::ConfigEntry entry;
  entry.type = "rum_app_config";
  entry.version = version;
  std::string collectors;
  for (const char* name : {"launch", "statechange", "lagstuck", "crash", "network", "view", "action", "h5", "custom"}) {
    // The comma goes in only once the list is non-empty, so the first object has none before it
    // and none trails the last.
    if (!collectors.empty()) collectors += ",";
    collectors += std::string("{\"name\":\"") + name + "\",\"enable\":true,\"sampling\":100}";
  }
  entry.content = "{\"enable\":true,\"session\":{\"sampling\":" + std::to_string(sampling) +
                  "},\"report\":{\"flush_interval\":5000,\"max_batch_count\":50},"
                  "\"tracing\":{\"enable\":false,\"rules\":[]},\"collectors\":[" +
                  collectors + "]}";
  return entry;
}

void UsePrivateFolders(const std::string& root) {
  // The third argument 1 overwrites whatever the shell had set.
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_DATA_HOME", (root + "/.local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root + "/.cache").c_str(), 1);
  plat::SetFolderRootsForTesting(root + "/.local/share", root + "/.cache");
  plat::keychain::SetRootForTesting(root + "/keychains");
}

bool ReachCollector(const std::string& ca_file, int port) {
  // The && short-circuits, so the host is mapped only once the CA file has been added.
  return plat::AddTrustedCAFile(ca_file) && plat::MapHost(kCollectorHost, 443, "127.0.0.1", port);
}

AgentHarness::~AgentHarness() {
  // The collector stops before its root, which holds its CA folder, is removed. root_ is empty
  // only when mkdtemp failed, and then nothing is deleted.
  collector_.Stop();
  plat::UnmapHost(kCollectorHost, 443);
  if (!root_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
  }
}

bool AgentHarness::SetUp(const HarnessOptions& options, std::string* error) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer receives the final
  // name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvo-e2e-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    *error = "mkdtemp failed";
    return false;
  }
  // root_ is set before any later step can fail, so the destructor still removes the folder.
  root_ = tmpl;
  UsePrivateFolders(root_);

  collector::CollectorOptions copts;
  copts.hosts = {kCollectorHost};
  copts.ca_out_dir = root_ + "/collector-ca";
  copts.config_entries = options.config_entries;
  copts.keep_logs = options.keep_logs;
  copts.clock = options.collector_clock;
  if (options.quiet_collector) {
    // Lines go into collector_lines_ under mu_, because CollectorLogLines may read them while the
    // collector is writing.
    copts.log_sink = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      collector_lines_.emplace_back(line);
    };
  }
  // A negative port means the collector did not start.
  port_ = collector_.Start(copts);
  if (port_ < 0) {
    *error = "collector did not start: " + collector_.last_error();
    return false;
  }
  if (!ReachCollector(collector_.ca_file(), port_)) {
    *error = "cannot trust the collector's CA or map its host";
    return false;
  }
  return true;
}

std::vector<std::string> AgentHarness::CollectorLogLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  // It returns a copy taken under the lock, so callers never hold mu_.
  return collector_lines_;
}

bool PumpMainUntil(const std::function<bool()>& done, double seconds) {
  return plat::RunLoop::Main().RunUntil(done, seconds);
}

struct AgentLogCapture::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  bool echo_errors = true;
};

AgentLogCapture::AgentLogCapture(bool echo_errors) : state_(std::make_shared<State>()) {
  state_->echo_errors = echo_errors;
  previous_level_ = TVKLogger::level();
  TVKLogger::setLevel(TVKLogger::kVerbose);
  // The closure holds its own reference to State, so lines logged from any thread land in live
  // storage.
  std::shared_ptr<State> state = state_;
  plat::SetLogSink([state](plat::LogLevel, const std::string& line) {
    // Error lines are recognised by the "[ERROR" substring and echoed before the lock is taken.
    // Every line is stored either way.
    if (state->echo_errors && line.find("[ERROR") != std::string::npos) std::fprintf(stderr, "%s\n", line.c_str());
    std::lock_guard<std::mutex> lock(state->mu);
    state->lines.push_back(line);
  });
}

AgentLogCapture::~AgentLogCapture() {
  // The sink is cleared first, so no line arrives after the level is restored.
  plat::SetLogSink(nullptr);
  TVKLogger::setLevel(previous_level_);
}

bool AgentLogCapture::Contains(const std::string& text) const { return Count(text) > 0; }

// This counts lines that contain text, not occurrences: a line holding it twice counts once.
size_t AgentLogCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  size_t n = 0;
  for (const std::string& l : state_->lines)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace tarvo_e2e
