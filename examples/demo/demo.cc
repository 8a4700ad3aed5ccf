// tarvo_demo: a small host application that starts the agent against a
// local collector, sets some context, records custom logs, events and
// metrics, uses the platform classes the agent observes (requests to its
// service, a screen with a table whose row the user selects, a web page that
// makes a request and fails; demo_shop.h), goes to the background and back,
// and runs its main run loop until the collector has all of it.
//
//   tarvo_demo --port PORT --ca CA_FILE [--host NAME] [--out FILE]
//              [--requests-out FILE] [--timeout SECONDS] [--soak SECONDS]
//
// The agent's upload address always names port 443 of the endpoint host;
// the demo maps NAME:443 (default collector.tarvo.test) to 127.0.0.1:PORT
// in the agent's URL layer (the stand-in for the resolver) and trusts the
// collector's CA through the layer's extra-CA setting, so it runs as an
// ordinary user, edits no system file and keeps TLS verification on. The
// shop's own service is the same collector (paths under /app/).
// It uses only the installed public headers (<tarvo/...>): built in the
// source tree it links the same shared library a user installs, and it
// builds on its own against an installed package:
//   cmake -S examples/demo -B demo-build -DCMAKE_PREFIX_PATH=/where/installed
// With --out (the collector's JSON-lines file) it runs until
// everything it did is in that file; with --requests-out too (the requests
// the collector answered for the shop's service) it then checks that each
// request arrived as one "resource" event with the status the service
// answered and the trace id of the "traceparent" the service saw. Without
// --out it runs until the timeout.
// Exit status: 0 when everything arrived and checked out (or the timeout
// passed without --out), 1 when not, 2 for bad arguments.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <tarvo/TarvoRUMSDK.h>
#include <tarvo/application.h>
#include <tarvo/bundle.h>
#include <tarvo/main_run_loop.h>
#include <tarvo/url_loading.h>

#include "demo_received.h"
#include "demo_shop.h"

namespace {

constexpr int kReports = 5;  // custom logs, events and metrics recorded below
// Captured by the agent itself: cold launch, foreground, background, hot
// launch, foreground.
constexpr int kStates = 5;

int Usage() {
  std::fprintf(stderr,
               "usage: tarvo_demo --port PORT --ca CA_FILE [--host NAME] [--out FILE] "
               "[--requests-out FILE] [--timeout SECONDS] [--soak SECONDS]\n");
  return 2;
}

// A kilobyte figure from /proc/self/status ("VmHWM", "VmRSS"); -1 when
// absent. The demo is the host, not the library, so it reads /proc itself.
long long StatusKilobytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Durations of the recording calls: 100 ns buckets up to 10 ms, the
// slowest call exact. Fixed size, so the soak's own memory stays flat.
class CallTimes {
 public:
  static constexpr int64_t kBucketNs = 100;
  CallTimes() : buckets_(100000, 0) {}
  void Add(int64_t ns) {
    ++count_;
    max_ns_ = std::max(max_ns_, ns);
    size_t i = static_cast<size_t>(std::max<int64_t>(ns, 0) / kBucketNs);
    ++buckets_[std::min(i, buckets_.size() - 1)];
  }
  uint64_t count() const { return count_; }
  int64_t max_ns() const { return max_ns_; }
  // Upper bound of the bucket holding the q-quantile (the slowest call when
  // it falls in the last bucket).
  int64_t QuantileNs(double q) const {
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(count_));
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen > rank) return i + 1 == buckets_.size() ? max_ns_ : static_cast<int64_t>(i + 1) * kBucketNs;
    }
    return max_ns_;
  }

 private:
  std::vector<uint64_t> buckets_;
  uint64_t count_ = 0;
  int64_t max_ns_ = 0;
};

// Records at full speed on the main thread for `seconds`, timing each
// recording call; like a busy application it gives the main run loop one
// pass (untimed) every 1024 calls. Every 5 s it prints the calls so far
// ("tarvo_demo: soak: progress N calls"; untimed too).
void Soak(double seconds, CallTimes* times) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next_progress = start + std::chrono::seconds(5);
  const tarvo::plat::Value attributes = tarvo::plat::Value::MakeObject({{"sku", "A-100"}, {"qty", 2}});
  for (uint64_t i = 0;; ++i) {
    auto before = Clock::now();
    if ((i & 1023) == 0) {
      if (before >= end) break;
      if (before >= next_progress) {
        next_progress += std::chrono::seconds(5);
        std::printf("tarvo_demo: soak: progress %llu calls\n", static_cast<unsigned long long>(i));
        std::fflush(stdout);
      }
      tarvo::MainRunLoop::RunFor(0);
      before = Clock::now();
    }
    switch (i % 3) {
      case 0:
        TarvoRUMSDK::setCustomLog(std::string("soak log ") + std::to_string(i), std::string("soak"), std::nullopt,
                                  std::nullopt, std::string("INFO"), attributes);
        break;
      case 1:
        TarvoRUMSDK::setCustomEvent(std::string("soak_event"), std::string("soak"), std::string("checkout"),
                                    std::nullopt, static_cast<double>(i % 100), attributes);
        break;
      default:
        TarvoRUMSDK::setCustomMetric(std::string("soak_metric"), static_cast<double>(i % 1000), std::nullopt);
        break;
    }
    times->Add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "collector.tarvo.test", ca_file, out_file, requests_file;
  int port = 0;
  double timeout = 30;
  double soak = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      port = std::atoi(value.c_str());
    } else if (arg == "--ca") {
      ca_file = value;
    } else if (arg == "--host") {
      host = value;
    } else if (arg == "--out") {
      out_file = value;
    } else if (arg == "--requests-out") {
      requests_file = value;
    } else if (arg == "--timeout") {
      timeout = std::atof(value.c_str());
    } else if (arg == "--soak") {
      soak = std::atof(value.c_str());
      if (soak <= 0) return Usage();
    } else {
      return Usage();
    }
  }
  if (port <= 0 || port > 65535 || ca_file.empty() || timeout <= 0) return Usage();

  // Reach the collector: host mapping and its CA, verification stays on.
  if (!tarvo::MapHost(host, 443, "127.0.0.1", port)) {
    std::fprintf(stderr, "tarvo_demo: cannot map %s\n", host.c_str());
    return 2;
  }
  if (!tarvo::AddTrustedCAFile(ca_file)) {
    std::fprintf(stderr, "tarvo_demo: cannot read a CA certificate from %s\n", ca_file.c_str());
    return 2;
  }

  // What the application says about itself.
  tarvo::BundleInfo bundle;
  bundle.identifier = "com.example.tarvo-demo";
  bundle.executable = "tarvo_demo";
  bundle.short_version = "1.2.0";
  bundle.build = "42";
  bundle.name = "Tarvo Demo";
  tarvo::SetMainBundleInfo(bundle);

  // Context, set before start.
  TarvoRUMSDK::setDebuggable(getenv("DEMO_DEBUG") != nullptr);
  TarvoRUMSDK::setEnvironment(std::string("dev"));
  TarvoRUMSDK::setChannel(std::string("demo"));
  TarvoRUMSDK::setUserName(std::string("demo-user"));
  TarvoRUMSDK::setUserExtraInfo(tarvo::plat::Value::MakeObject({{"vip", "1"}}));
  TarvoRUMSDK::setExtraInfo(tarvo::plat::Value::MakeObject({{"build_flavor", "demo"}}));

  // The shop's application object, main window and services, made as the
  // application starts (demo_shop.h).
  std::optional<demo::Shop> shop;
  if (soak <= 0) shop.emplace(host);

  if (!TarvoRUMSDK::start(host, std::string("demo-workspace"), std::string("demo-service"))) {
    std::fprintf(stderr, "tarvo_demo: the agent did not start\n");
    return 1;
  }
  std::printf("tarvo_demo: agent started, device id %s\n", TarvoRUMSDK::deviceId().c_str());
  // The application is in use from here on.
  tarvo::Application::DidBecomeActive();

  if (soak > 0) {
    long long hwm_start = StatusKilobytes("VmHWM");
    std::printf("tarvo_demo: soak: recording for %.0f s, peak RSS %lld kB\n", soak, hwm_start);
    std::fflush(stdout);
    CallTimes times;
    Soak(soak, &times);
    long long hwm_recorded = StatusKilobytes("VmHWM");
    tarvo::MainRunLoop::RunFor(timeout);
    std::printf(
        "tarvo_demo: soak: %llu recording calls in %.0f s (%.0f per second); slowest %.1f us, "
        "p99.9 %.1f us, p99 %.1f us, median %.1f us\n",
        static_cast<unsigned long long>(times.count()), soak, static_cast<double>(times.count()) / soak,
        static_cast<double>(times.max_ns()) / 1000, static_cast<double>(times.QuantileNs(0.999)) / 1000,
        static_cast<double>(times.QuantileNs(0.99)) / 1000, static_cast<double>(times.QuantileNs(0.5)) / 1000);
    std::printf(
        "tarvo_demo: soak: peak RSS %lld kB after start, %lld kB after recording, %lld kB after %.0f s "
        "more of the run loop (RSS now %lld kB)\n",
        hwm_start, hwm_recorded, StatusKilobytes("VmHWM"), timeout, StatusKilobytes("VmRSS"));
    return 0;
  }

  // The remote configuration (its tracing rule for the shop's service
  // among it) comes from the collector right after start.
  auto traced = [] { return !TarvoRUMSDK::getNetworkTraceConfig()["rules"].empty(); };
  if (!tarvo::MainRunLoop::RunUntil(traced, timeout)) {
    std::fprintf(stderr, "tarvo_demo: no tracing rule in the configuration after %.0f s: %s\n", timeout,
                 TarvoRUMSDK::getNetworkTraceConfig().ToJson().c_str());
    return 1;
  }

  TarvoRUMSDK::setCustomLog(std::string("demo started"), std::string("lifecycle"), std::nullopt, std::nullopt,
                            std::string("INFO"), tarvo::plat::Value::MakeObject({{"step", 1}}));
  TarvoRUMSDK::setCustomEvent(std::string("add_to_cart"), std::string("shop"), std::string("checkout"), std::nullopt,
                              19.99, tarvo::plat::Value::MakeObject({{"sku", "A-100"}, {"qty", 2}}));
  TarvoRUMSDK::setCustomEvent(std::string("pay"), std::string("shop"), std::string("checkout"), std::nullopt, 39.98,
                              tarvo::plat::Value());
  TarvoRUMSDK::setCustomMetric(std::string("frames_dropped"), 3, std::nullopt);
  TarvoRUMSDK::setCustomLog(std::string("cache miss for the catalogue"), std::string("cache"), std::string("storage"),
                            std::nullopt, std::string("WARN"), tarvo::plat::Value());

  // The shop at work: its catalogue screen appears and the user selects a
  // product; it asks its service for the catalogue, updates the cart, reads
  // an old page that is gone and the offers (through the older URL
  // connection); it shows the offers page, whose script asks for today's
  // offers and then fails. Answers come back on the main thread.
  shop->ShowCatalog();
  shop->SelectProduct(1);
  shop->SendRequests();
  shop->LoadOffersPage();
  const int requests = static_cast<int>(demo::ShopRequests().size());
  if (!tarvo::MainRunLoop::RunUntil([&] { return shop->requestsDone() == requests && shop->pageLoaded(); },
                                    timeout)) {
    std::fprintf(stderr, "tarvo_demo: %d of %d requests answered, offers page %s after %.0f s\n",
                 shop->requestsDone(), requests, shop->pageLoaded() ? "loaded" : "not loaded", timeout);
    return 1;
  }
  // The page's script fails on the next pass of the loop.
  tarvo::MainRunLoop::RunFor(0.2);

  // A short trip to the background and back: the agent reports the
  // background and foreground states and a hot launch, and the screen's
  // view event ends.
  tarvo::Application::WillResignActive();
  tarvo::Application::DidEnterBackground();
  tarvo::MainRunLoop::RunFor(0.2);
  tarvo::Application::WillEnterForeground();
  tarvo::Application::DidBecomeActive();

  // The main run loop runs while the agent batches (up to 3 s) and uploads.
  if (out_file.empty()) {
    tarvo::MainRunLoop::RunFor(timeout);
    std::printf("tarvo_demo: ran %.0f s\n", timeout);
    return 0;
  }
  auto missing = [&] { return demo::Missing(demo::ReadReceived(out_file, "demo-service"), kReports, kStates); };
  if (!tarvo::MainRunLoop::RunUntil([&] { return missing().empty(); }, timeout)) {
    for (const std::string& what : missing()) {
      std::fprintf(stderr, "tarvo_demo: after %.0f s the collector still lacks %s\n", timeout, what.c_str());
    }
    return 1;
  }
  std::printf("tarvo_demo: the collector received all %d reports, %d application states, the requests, the "
              "screen, the selection and the page\n",
              kReports, kStates);
  // The page was loaded once: one view event, with its timings.
  if (const int views = demo::ReadReceived(out_file, "demo-service").page_views; views != 1) {
    std::fprintf(stderr, "tarvo_demo: the page's one load gave %d view events, not one\n", views);
    return 1;
  }
  if (requests_file.empty()) return 0;
  std::vector<std::string> problems = demo::CheckRequests(demo::ReadReceived(out_file, "demo-service"), requests_file);
  for (const std::string& problem : problems) std::fprintf(stderr, "tarvo_demo: %s\n", problem.c_str());
  if (!problems.empty()) return 1;
  std::printf("tarvo_demo: each request arrived once, with the status and the trace the service saw\n");
  return 0;
}
