// A host built only against the installed package (with pkg-config) that
// stalls its main thread and expects each stall back as one "longTask"
// event at its next start:
//
//   tarvo_stall_host --port PORT --ca CA --host NAME --out FILE
//
// runs itself twice with the same folders, each run a process of its own,
// against the local collector listening on 127.0.0.1:PORT as https://NAME
// (whose JSON lines go to FILE). The first run starts the agent as README's
// minimal host does, waits out the lag monitor's first 5 s, then stalls its
// main run loop twice: a 4 s sleep posted with tarvo::MainRunLoop::PerformOnMain
// and the monitor tester's 5 s busy loop (generateMainThreadLagLog). The
// second run starts the agent and waits until the collector has the stalls:
// exactly two "longTask" events of the main thread, both of the first run's
// session. Prints "tarvo stall host ok" when every check passed; otherwise
// names the first failed check on standard error and exits non-zero.
#include <spawn.h>
#include <sys/wait.h>
#include <tarvo/TarvoRUMSDK.h>
#include <tarvo/application.h>
#include <tarvo/bundle.h>
#include <tarvo/main_run_loop.h>
#include <tarvo/monitor_tester.h>
#include <tarvo/url_loading.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../host_failure.h"

extern char** environ;

namespace {

const char kService[] = "stall-service";

struct Options {
  std::string port, ca, host, out, run;
};

int Fail(const std::shared_ptr<AgentLogLines>& log, const std::string& what) {
  return FailWith("tarvo stall host", log, what);
}

// The contents of the collector's logs of this service.
std::vector<plat::Value> Received(const std::string& path) {
  std::vector<plat::Value> found;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::optional<plat::Value> log = plat::Value::ParseJson(line);
    if (log && (*log)["query"]["service_id"].AsString() == kService) found.push_back((*log)["contents"]);
  }
  return found;
}

std::vector<plat::Value> LongTasks(const std::string& path) {
  std::vector<plat::Value> tasks;
  for (plat::Value& contents : Received(path)) {
    if (contents["event_type"].AsString() == "longTask") tasks.push_back(std::move(contents));
  }
  return tasks;
}

// README's minimal host up to its first run of the main run loop, with the
// collector reached over the installed URL API.
std::shared_ptr<AgentLogLines> StartLikeTheMinimalHost(const Options& options) {
  std::shared_ptr<AgentLogLines> log = KeepAgentLogLines();
  if (!tarvo::AddTrustedCAFile(options.ca) ||
      !tarvo::MapHost(options.host, 443, "127.0.0.1", std::atoi(options.port.c_str()))) {
    return nullptr;
  }
  tarvo::BundleInfo bundle;
  bundle.identifier = "com.example.stall-host";
  bundle.short_version = "1.2.0";
  bundle.build = "42";
  bundle.name = "Stall Host";
  tarvo::SetMainBundleInfo(bundle);
  if (!TarvoRUMSDK::start(options.host, std::string("stall-workspace"), std::string(kService))) return nullptr;
  tarvo::Application::DidBecomeActive();
  return log;
}

void SleepOnMainThread() {
  struct timespec rest = {4, 0};
  while (nanosleep(&rest, &rest) != 0) {
  }
}

// First run: two stalls of the main thread, then the log that names the
// run's session reaches the collector.
int StallRun(const Options& options) {
  std::shared_ptr<AgentLogLines> log = StartLikeTheMinimalHost(options);
  if (!log) return Fail(log, "the first run's agent did not start");
  TarvoRUMSDK::setCustomLog(std::string("stalls follow"), std::string("stall_run"), std::nullopt, std::nullopt,
                            std::string("INFO"), plat::Value());
  // The lag monitor checks the main thread from 5 s after start on.
  tarvo::MainRunLoop::RunFor(6);
  std::atomic<bool> slept{false};
  tarvo::MainRunLoop::PerformOnMain([&] {
    SleepOnMainThread();
    slept = true;
  });
  // The stall, then calm main-thread passes until the next one.
  if (!tarvo::MainRunLoop::RunUntil([&] { return slept.load(); }, 10)) return Fail(log, "the sleep did not run");
  tarvo::MainRunLoop::RunFor(3);
  tarvo::TVKZarnTester tester;
  tester.generateMainThreadLagLog();
  tarvo::MainRunLoop::RunFor(8);
  auto has_log = [&] {
    for (const plat::Value& contents : Received(options.out)) {
      if (contents["custom.name"].AsString() == "stall_run") return true;
    }
    return false;
  };
  if (!tarvo::MainRunLoop::RunUntil(has_log, 30)) return Fail(log, "the collector did not receive the first run's log");
  return 0;
}

// Second run: the stalls come back, each once, with the first run's session.
int ReportRun(const Options& options) {
  std::shared_ptr<AgentLogLines> log = StartLikeTheMinimalHost(options);
  if (!log) return Fail(log, "the second run's agent did not start");
  if (!tarvo::MainRunLoop::RunUntil([&] { return LongTasks(options.out).size() >= 2; }, 30)) {
    return Fail(log, "the collector received " + std::to_string(LongTasks(options.out).size()) +
                         " longTask events of the two stalls");
  }
  tarvo::MainRunLoop::RunFor(6);  // one more upload interval: nothing more comes
  std::vector<plat::Value> tasks = LongTasks(options.out);
  if (tasks.size() != 2) return Fail(log, "the two stalls came back as " + std::to_string(tasks.size()) + " longTasks");
  std::string stall_session;
  for (const plat::Value& contents : Received(options.out)) {
    if (contents["custom.name"].AsString() == "stall_run") stall_session = contents["session.id"].AsString();
  }
  for (const plat::Value& task : tasks) {
    if (task["longtask.type"].AsString() != "main_thread") return Fail(log, "a longTask is not of the main thread");
    if (stall_session.empty() || task["session.id"].AsString() != stall_session) {
      return Fail(log, "a longTask does not carry the session of the run that stalled");
    }
  }
  return 0;
}

// Runs this program again with the same arguments and "--run NAME".
int RunAgain(char** argv, int argc, const char* name) {
  std::vector<char*> args(argv, argv + argc);
  std::string flag = "--run", value = name;
  args.push_back(flag.data());
  args.push_back(value.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--port") options.port = argv[i + 1];
    if (arg == "--ca") options.ca = argv[i + 1];
    if (arg == "--host") options.host = argv[i + 1];
    if (arg == "--out") options.out = argv[i + 1];
    if (arg == "--run") options.run = argv[i + 1];
  }
  if (options.out.empty()) return Fail(nullptr, "usage: tarvo_stall_host --port P --ca CA --host NAME --out FILE");
  if (options.run == "stall") return StallRun(options);
  if (options.run == "report") return ReportRun(options);
  for (const char* run : {"stall", "report"}) {
    if (int rc = RunAgain(argv, argc, run)) return Fail(nullptr, std::string("the ") + run + " run exited " + std::to_string(rc));
  }
  std::puts("tarvo stall host ok");
  return 0;
}
