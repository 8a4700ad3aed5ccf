// Reboot types decided across real runs: each run is a child process of
// this test sharing one cache root; the run first reports what it decided
// about the run before it, then ends the way the case asks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Platform/crash/crash_reporter.h"
#include "Platform/foundation/clock.h"
#include "Platform/runloop/clock_wake.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/system/file.h"
#include "Platform/ui/application.h"
#include "core/options/TVKOptions.h"
#include "monitor/crash/TVKCapturePerformanceService.h"
#include "monitor/crashblock/TVKZarnCrashBlockMonitor.h"
#include "monitor/lag/TVKZarnBlockMonitorMgr.h"
#include "monitor/reboot/TVKZarnAppRebootAnalyzer.h"
#include "Platform/system/folders.h"
#include "tarvo/zarn/TVKZarn.h"
#include "tarvo/zarn/TVKZarnCrashBlockMonitorPlugin.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"
#include "tests/support/temp_folder.h"
#include "tests/support/child_entry.h"
#include "tests/support/crash_child_env.h"

namespace {

constexpr char kRootEnv[] = "ZARN_TEST_ROOT";
constexpr char kEndEnv[] = "ZARN_TEST_END";
constexpr char kResultEnv[] = "ZARN_TEST_RESULT";
constexpr char kTracedEnv[] = "ZARN_TEST_TRACED";
constexpr char kBlockDump[] = "/dumps/2001/block-dump.json";

// Lets the analyzer's one-second foreground update run without waiting for
// it: the clock is a fake one that starts at the real time.
void EnterForeground(plat::FakeClock& clock) {
  plat::Application::Shared().DidBecomeActive();
  clock.Advance(2);
  plat::NotifyClockChanged();
  bool in_foreground = plat::RunLoop::Main().RunUntil(
      [] { return TVKZarnAppRebootAnalyzer::currentInfo().isAppEnterForeground; }, 10);
  if (!in_foreground) std::_Exit(93);
}

TARVO_CHILD_ENTRY(RebootRun) {
  const std::string root = std::getenv(kRootEnv);
  const std::string end = std::getenv(kEndEnv);
  if (std::getenv(kTracedEnv) != nullptr && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return 94;
  static plat::FakeClock clock(plat::GetClock().Now());
  plat::SetClockForTesting(&clock);
  TVKZarnPathUtil::setVexilCacheRootPath(root);

  TVKZarn& zarn = TVKZarn::sharedInstance();  // installs the analyzer and decides the previous run's type
  std::string result = std::to_string(zarn.lastRebootType()) + "\n" + TVKZarnAppRebootAnalyzer::lastDumpFileName();
  if (!plat::file::WriteFileAtomically(std::getenv(kResultEnv), result, 0600).ok()) return 91;

  if (end == "exit") return 0;
  if (end == "terminate") {
    plat::Application::Shared().WillTerminate();
    return 0;
  }
  if (end == "foreground-kill") {
    EnterForeground(clock);
    raise(SIGKILL);
  }
  if (end.rfind("block-kill", 0) == 0) {
    // The host makes the crash-block plugin before or after the agent's
    // first installation, or runs only the agent.
    plat::SetFolderRootsForTesting(root + "/data", root + "/cache");
    plat::crash::CrashReporter::Shared().SetStoreFolder(root + "/CrashReports");
    auto plugin = std::make_shared<TVKZarnCrashBlockMonitorPlugin>();
    std::shared_ptr<TVKCaptureBase> service;
    auto install_agent = [&] {
      service = TVKCaptureCrashService::captureService(TVKOptions::shared(), nullptr);
      service->onInstall(nullptr);
    };
    if (end == "block-kill-plugin-first" && !plugin->start()) return 96;
    install_agent();
    if (end == "block-kill-agent-first" && !plugin->start()) return 96;
    EnterForeground(clock);
    // The lag monitor's notices, through its delegate, as they come when
    // the main thread blocks in the foreground.
    TVKZarnBlockMonitorMgr& mgr = TVKZarnBlockMonitorMgr::shareInstance();
    if (auto delegate = mgr.delegate()) {
      delegate->onBlockMonitorEnterNextCheckWithDumpType(mgr, 2001);
      delegate->onBlockMonitorGetDumpFile(mgr, root + kBlockDump, 2001);
    }
    raise(SIGKILL);
  }
  if (end == "background-kill") {
    plat::Application::Shared().DidEnterBackground();
    raise(SIGKILL);
  }
  if (end == "crash") {
    plat::crash::CrashReporter::Shared().SetStoreFolder(root + "/CrashReports");
    auto monitor = std::make_shared<TVKZarnCrashBlockMonitor>();
    if (!monitor->installCrashReporter(true)) return 92;
    tarvo_test::WriteThroughNull(1);
  }
  return 95;
}

struct RunCase {
  const char* end;     // how this run ends
  bool traced;         // run under a tracer (this test process)
  uint64_t type;       // what this run decides about the run before it
  const char* dump;    // the previous run's block dump it reports
  int signal;          // the signal the run dies of, 0 for an exit with 0
};

int RunTraced(const std::vector<std::string>& env) {
  // The child asks to be traced by its parent (PTRACE_TRACEME), so this
  // process is its tracer; it never stops (no signal reaches it) and ends
  // with its exit status as usual.
  return tarvo_test::RunChildEntry("RebootRun", env);
}

TEST(ZarnRebootRuns, EachWayARunEndsIsTheNextRunsRebootType) {
  const std::string root = tarvo_test::MakeTempFolder("zarn-reboot-runs");
  ASSERT_FALSE(root.empty());
  const std::string dump = root + kBlockDump;
  const RunCase runs[] = {
      // The first run has no record: its missing OS version differs.
      {"exit", false, 1, "", 0},
      {"terminate", false, 5, "", 0},
      {"foreground-kill", false, 6, "", SIGKILL},
      {"block-kill", false, 9, "", SIGKILL},
      {"background-kill", false, 11, dump.c_str(), SIGKILL},
      // A block while the host's plugin runs, made before or after the
      // agent started: the same answer either way.
      {"block-kill-plugin-first", false, 8, "", SIGKILL},
      {"block-kill-agent-first", false, 11, dump.c_str(), SIGKILL},
      {"crash", false, 11, dump.c_str(), SIGSEGV},
      {"exit", false, 4, "", 0},
      // A traced run decides nothing and only resets the record; its exit
      // is not recorded either, so the run after it finds no state.
      {"exit", true, 0, "", 0},
      {"exit", false, 10, "", 0},
  };
  int index = 0;
  for (const RunCase& run : runs) {
    SCOPED_TRACE(std::to_string(index) + ": " + run.end + (run.traced ? " (traced)" : ""));
    const std::string result_path = root + "/result-" + std::to_string(index++);
    std::vector<std::string> env = tarvo_test::CrashChildEnvironment();
    env.push_back(std::string(kRootEnv) + "=" + root);
    env.push_back(std::string(kEndEnv) + "=" + run.end);
    env.push_back(std::string(kResultEnv) + "=" + result_path);
    if (run.traced) {
      env.push_back(std::string(kTracedEnv) + "=1");
      // The leak checker cannot work in a traced process (it stops the
      // process's threads with ptrace itself).
      for (std::string& entry : env) {
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) entry += ":detect_leaks=0";
      }
    }
    const int status = run.traced ? RunTraced(env) : tarvo_test::RunChildEntry("RebootRun", env);
    if (run.signal == 0) {
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
      ASSERT_EQ(WEXITSTATUS(status), 0);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      ASSERT_EQ(WTERMSIG(status), run.signal);
    }
    std::string result;
    ASSERT_TRUE(plat::file::ReadFile(result_path, 4096, &result).ok());
    EXPECT_EQ(result, std::to_string(run.type) + "\n" + run.dump);
  }
  EXPECT_FALSE(plat::file::Exists(root + "/AppReboot/AppReboot.crashed"));  // the crash mark was consumed
  (void)plat::file::RemoveAll(root);  // best effort clean-up
}

}  // namespace
