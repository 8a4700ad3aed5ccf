// tarvo_demo: a small host application that starts the agent against a
// local collector, sets some context, records custom logs, events and
// metrics, and runs its main run loop until the collector has them.
//
//   tarvo_demo --port PORT --ca CA_FILE [--host NAME] [--collector-out FILE]
//              [--timeout SECONDS]
//
// The agent's upload address always names port 443 of the endpoint host;
// the demo maps NAME:443 (default collector.tarvo.test) to 127.0.0.1:PORT
// in the platform's URL layer (the stand-in for the resolver) and trusts
// the collector's CA through the layer's extra-CA setting, so it runs as an
// ordinary user, edits no system file and keeps TLS verification on.
// With --collector-out (the collector's JSON-lines file) it runs until all
// its reports are in that file; without it, until the timeout.
// Exit status: 0 when the reports arrived (or the timeout passed without
// --collector-out), 1 when they did not, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Platform/net/host_map.h"
#include "Platform/net/tls_trust.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/system/bundle.h"
#include "tarvo/TarvoRUMSDK.h"

namespace {

constexpr int kReports = 5;  // custom logs, events and metrics recorded below

int Usage() {
  std::fprintf(stderr,
               "usage: tarvo_demo --port PORT --ca CA_FILE [--host NAME] [--collector-out FILE] "
               "[--timeout SECONDS]\n");
  return 2;
}

// Lines of the collector's output that carry one of this demo's reports.
int ReportsReceived(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find("\"custom.parent_type\"") != std::string::npos &&
        line.find("\"demo-service\"") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "collector.tarvo.test", ca_file, out_file;
  int port = 0;
  double timeout = 30;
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
    } else if (arg == "--collector-out") {
      out_file = value;
    } else if (arg == "--timeout") {
      timeout = std::atof(value.c_str());
    } else {
      return Usage();
    }
  }
  if (port <= 0 || port > 65535 || ca_file.empty() || timeout <= 0) return Usage();

  // Reach the collector: host mapping and its CA, verification stays on.
  if (!plat::MapHost(host, 443, "127.0.0.1", port)) {
    std::fprintf(stderr, "tarvo_demo: cannot map %s\n", host.c_str());
    return 2;
  }
  if (!plat::AddTrustedCAFile(ca_file)) {
    std::fprintf(stderr, "tarvo_demo: cannot read a CA certificate from %s\n", ca_file.c_str());
    return 2;
  }

  // What the application says about itself.
  plat::BundleInfo bundle;
  bundle.identifier = "com.example.tarvo-demo";
  bundle.executable = "tarvo_demo";
  bundle.short_version = "1.2.0";
  bundle.build = "42";
  bundle.name = "Tarvo Demo";
  plat::SetMainBundleInfo(bundle);

  // Context, set before start.
  TarvoRUMSDK::setDebuggable(false);
  TarvoRUMSDK::setEnvironment(std::string("dev"));
  TarvoRUMSDK::setChannel(std::string("demo"));
  TarvoRUMSDK::setUserName(std::string("demo-user"));
  TarvoRUMSDK::setUserExtraInfo(plat::Value::MakeObject({{"vip", "1"}}));
  TarvoRUMSDK::setExtraInfo(plat::Value::MakeObject({{"build_flavor", "demo"}}));

  if (!TarvoRUMSDK::start(host, std::string("demo-workspace"), std::string("demo-service"))) {
    std::fprintf(stderr, "tarvo_demo: the agent did not start\n");
    return 1;
  }
  std::printf("tarvo_demo: agent started, device id %s\n", TarvoRUMSDK::deviceId().c_str());

  TarvoRUMSDK::setCustomLog(std::string("demo started"), std::string("lifecycle"), std::nullopt, std::nullopt,
                            std::string("INFO"), plat::Value::MakeObject({{"step", 1}}));
  TarvoRUMSDK::setCustomEvent(std::string("add_to_cart"), std::string("shop"), std::string("checkout"), std::nullopt,
                              19.99, plat::Value::MakeObject({{"sku", "A-100"}, {"qty", 2}}));
  TarvoRUMSDK::setCustomEvent(std::string("pay"), std::string("shop"), std::string("checkout"), std::nullopt, 39.98,
                              plat::Value());
  TarvoRUMSDK::setCustomMetric(std::string("frames_dropped"), 3, std::nullopt);
  TarvoRUMSDK::setCustomLog(std::string("cache miss for the catalogue"), std::string("cache"), std::string("storage"),
                            std::nullopt, std::string("WARN"), plat::Value());

  // The main run loop runs while the agent batches (up to 3 s) and uploads.
  plat::RunLoop& loop = plat::RunLoop::Main();
  if (out_file.empty()) {
    loop.RunFor(timeout);
    std::printf("tarvo_demo: ran %.0f s\n", timeout);
    return 0;
  }
  bool arrived = loop.RunUntil([&] { return ReportsReceived(out_file) >= kReports; }, timeout);
  if (!arrived) {
    std::fprintf(stderr, "tarvo_demo: the collector has %d of %d reports after %.0f s\n", ReportsReceived(out_file),
                 kReports, timeout);
    return 1;
  }
  std::printf("tarvo_demo: the collector received all %d reports\n", kReports);
  return 0;
}
