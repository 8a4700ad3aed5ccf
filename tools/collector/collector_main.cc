// tarvo-collector: a local HTTPS collector to run beside a host that uses
// the agent. Prints where it listens on standard error, writes every
// received log as one JSON line (standard output unless --out is given) and
// runs until interrupted, --max-uploads or --exit-after.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tools/collector/collector.h"
#include "tools/collector/outage_cycle.h"

namespace {

// Printed to standard output for --help (exit 0) and to standard error after an unknown option
// (exit 2).
void Usage(std::FILE* to) {
  std::fputs(
      "usage: tarvo-collector [options]\n"
      "  --listen ADDR        address to listen on (default 127.0.0.1)\n"
      "  --port N             port; 0 picks a free one (default 0)\n"
      "  --cert FILE --key FILE\n"
      "                       certificate chain and key (PEM); without them a CA and\n"
      "                       a server certificate are generated\n"
      "  --ca-out DIR         folder for the generated certificates (default: new\n"
      "                       folder under $TMPDIR or /tmp)\n"
      "  --host NAME          name for the generated certificate; repeatable\n"
      "                       (default localhost; the listen address is added)\n"
      "  --config FILE        configuration entries to answer, as JSON:\n"
      "                       {\"rum_app_config\": {\"version\": 3, \"content\": {...}}}\n"
      "  --out FILE           append received logs as JSON lines to FILE\n"
      "                       (default: standard output; \"\" writes none, only\n"
      "                       counts them)\n"
      "  --fail-status CODE --fail-count N\n"
      "                       answer CODE (300-599) to the first N uploads\n"
      "  --outage-cycle SECONDS\n"
      "                       cycle through outages, SECONDS each: serve, answer 500\n"
      "                       to uploads, answer 429, refuse connections, and again\n"
      "  --max-uploads N      exit after N accepted uploads\n"
      "  --exit-after SECONDS exit after this many seconds\n"
      "  --progress SECONDS   print the counts so far every SECONDS\n"
      "  --help, -h           print this and exit\n"
      "On SIGINT or SIGTERM it stops and prints a summary: uploads, logs by event\n"
      "type, configuration pulls. Exit status: 0 after a stop, 1 when it cannot\n"
      "start, 2 for bad arguments.\n",
      to);
}

// "1 log", "2 logs".
std::string Count(uint64_t n, const char* one, const char* many) {
  // Only exactly 1 takes the singular, so 0 gives "0 logs".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The summary of a run: uploads, logs by event type, configuration pulls.
std::string Summary(const collector::CollectorStats& stats) {
  // The event types come out in std::map order, so "" sorts first. For example, two "crash" logs
  // and one untyped log give "3 logs (1 with no event type, 2 crash)". The rejected and failed
  // counts are not pluralised.
  std::string text = Count(stats.uploads_accepted, "upload", "uploads") + " accepted, " +
                     std::to_string(stats.uploads_rejected) + " rejected, " + std::to_string(stats.uploads_failed) +
                     " failed on purpose, " + Count(stats.logs, "log", "logs");
  if (!stats.logs_by_event_type.empty()) {
    std::string types;
    for (const auto& [type, n] : stats.logs_by_event_type) {
      if (!types.empty()) types += ", ";
      types += std::to_string(n) + " " + (type.empty() ? std::string("with no event type") : type);
    }
    text += " (" + types + ")";
  }
  return text + ", " + Count(stats.config_pulls, "configuration pull", "configuration pulls");
}

bool ParseNumber(const char* text, long long min, long long max, long long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  // This rejects overflow (errno ERANGE), trailing characters ("12x" stops at 'x') and values
  // outside the inclusive [min, max]. strtoll still allows a leading sign and whitespace.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  collector::CollectorOptions options;
  // Received logs go to standard output unless --out is given. --out "" turns writing off.
  options.out_path = "-";
  bool hosts_given = false;
  long long max_uploads = 0;
  long long exit_after = 0;
  long long outage_cycle = 0;
  long long progress = 0;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    // The next argument is taken as the value even when it looks like an option, so "--out --port"
    // writes to a file named "--port".
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // The program exits with 2 when the option is the last argument. Otherwise ++i makes the loop
    // skip the consumed value.
    auto need = [&](const char* what) {
      if (!value) {
        std::fprintf(stderr, "tarvo-collector: %s needs %s\n", arg.c_str(), what);
        std::exit(2);
      }
      ++i;
      return std::string(value);
    };
    auto number = [&](long long min, long long max) {
      long long n = 0;
      std::string text = need("a number");
      if (!ParseNumber(text.c_str(), min, max, &n)) {
        std::fprintf(stderr, "tarvo-collector: %s: \"%s\" is not a number from %lld to %lld\n",
                     arg.c_str(), text.c_str(), min, max);
        std::exit(2);
      }
      return n;
    };
    if (arg == "--listen") options.listen_address = need("an address");
    else if (arg == "--port") options.port = static_cast<uint16_t>(number(0, 65535));
    else if (arg == "--cert") options.cert_file = need("a file");
    else if (arg == "--key") options.key_file = need("a file");
    else if (arg == "--ca-out") options.ca_out_dir = need("a folder");
    else if (arg == "--host") {
      // The first --host replaces the default "localhost", and later ones append.
      if (!hosts_given) options.hosts.clear();
      hosts_given = true;
      options.hosts.push_back(need("a name"));
    } else if (arg == "--config") options.config_file = need("a file");
    else if (arg == "--out") options.out_path = need("a file");
    else if (arg == "--fail-status") options.fail_status = static_cast<int>(number(300, 599));
    else if (arg == "--fail-count") options.fail_count = static_cast<uint64_t>(number(0, 1LL << 40));
    else if (arg == "--outage-cycle") outage_cycle = number(1, 1LL << 30);
    else if (arg == "--max-uploads") max_uploads = number(1, 1LL << 40);
    else if (arg == "--exit-after") exit_after = number(1, 1LL << 30);
    else if (arg == "--progress") progress = number(1, 1LL << 30);
    else {
      std::fprintf(stderr, "tarvo-collector: unknown option %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  // --fail-status without a count is accepted and does nothing, but a count without a status is an
  // argument error.
  if (options.fail_count > 0 && options.fail_status == 0) {
    std::fputs("tarvo-collector: --fail-count needs --fail-status\n", stderr);
    return 2;
  }

  // SIGINT and SIGTERM are taken synchronously by this thread (sigtimedwait);
  // every thread the collector starts inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The mask is set before Start() so every server thread inherits it. If any thread left SIGINT
  // unblocked, the default action could end the process without Stop() or the summary.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a closed connection or pipe then returns an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  // The program never reads the logs back, only counts them.
  options.keep_logs = false;
  collector::Collector server;
  int port = server.Start(options);
  // Start() has already logged the reason.
  if (port < 0) return 1;
  std::string url_host = options.listen_address.find(':') != std::string::npos
                             ? "[" + options.listen_address + "]"
                             : options.listen_address;
  std::fprintf(stderr,
               "tarvo-collector: listening address=%s port=%d url=https://%s:%d ca_file=%s\n",
               server.address().c_str(), port, url_host.c_str(), port,
               server.ca_file().empty() ? "(given certificate)" : server.ca_file().c_str());
  std::fflush(stderr);

  auto started = std::chrono::steady_clock::now();
  // This is computed even when exit_after is 0, but it is only checked when exit_after > 0.
  auto deadline = started + std::chrono::seconds(exit_after);
  collector::OutagePhase phase = collector::OutagePhase::kServing;
  if (outage_cycle > 0) {
    // The initial serving phase is announced once. Later phases are announced only when they
    // change.
    std::fprintf(stderr, "tarvo-collector: outage phase=%s\n", collector::OutagePhaseName(phase));
    std::fflush(stderr);
  }
  auto next_progress = started + std::chrono::seconds(progress);
  const char* reason = nullptr;
  while (!reason) {
    if (progress > 0 && std::chrono::steady_clock::now() >= next_progress) {
      // The next report is scheduled from the previous due time, not from now, so reports keep a
      // fixed period.
      next_progress += std::chrono::seconds(progress);
      std::fprintf(stderr, "tarvo-collector: progress: %s\n", Summary(server.Stats()).c_str());
      std::fflush(stderr);
    }
    if (outage_cycle > 0) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // Elapsed time and the phase length are both in milliseconds, so --outage-cycle 5 passes
      // 5000.
      collector::OutagePhase now = collector::OutagePhaseAt(elapsed.count(), outage_cycle * 1000);
      if (now != phase) {
        bool was_refusing = phase == collector::OutagePhase::kRefusing;
        bool refusing = now == collector::OutagePhase::kRefusing;
        phase = now;
        server.SetUploadStatus(collector::OutageUploadStatus(phase));
        // The listener is toggled only when entering or leaving the refusing phase, while the
        // upload status is set on every phase change. If re-binding fails, the run exits with 1
        // and no summary.
        if (refusing != was_refusing && !server.SetRefuseConnections(refusing)) {
          server.Stop();
          return 1;
        }
        std::fprintf(stderr, "tarvo-collector: outage phase=%s\n", collector::OutagePhaseName(phase));
        std::fflush(stderr);
      }
    }
    // Each 100 ms wait bounds how late the loop notices progress times, phase changes,
    // --max-uploads and --exit-after.
    timespec slice{0, 100 * 1000 * 1000};
    // A timeout or interruption returns -1, which falls through to the other stop checks.
    int sig = sigtimedwait(&stop_signals, nullptr, &slice);
    if (sig == SIGINT || sig == SIGTERM) reason = "signal";
    else if (max_uploads > 0 && server.Stats().uploads_accepted >= static_cast<uint64_t>(max_uploads))
      reason = "max-uploads reached";
    else if (exit_after > 0 && std::chrono::steady_clock::now() >= deadline)
      reason = "exit-after reached";
  }
  // Stop() joins every request thread first, so the Stats() that follows is final.
  server.Stop();
  collector::CollectorStats stats = server.Stats();
  std::fprintf(stderr, "tarvo-collector: stopped (%s): %s\n", reason, Summary(stats).c_str());
  // All three stop reasons exit with 0.
  return 0;
}
