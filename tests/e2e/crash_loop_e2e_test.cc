// A crash loop against the real collector: three runs of a host, each a
// child process of this test sharing one private home. The first crashes
// (SIGSEGV) soon after it started the agent; the second aborts as soon as
// its drain has sent the first crash's event, while the collector refuses
// every upload, so that event has not arrived; the third runs cleanly.
// Every crash reaches the collector exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Platform/crash/crash_reporter.h"
#include "Platform/system/file.h"
#include "core/event/VynDeliveryWatch.h"
#include "monitor/crash/TVKPerformanceReportInbox.h"
#include "tarvo/TarvoRUMSDK.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/child_entry.h"
#include "tests/support/crash_child_env.h"

namespace {

constexpr char kRootEnv[] = "TARVO_LOOP_ROOT";
constexpr char kCaEnv[] = "TARVO_LOOP_CA";
constexpr char kPortEnv[] = "TARVO_LOOP_PORT";
constexpr char kEndEnv[] = "TARVO_LOOP_END";
constexpr double kArrivalLimit = 20;

// One run of the host: start the agent, then end as the run is told.
TARVO_CHILD_ENTRY(CrashLoopRun) {
  tarvo_e2e::UsePrivateFolders(std::getenv(kRootEnv));
  TarvoRUMSDK::setDebuggable(true);  // the run's log tells what became of each report
  if (!tarvo_e2e::ReachCollector(std::getenv(kCaEnv), std::atoi(std::getenv(kPortEnv)))) return 3;
  if (!TarvoRUMSDK::start(std::string(tarvo_e2e::kCollectorHost), std::string("ws-loop"), std::string("svc-loop"))) {
    return 4;
  }
  const std::string end = std::getenv(kEndEnv);
  auto& reporter = plat::crash::CrashReporter::Shared();
  if (end == "segv") {
    // Once the crash reporter is installed (the agent installs it with its
    // crash service).
    if (!tarvo_e2e::PumpMainUntil([&] { return reporter.installed(); }, kArrivalLimit)) return 7;
    tarvo_test::WriteThroughNull(1);
  }
  if (end == "abort") {
    // Once the drain has handed the first crash's event to the upload
    // client, which the collector refuses: it has not arrived.
    if (!tarvo_e2e::PumpMainUntil(
            [&] { return reporter.installed() && VynDeliveryWatch::shared().waitingForGroups(); }, kArrivalLimit)) {
      return 8;
    }
    std::abort();
  }
  // A clean run: until the agent has no crash left waiting for the
  // collector.
  const auto folder = TVKPerformanceReportInbox::reportsFolder();
  if (!folder) return 5;
  const bool delivered = tarvo_e2e::PumpMainUntil(
      [&] { return plat::crash::CrashReporter::Shared().ReportIdsInFolder(*folder).empty(); }, kArrivalLimit);
  return delivered ? 0 : 6;
}

TEST(CrashLoopE2ETest, EveryCrashOfALoopArrivesOnce) {
  tarvo_e2e::AgentHarness harness;
  std::string error;
  ASSERT_TRUE(harness.SetUp({}, &error)) << error;
  collector::Collector& collector = harness.collector();
  auto run = [&](const std::string& end) {
    std::vector<std::string> env = tarvo_test::CrashChildEnvironment();
    env.push_back(std::string(kRootEnv) + "=" + harness.root());
    env.push_back(std::string(kCaEnv) + "=" + collector.ca_file());
    env.push_back(std::string(kPortEnv) + "=" + std::to_string(harness.port()));
    env.push_back(std::string(kEndEnv) + "=" + end);
    return tarvo_test::RunChildEntry("CrashLoopRun", env, harness.root() + "/run-" + end + ".log");
  };

  const int first = run("segv");
  ASSERT_TRUE(WIFSIGNALED(first) && WTERMSIG(first) == SIGSEGV) << first;
  collector.SetUploadStatus(500);
  const int second = run("abort");
  ASSERT_TRUE(WIFSIGNALED(second) && WTERMSIG(second) == SIGABRT) << second;
  collector.SetUploadStatus(200);
  const int third = run("clean");
  ASSERT_TRUE(WIFEXITED(third)) << third;
  EXPECT_EQ(WEXITSTATUS(third), 0);

  std::map<std::string, int> crashes;
  for (const collector::ReceivedLog& log : collector.Logs()) {
    const std::string* type = log.Content("event_type");
    if (type == nullptr || *type != "exception") continue;
    const std::string* name = log.Content("exception.name");
    crashes[name ? *name : "<none>"]++;
  }
  std::string logs;
  for (const char* end : {"segv", "abort", "clean"}) {
    std::string text;
    (void)plat::file::ReadFile(harness.root() + "/run-" + end + ".log", 1 << 20, &text);  // shown on failure only
    logs += std::string("--- run ") + end + "\n" + text;
  }
  EXPECT_EQ(crashes, (std::map<std::string, int>{{"SIGABRT", 1}, {"SIGSEGV", 1}})) << logs;
}

}  // namespace
