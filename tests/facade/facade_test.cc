// The facade's start and stop state machine. The agent starts at most once
// per process, so every scenario runs in a child process of its own (this
// test binary started again as the child entry RunFacadeScenario, with a
// scenario name in the environment); the child writes a
// transcript of the answers and the facade's "[RUM] <...>" log lines, and the
// parent checks it.
#include "tarvo/TarvoRUMSDK.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/crash/crash_reporter.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/keychain/keychain.h"
#include "Platform/net/host_map.h"
#include "Platform/net/tls_trust.h"
#include "Platform/runloop/main_thread.h"
#include "capture/custom/TVKCaptureCustomServices.h"
#include "tools/collector/collector.h"
#include "facade/TarvoRUMSDKInternal.h"
#include "Platform/system/folders.h"
#include "Platform/system/resources.h"
#include "core/config/TVKConfigManager.h"
#include "core/event/TVKActivityData.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKLogger.h"
#include "core/utils/TVKDispatchQueue.h"
#include "core/utils/TVKLock.h"
#include "monitor/crash/TVKCapturePerformanceService.h"
#include "monitor/crash/TVKPerformanceReportInbox.h"
#include "tests/support/child_entry.h"

namespace fs = std::filesystem;

namespace {

// Names the scenario in the child's environment; RunScenario sets it and the child entry looks it
// up in Scenarios().
constexpr const char* kScenarioEnv = "TARVO_FACADE_SCENARIO";
// Path of the transcript the child writes. Its parent folder also becomes the child's data, cache
// and keychain root.
constexpr const char* kOutEnv = "TARVO_FACADE_OUT";
constexpr const char* kEndpoint = "127.0.0.1";  // configuration pulls are refused at once

// The transcript is shared by the scenario, the log sink and the config listener, which can run on
// another thread, so every access holds g_mu.
std::mutex g_mu;
std::vector<std::string> g_transcript;

void Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_transcript.push_back(line);
}

// Builds the exact strings the cases expect; for example, Answer("start", false) gives "start=NO".
std::string Answer(const char* what, bool value) { return std::string(what) + "=" + (value ? "YES" : "NO"); }

// Disables the whole application while the custom collector stays listed. It is used both as a
// bundled resource and as a pulled entry.
const char* kDisabledConfig = R"({"enable": false, "session": {"sampling": 100},
  "collectors": [{"name": "custom", "enable": true, "sampling": 100}]})";

using Scenario = std::function<void()>;

// A listener registered after the facade: it sees the state the capture
// manager and the facade left, on the thread that delivered the change.
class AfterFacadeListener : public TVKConfigProtocol {
 public:
  // The three answers are noted before done is set, so once Done() answers true they already stand
  // in the transcript, ahead of the scenario's later notes.
  void onConfigChanged(const std::shared_ptr<const TVKRemoteConfig>&) override {
    Note(std::string("listener main-thread=") + (plat::IsMainThread() ? "YES" : "NO"));
    Note(Answer("listener active", TarvoRUMSDK::isSDKActive()));
    auto log = TVKCaptureCustomLogService::shared();
    Note(Answer("listener customlog installed", log && log->isInstalled()));
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  // This is polled from the scenario's thread while onConfigChanged runs on the delivering thread,
  // hence the lock.
  bool Done() {
    std::lock_guard<std::mutex> lock(mu);
    return done;
  }

 private:
  std::mutex mu;
  bool done = false;
};

// A pulled configuration that disables the application: the capture manager
// uninstalls every service, then the facade stops, on the pull thread.
void RemoteDisable() {
  // The collector lives on this scenario's stack and is stopped before the scenario returns.
  collector::Collector collector;
  collector::CollectorOptions options;
  options.hosts = {"config.tarvo.test"};
  // No entries at first: the pull of the start changes nothing, however
  // soon it is answered. The disabling entry is served from the pull the
  // scenario asks for once its listener is registered.
  options.log_sink = [](std::string_view) {};
  // The case expects "collector=up" first; a port of 0 or less notes "down" and fails the match.
  const int port = collector.Start(options);
  Note(std::string("collector=") + (port > 0 ? "up" : "down"));
  // This trust and this host mapping let the agent's HTTPS pull reach the collector with
  // verification on. Their results are not checked, so a failure shows only as missing transcript
  // lines.
  plat::AddTrustedCAFile(collector.ca_file());
  plat::MapHost("config.tarvo.test", 443, "127.0.0.1", port);

  // The listener is made before start but registered after it, so it follows the facade among the
  // listeners.
  auto listener = std::make_shared<AfterFacadeListener>();
  Note(Answer("start", TarvoRUMSDK::start("config.tarvo.test", "w1", "s1")));
  auto log = TVKCaptureCustomLogService::shared();
  Note(Answer("customlog installed", log && log->isInstalled()));
  TVKConfigManager::shared().registerConfigChanged(listener);
  // The entry's fields are type, version and content, and only pulls after this call are answered
  // with it.
  collector.SetConfigEntries({{"rum_app_config", 7, std::string(kDisabledConfig)}});
  // Asks for a pull at once, instead of waiting for a scheduled one.
  TVKConfigManager::shared().updateConfig();
  // Waits at most 200 × 50 ms = 10 s. If the listener never fires, its lines are missing and the
  // subsequence check fails.
  for (int i = 0; i < 200 && !listener->Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Note(Answer("active", TarvoRUMSDK::isSDKActive()));
  // After the remote stop, a new start is expected to be refused with kAlready.
  Note(Answer("start", TarvoRUMSDK::start("config.tarvo.test", "w1", "s1")));
  collector.Stop();
}

const std::map<std::string, Scenario>& Scenarios() {
  // The map is built on the first call and, held in NoDestructor, is never destroyed at exit.
  static const plat::NoDestructor<std::map<std::string, Scenario>> scenarios(std::map<std::string, Scenario>{
      {"second start",
       [] {
         // The second start in the same process is refused even though the first one succeeded.
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "w1", "s1")));
         Note(Answer("active", TarvoRUMSDK::isSDKActive()));
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "w1", "s1")));
       }},
      {"off the main thread",
       [] {
         bool answer = true;
         // start runs on a new thread and is joined before answer is read. The case expects the
         // main-thread error and no init success.
         std::thread([&] { answer = TarvoRUMSDK::start(kEndpoint, "w1", "s1"); }).join();
         Note(Answer("start", answer));
         Note(Answer("active", TarvoRUMSDK::isSDKActive()));
       }},
      {"preview environment",
       [] {
         // This is set only inside this child. RunScenario unsets it in the parent, so no other
         // scenario inherits it.
         setenv("XCODE_RUNNING_FOR_PREVIEWS", "1", 1);
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "w1", "s1")));
       }},
      {"empty arguments in order",
       [] {
         Note(Answer("start", TarvoRUMSDK::start(std::nullopt, std::nullopt, std::nullopt)));
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "", std::nullopt)));
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "w1", "")));
         Note(Answer("start", TarvoRUMSDK::start("https://", "w1", "s1")));
         Note(Answer("active", TarvoRUMSDK::isSDKActive()));
       }},
      {"nil configuration",
       [] {
         // A nullopt override makes the bundled Config json absent, so start finds no
         // configuration and refuses.
         plat::SetBundleResourceOverrideForTesting("Config", "json", std::nullopt);
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "w1", "s1")));
         Note(Answer("active", TarvoRUMSDK::isSDKActive()));
       }},
      {"disabled configuration then a second start",
       [] {
         // The bundled configuration turns the app off. start answers NO without locking the agent
         // out, so the later start is expected to succeed without kAlready.
         plat::SetBundleResourceOverrideForTesting("Config", "json", std::string(kDisabledConfig));
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "w1", "s1")));
         Note(Answer("active", TarvoRUMSDK::isSDKActive()));
         // Clears the override, so the second start no longer reads the disabling bundle.
         plat::ClearBundleResourceOverridesForTesting();
         // The pull may have refreshed nothing (it is refused); the second
         // start runs the whole sequence again.
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "w1", "s1")));
       }},
      {"stop before start",
       [] {
         // Expected sequence: stop=NO before start, stop=YES after it, then stop=NO again for the
         // repeated stop.
         Note(Answer("stop", TarvoRUMSDK::stop()));
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "w1", "s1")));
         Note(Answer("stop", TarvoRUMSDK::stop()));
         Note(Answer("stop", TarvoRUMSDK::stop()));
       }},
      {"setters after start",
       [] {
         // "before" is accepted because start has not run. The empty value that follows is refused
         // with a log and leaves "before" in place, which is why env later reads "before".
         TarvoRUMSDK::setEnvironment("before");
         TarvoRUMSDK::setEnvironment("");
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "w1", "s1")));
         // Each setter after start is expected to log that it belongs before start and to change
         // nothing: env stays "before" and channel stays unset.
         TarvoRUMSDK::setEnvironment("after");
         TarvoRUMSDK::setChannel("after");
         TarvoRUMSDK::setDeviceId("after");
         TarvoRUMSDK::setUserName("");
         Note("env=" + TVKOptions::shared()->env().value_or("<nil>"));
         Note("channel=" + TVKOptions::shared()->channel().value_or("<nil>"));
         // Checks only that the refused value did not become the device id.
         Note(std::string("device-unchanged=") + (TarvoRUMSDK::deviceId() != "after" ? "YES" : "NO"));
       }},
      {"guarded operations before start",
       [] {
         // Each guarded call is expected to log "SDK is not started or has been stopped", and no
         // "[ResourceHandler]" line may appear, so the relay never reaches the handler.
         TarvoRUMSDK::setCustomEvent("e", std::nullopt, std::nullopt, std::nullopt, 1, plat::Value());
         TarvoRUMSDK::setCustomLog("c", std::nullopt, std::nullopt, std::nullopt, std::nullopt, plat::Value());
         TarvoRUMSDK::setCustomMetric("m", 1, std::nullopt);
         TarvoRUMSDK::flutterReportResource("https://h/x", "GET", 1, 2, std::nullopt, 3, 200, std::nullopt,
                                            plat::Value(), plat::Value());
         TarvoRUMSDK::reportCustomException("n", "c", "d");
         TarvoRUMSDK::flutterReportException("n", "c", "d");
         TarvoRUMSDK::flutterReportCustomException("n", "c", "d");
       }},
      {"resource relay after start",
       [] {
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "w1", "s1")));
         // After start, the relay is expected to reach the resource handler's start and end lines,
         // with no "pipeline is nil".
         TarvoRUMSDK::flutterReportResource("https://h/x", "GET", 1, 2, std::nullopt, 3, 200, std::nullopt,
                                            plat::Value::MakeObject({{"traceparent", "00-a-b-01"}}), plat::Value());
       }},
      {"custom exceptions are written at once",
       [] {
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "w1", "s1")));
         // Holding the drain lock keeps a drain of the crash service from
         // taking the reports before they are listed here.
         TVKCapturePerformanceService::handleReportLock().withLock([] {
           // The agent's own reports: in its inbox (no crash-block plugin
           // reads the crash reporter's store here).
           auto& reporter = plat::crash::CrashReporter::Shared();
           // An unset folder gives the empty string.
           const std::string inbox = TVKPerformanceReportInbox::reportsFolder().value_or("");
           // Counts the reports already present, so only those added below are read.
           const size_t before = reporter.ReportIdsInFolder(inbox).size();
           TarvoRUMSDK::reportCustomException("E1", "c1", "d1");
           TarvoRUMSDK::flutterReportException("E2", "c2", "d2");
           TarvoRUMSDK::flutterReportCustomException("E3", "c3", "d3");
           // The case expects written=3 with E1 to E3 in order, so this call with empty detail
           // adds no report.
           TarvoRUMSDK::reportCustomException("E4", "c4", "");
           const auto ids = reporter.ReportIdsInFolder(inbox);
           Note("written=" + std::to_string(ids.size() - before));
           // Reads the ids from index `before` on, which are taken to be those written by the
           // calls above.
           for (size_t i = before; i < ids.size(); ++i) {
             const auto report = reporter.ReadReportInFolder(inbox, ids[i]);
             const plat::Value& user_reported = (*report)["crash"]["error"]["user_reported"];
             Note("report " + user_reported["name"].AsString() + ":" + user_reported["language"].AsString("<none>"));
           }
         });
         // Let the drain that was waiting for the lock finish before exit.
         TVKOptions::shared()->dispatchQueue()->dispatchSync([] {});
       }},
      {"getNetworkTraceConfig before start",
       [] {
         // Before start, the case expects an error line and an empty object, "trace={}".
         plat::Value v = TarvoRUMSDK::getNetworkTraceConfig();
         Note("trace=" + v.ToJson());
       }},
      {"endpoint without scheme that begins with http",
       [] {
         Note(Answer("start", TarvoRUMSDK::start("httpcollector.example.com", "w1", "s1")));
         Note("endpoint=" + TVKOptions::shared()->endpoint().value_or("<nil>"));
         // Keeps the first 70 characters. The expected 61-character prefix ends at "deviceId=", so
         // the match does not depend on the rest of the id.
         Note("upload=" + TVKOptions::shared()->getUploadAddress().value_or("<nil>").substr(0, 70));
       }},
      {"remote disable", RemoteDisable},
      {"custom reports reach the registered services",
       [] {
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "w1", "s1")));
         // Newer instances, never installed: shared() now answers them.
         auto options = TVKOptions::shared();
         // Made with options and a null second argument, these become what shared() answers but
         // are never installed.
         auto log = std::dynamic_pointer_cast<TVKCaptureCustomLogService>(
             TVKCaptureCustomLogService::captureService(options, nullptr));
         auto event = std::dynamic_pointer_cast<TVKCaptureCustomEventService>(
             TVKCaptureCustomEventService::captureService(options, nullptr));
         auto metric = std::dynamic_pointer_cast<TVKCaptureCustomMetricService>(
             TVKCaptureCustomMetricService::captureService(options, nullptr));
         // Answers YES only if all three shared() results are the new instances.
         Note(Answer("newer are shared", TVKCaptureCustomLogService::shared() == log &&
                                             TVKCaptureCustomEventService::shared() == event &&
                                             TVKCaptureCustomMetricService::shared() == metric));
         // Direct calls on the uninstalled instances: each is expected to log "is disabled".
         log->setCustomLog("c", std::nullopt, std::nullopt, std::nullopt, std::nullopt, plat::Value());
         event->setCustomEvent("e", std::nullopt, std::nullopt, std::nullopt, 1, plat::Value());
         metric->setCustomMetric("m", 1, std::nullopt);
         Note("relaying");
         // Through the facade: "is disabled" must not appear from "relaying" on, so these calls go
         // to the installed instances.
         TarvoRUMSDK::setCustomLog("c", std::nullopt, std::nullopt, std::nullopt, std::nullopt, plat::Value());
         TarvoRUMSDK::setCustomEvent("e", std::nullopt, std::nullopt, std::nullopt, 1, plat::Value());
         TarvoRUMSDK::setCustomMetric("m", 1, std::nullopt);
         Note("relayed");
       }},
      {"cross-platform relays",
       [] {
         // Before start, both relays are expected to be refused with an error. The absent checks
         // begin at "start=YES", so the earlier "<flutterReportView>" error is allowed.
         TarvoRUMSDK::flutterReportView("p0", 1, true, "Before", std::nullopt);
         TarvoRUMSDK::flutterReportAction("tap", "before", std::nullopt);
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "w1", "s1")));
         // The screen id and name come from this report, and the case expects "p1/Home".
         TarvoRUMSDK::flutterReportView("p1", 12, true, "Home", "push");
         Note("screen=" + TVKActivityData::shared().screenId().value_or("<nil>") + "/" +
              TVKActivityData::shared().screenName().value_or("<nil>"));
         TarvoRUMSDK::flutterReportView("p1", 0, false, "Home", "pop");
         TarvoRUMSDK::flutterReportAction("tap", "buy", std::nullopt);
         Note("action relayed");
         // The name is missing, so the capture handler is expected to warn "type or name is nil".
         TarvoRUMSDK::flutterReportAction("tap", std::nullopt, "info");
       }},
      {"stop after start",
       [] {
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "w1", "s1")));
         // After stop, start is refused with kAlready and the guarded metric call logs "SDK is not
         // started".
         Note(Answer("stop", TarvoRUMSDK::stop()));
         Note(Answer("active", TarvoRUMSDK::isSDKActive()));
         Note(Answer("start", TarvoRUMSDK::start(kEndpoint, "w1", "s1")));
         TarvoRUMSDK::setCustomMetric("m", 1, std::nullopt);
       }},
  });
  return *scenarios;
}

// Child side: runs the scenario named in the environment and writes its
// transcript.
TARVO_CHILD_ENTRY(RunFacadeScenario) {
  const char* name = std::getenv(kScenarioEnv);
  const char* out = std::getenv(kOutEnv);
  // Exit code 2 covers a missing variable or an unknown scenario name; the parent reports either
  // as a failed child.
  if (!name || !out) return 2;
  auto it = Scenarios().find(name);
  if (it == Scenarios().end()) {
    std::fprintf(stderr, "no facade scenario named \"%s\"\n", name);
    return 2;
  }
  // The transcript's folder roots the data, cache and keychain folders through the test overrides,
  // on top of the XDG variables RunScenario passes.
  const std::string root = fs::path(out).parent_path();
  plat::SetFolderRootsForTesting(root + "/data", root + "/cache");
  plat::keychain::SetRootForTesting(root + "/keychain");
  TVKLogger::setLevel(8);
  // Only facade "[RUM] <" lines and a few handler prefixes enter the transcript, so expected and
  // absent texts are matched against these alone.
  TarvoRUMSDK::setLogSink([](int, const std::string& line) {
    if (line.find("[RUM] <") != std::string::npos || line.find("[CaptureServiceManager] <onConfigChanged>") != std::string::npos ||
        line.find("[CaptureCustom") != std::string::npos || line.find("<flutterReport") != std::string::npos ||
        line.find("[ResourceHandler] <flutterReportResource>") != std::string::npos)
      Note(line);
  });
  // This runs on the child entry's thread, which start accepts as the main thread, as the "second
  // start" case shows.
  it->second();
  // The sink is removed before the transcript is written, so no later log line is added while
  // writing.
  TarvoRUMSDK::setLogSink(nullptr);
  // The lock stays held while writing, since another thread may still call Note.
  std::lock_guard<std::mutex> lock(g_mu);
  std::ofstream file(out);
  for (const auto& line : g_transcript) file << line << "\n";
  // Answers 1 if writing the stream failed.
  return file ? 0 : 1;
}

// Parent side: each scenario runs in a fresh child with a new temporary folder.
std::vector<std::string> RunScenario(const std::string& name) {
  char tmpl[] = "/tmp/tarvo-facade-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string out = dir + "/transcript.txt";
  const std::string child_log = dir + "/child.log";
  // Scenarios start without the preview flag whatever this shell has set.
  unsetenv("XCODE_RUNNING_FOR_PREVIEWS");
  // Each scenario has folders of its own: a configuration cached by one
  // (another test's, or an earlier run's) must not be what the next one
  // starts with.
  int status = tarvo_test::RunChildEntry("RunFacadeScenario",
                                         {std::string(kScenarioEnv) + "=" + name, std::string(kOutEnv) + "=" + out,
                                          "XDG_DATA_HOME=" + dir + "/data", "XDG_CACHE_HOME=" + dir + "/cache"},
                                         child_log);
  std::ifstream log(child_log);
  std::string child_output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // A status of -1 means the child could not run. Only a normal exit with 0 passes, and the
  // child's output is shown otherwise. Because this is an EXPECT, the transcript is still returned
  // and checked.
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed:\n" << child_output;
  std::vector<std::string> lines;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The folder and its files are removed once the transcript has been read.
  fs::remove_all(dir);
  return lines;
}

// `expected` must appear in `lines` in this order (other lines may stand
// between them).
void ExpectSubsequence(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // at only moves forward and each match consumes its line, so equal expectations need as many
  // matching lines. For example, {kStarting, kAlready} against [kStarting, start=YES, kStarting,
  // kAlready] matches at indexes 0 and 3.
  size_t at = 0;
  for (const auto& want : expected) {
    while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
    if (at == lines.size()) {
      std::string all;
      for (const auto& l : lines) all += "  " + l + "\n";
      ADD_FAILURE() << "missing, in order: \"" << want << "\"\ntranscript:\n" << all;
      return;
    }
    ++at;
  }
}

// `text` is in no line after the first line that holds `from` (every line
// when `from` is empty).
void ExpectAbsent(const std::vector<std::string>& lines, const std::string& text, const std::string& from) {
  size_t at = 0;
  if (!from.empty()) {
    while (at < lines.size() && lines[at].find(from) == std::string::npos) ++at;
    // The ASSERT returns only from this helper, and the caller goes on to the next absent text.
    ASSERT_LT(at, lines.size()) << "no line holds \"" << from << "\"";
  }
  // The loop starts at the line holding `from`, so that line is checked too.
  for (; at < lines.size(); ++at) EXPECT_EQ(lines[at].find(text), std::string::npos) << lines[at];
}

// Transcript lines are matched by substring, so these full log lines must match exactly, including
// the padded level field.
const char* kStarting = "[TarvoRUM] [INFO   ] [rum] [RUM] <start> TarvoRUM is starting to initialize...";
const char* kInitSuccess = "[TarvoRUM] [INFO   ] [rum] [RUM] <start> Tarvo RUM init success";
const char* kAlready = "[TarvoRUM] [ERROR  ] [rum] [RUM] <start> has already been initialized or stopped";

TEST(FacadeTest, StartAndStopStateMachine) {
  struct Case {
    const char* scenario;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
    // An empty value means the absent texts are checked over the whole transcript.
    std::string absent_from = "";  // the absent lines are looked for after this one
  } cases[] = {
      {"second start", {kStarting, kInitSuccess, "start=YES", "active=YES", kStarting, kAlready, "start=NO"}, {}},
      {"off the main thread",
       {kStarting, "[TarvoRUM] [ERROR  ] [rum] [RUM] <start> must be started on the main thread", "start=NO", "active=NO"},
       {kInitSuccess}},
      {"preview environment",
       {kStarting, "[TarvoRUM] [ERROR  ] [rum] [RUM] <start> cannot be initialized on SwiftUI Previews", "start=NO"},
       {kInitSuccess}},
      {"empty arguments in order",
       {"[TarvoRUM] [ERROR  ] [rum] [RUM] <start> endpoint must not be nil or empty", "start=NO",
        "[TarvoRUM] [ERROR  ] [rum] [RUM] <start> workspace must not be nil or empty", "start=NO",
        "[TarvoRUM] [ERROR  ] [rum] [RUM] <start> serviceId must not be nil or empty", "start=NO",
        "[TarvoRUM] [ERROR  ] [rum] [RUM] <start> endpoint has no host: https://", "start=NO", "active=NO"},
       {kInitSuccess}},
      {"nil configuration",
       {kStarting, "[TarvoRUM] [ERROR  ] [rum] [RUM] <start> remote config is nil, stop sdk", "start=NO", "active=NO"},
       {kInitSuccess}},
      {"disabled configuration then a second start",
       {kStarting, "[TarvoRUM] [INFO   ] [rum] [RUM] <start> sdk is disabled, stop sdk", "start=NO", "active=NO", kStarting,
        kInitSuccess, "start=YES"},
       {kAlready}},
      // A stop before any start answers NO and changes nothing: the agent
      // starts and stops as if it had not been called.
      {"stop before start",
       {"[TarvoRUM] [WARN   ] [rum] [RUM] <stop> SDK is not started, nothing to stop", "stop=NO", kStarting,
        kInitSuccess, "start=YES", "stop=YES", "[TarvoRUM] [INFO   ] [rum] [RUM] <start> stop has already been stoped",
        "stop=NO"},
       {kAlready}},
      {"setters after start",
       {"[TarvoRUM] [INFO   ] [rum] [RUM] <setEnvironment> environment should not be nil or empty", "start=YES",
        "[TarvoRUM] [INFO   ] [rum] [RUM] <setEnvironment> setEnvironment should be called before `start` is invoked.",
        "[TarvoRUM] [INFO   ] [rum] [RUM] <setChannel> setChannel should be called before `start` is invoked.",
        "[TarvoRUM] [INFO   ] [rum] [RUM] <setDeviceId> setDeviceId should be called before `start` is invoked.",
        "[TarvoRUM] [INFO   ] [rum] [RUM] <setUserName> user name should not be nil or empty", "env=before",
        "channel=<nil>", "device-unchanged=YES"},
       {}},
      {"guarded operations before start",
       {"[TarvoRUM] [ERROR  ] [rum] [RUM] <setCustomEvent> SDK is not started or has been stopped",
        "[TarvoRUM] [ERROR  ] [rum] [RUM] <setCustomLog> SDK is not started or has been stopped",
        "[TarvoRUM] [ERROR  ] [rum] [RUM] <setCustomMetric> SDK is not started or has been stopped",
        "[TarvoRUM] [ERROR  ] [rum] [RUM] <flutterReportResource> SDK is not started or has been stopped",
        "[TarvoRUM] [ERROR  ] [rum] [RUM] <reportCustomException> SDK is not started or has been stopped",
        "[TarvoRUM] [ERROR  ] [rum] [RUM] <flutterReportException> SDK is not started or has been stopped",
        "[TarvoRUM] [ERROR  ] [rum] [RUM] <flutterReportCustomException> SDK is not started or has been stopped"},
       {"[ResourceHandler]"}},
      {"custom exceptions are written at once",
       {kInitSuccess, "start=YES", "written=3", "report E1:<none>", "report E2:flutter", "report E3:<none>"},
       {"SDK is not started"}},
      {"resource relay after start",
       {kInitSuccess, "start=YES", "[TarvoRUM] [VERBOSE] [rum] [ResourceHandler] <flutterReportResource> start",
        "[TarvoRUM] [VERBOSE] [rum] [ResourceHandler] <flutterReportResource> end"},
       {"pipeline is nil", "SDK is not started"}},
      {"getNetworkTraceConfig before start",
       {"[TarvoRUM] [ERROR  ] [rum] [RUM] <getNetworkTraceConfig> SDK is not started or has been stopped", "trace={}"},
       {}},
      {"endpoint without scheme that begins with http",
       {kInitSuccess, "start=YES", "endpoint=httpcollector.example.com",
        "upload=https://httpcollector.example.com/rum/mobile/upload?deviceId="},
       {}},
      {"cross-platform relays",
       {"[TarvoRUM] [ERROR  ] [rum] [RUM] <flutterReportView> SDK is not started or has been stopped",
        "[TarvoRUM] [ERROR  ] [rum] [RUM] <flutterReportAction> SDK is not started or has been stopped", "start=YES",
        "screen=p1/Home", "action relayed",
        "[TarvoRUM] [WARN   ] [rum] [CaptureUX] [CaptureHandler] <flutterReportAction> type or name is nil"},
       {"pipeline is nil", "<flutterReportView>"}, "start=YES"},
      {"stop after start",
       {"start=YES", "stop=YES", "active=NO", kAlready, "start=NO",
        "[TarvoRUM] [ERROR  ] [rum] [RUM] <setCustomMetric> SDK is not started or has been stopped"},
       {}},
      {"remote disable",
       {"collector=up", "start=YES", "customlog installed=YES",
        "[TarvoRUM] [VERBOSE] [rum] [CaptureServiceManager] <onConfigChanged> start uninstall 'customlog'",
        "listener main-thread=NO", "listener active=NO", "listener customlog installed=NO", "active=NO", kAlready,
        "start=NO"},
       {}},
      // The facade relays to the services it registered (installed), not to
      // the instances made last: those refuse, the relays do not.
      {"custom reports reach the registered services",
       {kInitSuccess, "start=YES", "newer are shared=YES", "[CaptureCustomLog] <setCustomLog> is disabled",
        "[CaptureCustomEvent] <setCustomEvent> is disabled", "[CaptureCustomMetric] <setCustomMetric> is disabled",
        "relaying", "relayed"},
       {"is disabled", "SDK is not started"},
       "relaying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The cases run one after another, each in a child process of its own, so no agent state
    // carries over between them.
    std::vector<std::string> transcript = RunScenario(c.scenario);
    ExpectSubsequence(transcript, c.expected);
    for (const auto& a : c.absent) ExpectAbsent(transcript, a, c.absent_from);
  }
}

}  // namespace
