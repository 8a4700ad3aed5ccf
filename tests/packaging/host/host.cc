// A host built only against the installed package: everything it uses comes
// from the installed public headers and libtarvo_rum.so.
//
//   tarvo_host                                   offline checks only
//   tarvo_host --port PORT --ca CA --host NAME --out FILE
//       also runs the agent against the local collector listening on
//       127.0.0.1:PORT as https://NAME with a certificate of the CA file,
//       whose JSON lines are appended to FILE.
//
// With a collector it starts the agent on its main thread over HTTPS (the
// CA trusted and the host mapped through the installed API), records a
// custom log, event and metric, runs its main run loop until the collector
// has them, then goes to the background for 61 seconds of a fake boot clock
// and comes back: the log recorded after that must carry a new session id.
// Before anything else it keeps the performance monitor's files in a folder
// of its own (TVKZarnPathUtil::setVexilCacheRootPath) and takes the monitor's
// log lines with a logging adapter delegate of its own.
// In both forms it then starts the crash-block plugin with a configuration
// of its own (report everything, a custom strategy, its own lag-monitor
// settings, monitor delegate and report callback), writes a live lag dump,
// which must carry the callback's entry, and waits for the plugin to hand
// that dump over as an issue and to delete it once the upload is confirmed;
// on the way it uses what the plugin hands out (its monitor, its report
// queue, a lag report task of its own). It defines the names the library
// once exported by accident and must still get its cold launch.
// Prints "tarvo host ok" when every check passed; otherwise names the first
// failed check on standard error and exits non-zero.
#include <sys/syscall.h>
#include <tarvo/TarvoRUMSDK.h>
#include <tarvo/application.h>
#include <tarvo/bundle.h>
#include <tarvo/main_run_loop.h>
#include <tarvo/url_loading.h>
#include <tarvo/zarn/TVKZarnAdapter.h>
#include <tarvo/zarn/TVKZarnBlockMonitorConfiguration.h>
#include <tarvo/zarn/TVKZarnCrashBlockMonitor.h>
#include <tarvo/zarn/TVKZarnCrashBlockMonitorConfig.h>
#include <tarvo/zarn/TVKZarnCrashBlockMonitorDelegate.h>
#include <tarvo/zarn/TVKZarnCrashBlockMonitorPlugin.h>
#include <tarvo/zarn/TVKZarnDumpReportTaskData.h>
#include <tarvo/zarn/TVKZarnPathUtil.h>
#include <tarvo/zarn/TVKZarnPlugin.h>
#include <tarvo/zarn/VexilBuilder.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../host_failure.h"

// Names the library once exported by accident, defined by the host for its
// own purposes. The library keeps its own: its launch capture still records
// one cold launch of a plausible duration (it would record none, or one of
// decades, if it read these).
extern "C" {
bool is_app_relaunched = true;
bool is_prewarm_active = true;
double tvk_load_time = 1.0;
double tvk_process_start_time(double) { return 1.0; }
}

// The fake boot clock. The agent measures time away from the foreground on
// the boot clock (CLOCK_BOOTTIME); this definition of clock_gettime takes
// the place of the C library's for the whole process (the executable comes
// first in symbol lookup), answers the kernel's time and adds an offset to
// the boot clock only. Real time and the monotonic clock, which pace the run
// loop and the transfers, are left alone.
namespace {
std::atomic<long long> g_boot_offset_ns{0};
}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  if (syscall(SYS_clock_gettime, id, ts) != 0) return -1;
  if (id == CLOCK_BOOTTIME) {
    long long ns = static_cast<long long>(ts->tv_sec) * 1000000000LL + ts->tv_nsec +
                   g_boot_offset_ns.load(std::memory_order_relaxed);
    ts->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts->tv_nsec = static_cast<long>(ns % 1000000000LL);
  }
  return 0;
}

namespace {

using LogLines = AgentLogLines;

int Fail(const std::shared_ptr<LogLines>& log, const std::string& what) { return FailWith("tarvo host", log, what); }

// The contents of the collector's logs that carry one of this host's
// reports, by "custom.name".
std::map<std::string, tarvo::plat::Value> Received(const std::string& path) {
  std::map<std::string, tarvo::plat::Value> found;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::optional<tarvo::plat::Value> log = tarvo::plat::Value::ParseJson(line);
    if (!log) continue;
    if ((*log)["query"]["service_id"].AsString() != "host-service") continue;
    const tarvo::plat::Value& contents = (*log)["contents"];
    std::string name = contents["custom.name"].AsString();
    if (!name.empty()) found[name] = contents;
  }
  return found;
}

// The launch durations (ms) of the cold launches the collector received
// from this host.
std::vector<long long> ColdLaunchDurations(const std::string& path) {
  std::vector<long long> durations;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::optional<tarvo::plat::Value> log = tarvo::plat::Value::ParseJson(line);
    if (!log || (*log)["query"]["service_id"].AsString() != "host-service") continue;
    const tarvo::plat::Value& contents = (*log)["contents"];
    if (contents["application.state"].AsString() != "cold_launch") continue;
    durations.push_back(std::atoll(contents["application.duration"].AsString().c_str()));
  }
  return durations;
}

// What needs no collector: a refused start changes nothing, reports before
// start only log, the value type works, and the run loop answers calls.
int OfflineChecks() {
  TarvoRUMSDK::setDebuggable(false);
  if (TarvoRUMSDK::isSDKActive()) return Fail(nullptr, "active before start");
  // Refused before anything is set up: no endpoint.
  if (TarvoRUMSDK::start(std::nullopt, std::string("workspace"), std::string("service"))) {
    return Fail(nullptr, "a start without endpoint was accepted");
  }
  if (TarvoRUMSDK::isStarted()) return Fail(nullptr, "started after a refused start");
  // Guarded operations only log while the agent is not running.
  TarvoRUMSDK::setCustomLog(std::string("hello"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            tarvo::plat::Value::MakeObject({{"k", "v"}}));
  tarvo::plat::Value parsed = tarvo::plat::Value::ParseJson("{\"a\":[1,2]}").value_or(tarvo::plat::Value());
  if (parsed["a"].size() != 2) return Fail(nullptr, "the value type did not parse JSON");

  if (!tarvo::MainRunLoop::IsMainThread()) return Fail(nullptr, "main() does not run on the main thread");
  if (tarvo::AddTrustedCAFile("/nonexistent/ca.pem")) return Fail(nullptr, "a missing CA file was accepted");
  if (tarvo::MapHost("", 443, "127.0.0.1", 1)) return Fail(nullptr, "an empty host was mapped");

  // A task queued from another thread runs on the main thread, in a run.
  std::atomic<int> ran_on_main{0};
  std::thread other([&] {
    if (tarvo::MainRunLoop::IsMainThread()) ran_on_main = -1;
    if (tarvo::MainRunLoop::RunFor(0)) ran_on_main = -2;  // refused off the main thread
    tarvo::MainRunLoop::PerformOnMain([&] { ran_on_main = tarvo::MainRunLoop::IsMainThread() ? 1 : -3; });
  });
  other.join();
  if (ran_on_main != 0) return Fail(nullptr, "the run loop ran or accepted a run off the main thread");
  if (!tarvo::MainRunLoop::RunUntil([&] { return ran_on_main.load() != 0; }, 5)) {
    return Fail(nullptr, "a task performed on main did not run");
  }
  if (ran_on_main != 1) return Fail(nullptr, "a task performed on main ran on another thread");

  // A plugin and a listener of the host's own, on the installed plugin
  // interface (its vtables and type information come from the library).
  struct HostListener : TVKZarnPluginListenerDelegate {
    int starts = 0;
    std::string issue_id;
    void onStart(TVKZarnPlugin&) override { ++starts; }
    void onReportIssue(const std::shared_ptr<TVKZarnIssue>& issue) override { issue_id = issue->issueID; }
  };
  struct HostPlugin : TVKZarnPlugin {
    std::optional<std::string> getTag() const override { return std::string("HostPlugin"); }
  };
  auto listener = std::make_shared<HostListener>();
  auto plugin = std::make_shared<HostPlugin>();
  VexilBuilder builder;
  builder.addPlugin(plugin);
  builder.addPlugin(plugin);
  plugin->setupPluginListener(listener);
  if (!plugin->start() || listener->starts != 1) return Fail(nullptr, "a host plugin did not start its listener");
  auto issue = std::make_shared<TVKZarnIssue>();
  issue->issueTag = "HostPlugin";
  issue->issueID = "host-1";
  plugin->reportIssue(issue);
  if (builder.getPlugins().size() != 1 || listener->issue_id != "host-1") {
    return Fail(nullptr, "the plugin interface did not hold the plugin once or pass its issue on");
  }
  return 0;
}

// The performance monitor's log lines, as the host's adapter delegate gets
// them ("<level> <module> <message>").
struct MonitorLines : TVKZarnAdapterDelegate {
  std::mutex mu;
  std::vector<std::string> lines;
  bool vexilShouldLog(uint32_t) override { return true; }
  void vexilLog(uint32_t level, const char* module, const char*, int, const char*, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(std::to_string(level) + " " + module + " " + message);
  }
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
};

// Sets the monitor's cache root to a new folder and the adapter's delegate
// before the monitor is used; answers the folder ("" when none could be made).
std::string TakeTheMonitorsFilesAndLines(const std::shared_ptr<MonitorLines>& lines) {
  TVKZarnAdapter::sharedInstance().setDelegate(lines);
  char folder[] = "/tmp/tarvo-host-vexil-XXXXXX";
  if (mkdtemp(folder) == nullptr) return "";
  TVKZarnPathUtil::setVexilCacheRootPath(folder);
  return folder;
}

// The crash-block plugin's report callback: adds one entry to every report
// and counts its calls (async-signal-safe: a lock-free counter only).
std::atomic<int> g_report_callback_calls{0};
void HostReportCallback(const tarvo::plat::crash::ReportWriter* writer) {
  g_report_callback_calls.fetch_add(1, std::memory_order_relaxed);
  writer->addStringElement(writer, "pkg_host_entry", "set-by-host");
}

// Starts the crash-block plugin with the host's own configuration and
// follows one live lag dump from the disk to an issue and back to deletion.
int CrashBlockChecks(const std::shared_ptr<LogLines>& log, const std::string& vexil_root,
                     const std::shared_ptr<MonitorLines>& monitor_lines) {
  struct HostMonitorDelegate : TVKZarnCrashBlockMonitorDelegate {
    std::optional<tarvo::plat::Value> onCrashBlockMonitorGetCustomUserInfoForDumpType(uint32_t) override {
      return tarvo::plat::Value::MakeObject({{"host", "delegate"}});
    }
  };
  struct CrashBlockListener : TVKZarnPluginListenerDelegate {
    std::vector<std::shared_ptr<TVKZarnIssue>> issues;  // main thread only
    void onReportIssue(const std::shared_ptr<TVKZarnIssue>& issue) override { issues.push_back(issue); }
  };

  auto config = TVKZarnCrashBlockMonitorConfig::defaultConfiguration();
  if (config->reportStrategy != TVKZarnCrashBlockMonitorConfig::kReportStrategyReportAll || !config->enableCrash ||
      !config->enableBlockMonitor || !config->blockMonitorConfiguration ||
      config->blockMonitorConfiguration->runloopTimeOut != 2000000) {
    return Fail(log, "the crash-block default configuration is not the documented one");
  }
  auto monitor_delegate = std::make_shared<HostMonitorDelegate>();
  auto settings = TVKZarnBlockMonitorConfiguration::defaultConfig();
  settings->runloopTimeOut = 1500000;
  settings->dumpDailyLimit = 20;
  config->appVersion = "3.4.5 (77)";
  config->appShortVersion = "3.4.5";
  config->reportStrategy = TVKZarnCrashBlockMonitorConfig::kReportStrategyReportAll;
  config->customStrategy = std::vector<tarvo::plat::Value>{tarvo::plat::Value::MakeObject({{"name", "pkg_strategy"}, {"limit", 2}})};
  config->blockMonitorConfiguration = settings;
  config->blockMonitorDelegate = monitor_delegate;
  config->onAppendAdditionalInfoCallBack = &HostReportCallback;

  auto plugin = std::make_shared<TVKZarnCrashBlockMonitorPlugin>();
  auto listener = std::make_shared<CrashBlockListener>();
  plugin->setPluginConfig(config);
  plugin->setupPluginListener(listener);
  if (plugin->crashBlockConfig() != config) return Fail(log, "the plugin did not take the host's configuration");
  if (!plugin->start()) return Fail(log, "the crash-block plugin did not start");
  if (plugin->start()) return Fail(log, "the crash-block plugin started twice");
  if (plugin->crashBlockConfig() != config) return Fail(log, "start() replaced the host's configuration");

  // What the plugin hands out is complete for a host: the monitor it runs
  // (with the host's delegate), its report queue and a lag report task.
  std::shared_ptr<TVKZarnCrashBlockMonitor> monitor = plugin->cbMonitor();
  if (!monitor || monitor->delegate() != monitor_delegate || monitor->appVersion != "3.4.5 (77)") {
    return Fail(log, "the plugin's monitor does not carry the host's delegate and version");
  }
  bool on_report_queue = false;
  plugin->pluginReportQueue()->Sync([&] { on_report_queue = plugin->pluginReportQueue()->IsCurrent(); });
  if (!on_report_queue || plugin->pluginReportQueue()->label() != "vexil.crashblock") {
    return Fail(log, "a block did not run on the plugin's report queue");
  }
  TVKZarnDumpReportTaskData task;
  task.m_dumpType = 2001;
  task.m_uploadFilesArray = {"pkg-a", "pkg-b", "pkg-c", "pkg-d"};
  std::vector<std::shared_ptr<TVKZarnIssue>> task_issues = plugin->getVexilIssueFromReportTaskData(task, 2, false);
  for (const std::string& id : task.m_uploadFilesArray) plugin->removeLagFromUploadingArray(id);
  // No dump file stands behind these IDs: an issue of dumps nobody can read
  // would carry nothing, so the task gives none (the stored dump below
  // becomes one).
  if (task.description() != "Task info: dumpType[2001] fileCount[4]" || !task_issues.empty()) {
    return Fail(log, "a host's lag report task of IDs without dumps became issues");
  }

  // A live dump goes through the host's report callback. Its type, 2002 (a
  // block in the background), is one the agent's own upload leaves alone.
  const int calls_before = g_report_callback_calls.load();
  std::optional<std::string> dump = plugin->generateLiveReportWithDumpType(2002, "pkg host dump", true);
  if (!dump) return Fail(log, "the crash-block plugin wrote no live dump");
  if (dump->rfind(vexil_root + "/CrashBlock/2002/", 0) != 0) {
    return Fail(log, "the live dump is not below the cache root the host set: " + *dump);
  }
  if (!monitor_lines->Has("2 Tarvo INFO: set vexil cache root path: " + vexil_root)) {
    return Fail(log, "the host's adapter delegate did not get the monitor's line on the cache root");
  }
  std::ifstream in(*dump);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<tarvo::plat::Value> report = tarvo::plat::Value::ParseJson(text);
  if (!report || (*report)["user"]["pkg_host_entry"].AsString() != "set-by-host" ||
      g_report_callback_calls.load() == calls_before) {
    return Fail(log, "the live dump does not carry the host's report callback entry");
  }

  // Report everything: 3 s after the foreground the stored dump is handed
  // over (on the main thread) as a lag issue; a confirmed upload deletes it.
  plugin->notifyAppEnterForeground();
  std::shared_ptr<TVKZarnIssue> ours;
  auto find = [&] {
    for (const auto& issue : listener->issues) {
      if (issue->issueTag != TVKZarnCrashBlockMonitorPlugin::kTag || issue->reportType != TVKZarnIssue::kReportTypeLag) {
        continue;
      }
      const std::string data(issue->issueData.begin(), issue->issueData.end());
      if (data.find("pkg host dump") != std::string::npos) ours = issue;
    }
    return ours != nullptr;
  };
  if (!tarvo::MainRunLoop::RunUntil(find, 15)) return Fail(log, "the crash-block plugin reported no issue of the dump");
  if (std::string(ours->issueData.begin(), ours->issueData.end()).find("set-by-host") == std::string::npos) {
    return Fail(log, "the dump's issue lost the host's report callback entry");
  }
  plugin->reportIssueCompleteWithIssue(ours, true);
  if (!tarvo::MainRunLoop::RunUntil([&] { return !std::ifstream(*dump).good(); }, 10)) {
    return Fail(log, "a confirmed lag issue did not delete its dump");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port_text, ca_file, host, out_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--port") port_text = argv[i + 1];
    if (arg == "--ca") ca_file = argv[i + 1];
    if (arg == "--host") host = argv[i + 1];
    if (arg == "--out") out_file = argv[i + 1];
  }
  auto monitor_lines = std::make_shared<MonitorLines>();
  const std::string vexil_root = TakeTheMonitorsFilesAndLines(monitor_lines);
  if (vexil_root.empty()) return Fail(nullptr, "no folder for the monitor's files");
  struct RemoveAtExit {
    std::string folder;
    ~RemoveAtExit() {
      std::error_code ignored;  // a temporary folder: best effort
      std::filesystem::remove_all(folder, ignored);
    }
  } remove_root{vexil_root};
  if (int rc = OfflineChecks()) return rc;
  if (out_file.empty()) {
    if (int rc = CrashBlockChecks(nullptr, vexil_root, monitor_lines)) return rc;
    std::puts("tarvo host ok");
    return 0;
  }

  std::shared_ptr<LogLines> log = KeepAgentLogLines();

  // Reach the development collector with TLS verification on.
  if (!tarvo::AddTrustedCAFile(ca_file)) return Fail(log, "the collector's CA file was refused");
  if (!tarvo::MapHost(host, 443, "127.0.0.1", std::atoi(port_text.c_str()))) return Fail(log, "mapping refused");

  tarvo::BundleInfo bundle;
  bundle.identifier = "com.example.tarvo-host";
  bundle.executable = "tarvo_host";
  bundle.short_version = "3.4.5";
  bundle.build = "77";
  bundle.name = "Tarvo Host";
  tarvo::SetMainBundleInfo(bundle);

  if (!TarvoRUMSDK::start(host, std::string("host-workspace"), std::string("host-service"))) {
    return Fail(log, "the agent did not start");
  }
  tarvo::Application::DidBecomeActive();
  if (tarvo::Application::State() != tarvo::ApplicationState::kActive) return Fail(log, "not active");

  TarvoRUMSDK::setCustomLog(std::string("checkout opened"), std::string("pkg_log_before"), std::nullopt,
                            std::nullopt, std::string("INFO"), tarvo::plat::Value::MakeObject({{"step", 1}}));
  TarvoRUMSDK::setCustomEvent(std::string("pkg_event"), std::string("shop"), std::string("checkout"), std::nullopt,
                              9.5, tarvo::plat::Value::MakeObject({{"sku", "A-1"}}));
  TarvoRUMSDK::setCustomMetric(std::string("pkg_metric"), 7, std::nullopt);
  auto has = [&](std::initializer_list<const char*> names) {
    std::map<std::string, tarvo::plat::Value> got = Received(out_file);
    for (const char* n : names) {
      if (!got.count(n)) return false;
    }
    return true;
  };
  if (!tarvo::MainRunLoop::RunUntil([&] { return has({"pkg_log_before", "pkg_event", "pkg_metric"}); }, 30)) {
    return Fail(log, "the collector did not receive the log, event and metric");
  }
  if (!tarvo::MainRunLoop::RunUntil([&] { return !ColdLaunchDurations(out_file).empty(); }, 30)) {
    return Fail(log, "the collector received no cold launch");
  }
  const std::vector<long long> launches = ColdLaunchDurations(out_file);
  if (launches.size() != 1 || launches[0] < 0 || launches[0] > 600000) {
    return Fail(log, "the cold launch is not one of a plausible duration");
  }

  // A trip to the background that lasts 61 seconds of the boot clock.
  tarvo::Application::WillResignActive();
  tarvo::Application::DidEnterBackground();
  if (tarvo::Application::State() != tarvo::ApplicationState::kBackground) return Fail(log, "not in background");
  g_boot_offset_ns.fetch_add(61LL * 1000000000LL);
  tarvo::Application::WillEnterForeground();
  tarvo::Application::DidBecomeActive();
  TarvoRUMSDK::setCustomLog(std::string("checkout resumed"), std::string("pkg_log_after"), std::nullopt,
                            std::nullopt, std::string("INFO"), tarvo::plat::Value());
  if (!tarvo::MainRunLoop::RunUntil([&] { return has({"pkg_log_after"}); }, 30)) {
    return Fail(log, "the collector did not receive the log recorded after the background");
  }

  std::map<std::string, tarvo::plat::Value> got = Received(out_file);
  const std::string first = got["pkg_log_before"]["session.id"].AsString();
  if (first.empty()) return Fail(log, "the first log has no session id");
  if (got["pkg_event"]["session.id"].AsString() != first || got["pkg_metric"]["session.id"].AsString() != first) {
    return Fail(log, "the log, event and metric of one session differ in session id");
  }
  const std::string second = got["pkg_log_after"]["session.id"].AsString();
  if (second.empty() || second == first) {
    return Fail(log, "61 s in the background did not start a new session");
  }
  if (got["pkg_log_before"]["app.package"].AsString() != "com.example.tarvo-host" ||
      got["pkg_log_before"]["app.version"].AsString() != "3.4.5 (77)") {
    return Fail(log, "the bundle's identifier and versions did not reach the events");
  }
  if (got["pkg_log_before"]["custom.log_content"].AsString() != "checkout opened") {
    return Fail(log, "the log's content did not arrive");
  }
  if (int rc = CrashBlockChecks(log, vexil_root, monitor_lines)) return rc;
  std::printf("tarvo host: sessions %s then %s\n", first.c_str(), second.c_str());
  std::puts("tarvo host ok");
  return 0;
}
