// The memory-statistics plugin across real launches: each launch is a child
// process with the allocator hook preloaded, all sharing one cache root and
// each starting at a chosen second (a fake clock). A launch first reports
// what the plugin found from the launch before it, then ends the way the
// case asks. (Not run under AddressSanitizer, whose runtime replaces
// malloc itself.)
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/value.h"
#include "Platform/runloop/clock_wake.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/system/file.h"
#include "Platform/ui/application.h"
#include "engine_test_support.h"
#include "monitor/memory/TVKZarnMemoryRecordManager.h"
#include "monitor/memory/tvk_zarn_memory_logging.h"
#include "monitor/reboot/TVKZarnAppRebootAnalyzer.h"
#include "tarvo/zarn/TVKZarn.h"
#include "tarvo/zarn/TVKZarnMemoryStatPlugin.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"
#include "tests/support/wait_until.h"

namespace {

constexpr char kRootEnv[] = "MEMSTAT_TEST_ROOT";
constexpr char kNowEnv[] = "MEMSTAT_TEST_NOW";
constexpr char kEndEnv[] = "MEMSTAT_TEST_END";
constexpr char kResultEnv[] = "MEMSTAT_TEST_RESULT";
constexpr char kNeverReportEnv[] = "MEMSTAT_TEST_NEVER_REPORT";
constexpr char kSizeEnv[] = "MEMSTAT_TEST_BLOCK_SIZE";
constexpr int kBlocks = 800;

// Each launch keeps kBlocks blocks of a size of its own, so a report shows
// whose allocations it holds.
size_t BlockSizeOfLaunch(int launch_index) { return 320 + 16 * static_cast<size_t>(launch_index); }

std::mutex g_mu;
std::set<uint64_t> g_allocated;

void Observe(uint8_t kind, uint64_t address, uint32_t, uint32_t, uint32_t, uint8_t, uint64_t) {
  if (kind != 1) return;
  std::lock_guard<std::mutex> lock(g_mu);
  g_allocated.insert(address);
}

bool Allocated(const void* block) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_allocated.count(reinterpret_cast<uint64_t>(block)) != 0;
}

class Delegate : public TVKZarnMemoryStatPluginDelegate {
 public:
  explicit Delegate(std::string build) : build_(std::move(build)) {}
  void onMemoryStatPluginHasError(TVKZarnMemoryStatPlugin&, int code) override {
    std::lock_guard<std::mutex> lock(g_mu);
    errors.push_back(code);
  }
  std::optional<plat::Value> onMemoryStatPluginGetCustomInfo(TVKZarnMemoryStatPlugin&) override {
    return plat::Value::MakeObject({{"reporter", build_}});
  }
  std::vector<int> errors;  // under g_mu

 private:
  std::string build_;
};

class Listener : public TVKZarnPluginListenerDelegate {
 public:
  void onReportIssue(const std::shared_ptr<TVKZarnIssue>& issue) override { issues.push_back(issue); }
  std::vector<std::shared_ptr<TVKZarnIssue>> issues;  // main thread only
};

std::string LaunchTimes(const std::vector<TVKZarnMemoryStatPlugin::Record>& records) {
  std::string text;
  for (const auto& record : records) text += (text.empty() ? "" : ",") + std::to_string(record->launchTime);
  return text;
}

TARVO_CHILD_ENTRY(MemoryStatLaunch) {
  const std::string root = std::getenv(kRootEnv);
  const std::string end = std::getenv(kEndEnv);
  const uint64_t now = std::strtoull(std::getenv(kNowEnv), nullptr, 10);
  static plat::FakeClock clock(static_cast<double>(now));
  plat::SetClockForTesting(&clock);
  TVKZarnPathUtil::setVexilCacheRootPath(root);
  memory_logging_set_event_observer_for_testing(&Observe);

  TVKZarn& zarn = TVKZarn::sharedInstance();
  auto listener = std::make_shared<Listener>();
  auto plugin = std::make_shared<TVKZarnMemoryStatPlugin>();
  if (std::getenv(kNeverReportEnv) != nullptr) {
    auto config = TVKZarnMemoryStatConfig::defaultConfiguration();
    config->reportStrategy = TVKZarnMemoryStatConfig::kReportStrategyNever;
    plugin->setPluginConfig(config);
  }
  plugin->setupPluginListener(listener);
  auto delegate = std::make_shared<Delegate>(std::string("reporter-") + std::getenv(kSizeEnv));
  plugin->setDelegate(delegate);
  const std::string earlier = LaunchTimes(plugin->recordList());
  const uint64_t last_folder = plugin->recordOfLastRun() ? plugin->recordOfLastRun()->folderSecond() : 0;
  if (!plugin->start()) return 90;
  // The scene this launch ends in; the next launch's report names it.
  zarn.setUserScene(std::string("scene-") + std::getenv(kSizeEnv));

  // This launch's blocks, in the logger's files before anything else.
  const size_t block_size = std::strtoull(std::getenv(kSizeEnv), nullptr, 10);
  std::vector<void*> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(malloc(block_size));
  void* sentinel = malloc(333);
  if (!tarvo_test::WaitUntil([&] { return Allocated(sentinel); })) return 91;

  // The automatic report of the previous launch, two seconds after the
  // plugin was made.
  const uint64_t finished = TVKZarnMemoryStatAutoReportsFinishedForTesting();
  clock.Advance(3);
  plat::NotifyClockChanged();
  if (!plat::RunLoop::Main().RunUntil([&] { return TVKZarnMemoryStatAutoReportsFinishedForTesting() > finished; },
                                      20)) {
    return 92;
  }
  std::string issue_id = "-";
  if (!listener->issues.empty()) {
    const auto& issue = listener->issues.front();
    issue_id = issue->issueTag + ":" + issue->issueID + ":" + std::to_string(issue->dataType);
    std::string data(issue->issueData.begin(), issue->issueData.end());
    if (!plat::file::WriteFileAtomically(std::string(std::getenv(kResultEnv)) + ".report", data, 0600).ok()) {
      return 93;
    }
  }
  const std::string result = std::to_string(zarn.lastRebootType()) + " " + std::to_string(listener->issues.size()) +
                             " " + issue_id + " [" + earlier + "] " + std::to_string(last_folder);
  if (!plat::file::WriteFileAtomically(std::getenv(kResultEnv), result, 0600).ok()) return 94;

  if (end == "stop") {
    // A live report of this launch, handed over on the logger's dumping thread.
    std::mutex live_mu;
    std::string live;
    bool delivered = false;
    plugin->memoryDumpAndGenerateReportData("checkout", plat::Value::MakeObject({{"user", "u1"}}),
                                            [&](const std::vector<uint8_t>& report) {
                                              std::lock_guard<std::mutex> lock(live_mu);
                                              live.assign(report.begin(), report.end());
                                              delivered = true;
                                            });
    if (!tarvo_test::WaitUntil([&] {
          std::lock_guard<std::mutex> lock(live_mu);
          return delivered;
        })) {
      return 98;
    }
    std::optional<plat::Value> json;
    {
      std::lock_guard<std::mutex> lock(live_mu);
      json = plat::Value::ParseJson(live);
    }
    if (!json || (*json)["head"]["user"].AsString() != "u1" ||
        (*json)["head"]["launch_time"].AsInt() != static_cast<int64_t>(now * 1000) ||
        (*json)["items"].At(0)["scene"].AsString() != "checkout") {
      return 99;
    }
    // The logger's later errors reach the delegate; a record the logger
    // gives up on is dropped with its folder while the logger runs on.
    report_error(kTvkZarnErrorCorrupted);
    {
      std::lock_guard<std::mutex> lock(g_mu);
      if (delegate->errors != std::vector<int>{kTvkZarnErrorCorrupted}) return 100;
    }
    const std::string own_folder = TVKZarnMemoryStatDataFolder() + "/" + std::to_string(now);
    if (!plat::file::IsFolder(own_folder)) return 101;
    set_memory_logging_invalid();
    if (plat::file::Exists(own_folder) || !memory_logging_is_enabled()) return 102;
    plugin->stop();
    // stop() returns after the logger's tear-down, so the process may end at once.
    if (!memory_logging_is_finished()) return 97;
    return 0;
  }
  if (end == "foreground-kill") {
    plat::Application::Shared().DidBecomeActive();
    clock.Advance(2);
    plat::NotifyClockChanged();
    if (!plat::RunLoop::Main().RunUntil(
            [] { return TVKZarnAppRebootAnalyzer::currentInfo().isAppEnterForeground; }, 10)) {
      return 95;
    }
    raise(SIGKILL);
  }
  if (end == "background-kill") {
    plat::Application::Shared().DidEnterBackground();
    raise(SIGKILL);
  }
  return 96;
}

struct Launch {
  uint64_t offset;           // launch second after the base
  const char* end;           // how the launch ends
  bool never_report;         // reportStrategy 1
  const char* found;         // "<reboot type> <issues> <issue> [<earlier records>] <last record's folder offset>"
  int reported;              // the launch (index) whose blocks the report holds, -1: no report
  std::vector<uint64_t> listed;  // launch offsets in "RecordList.dat" after the launch
  std::vector<uint64_t> folders;  // record folders (seconds after the base) on disk afterwards
  int other_build = -1;      // before the launch, the record of this launch offset gets another build's UUID
};

std::string Expand(std::string text, uint64_t base) {
  // "{N}" stands for base + N.
  for (size_t at; (at = text.find('{')) != std::string::npos;) {
    size_t close = text.find('}', at);
    text.replace(at, close - at + 1, std::to_string(base + std::stoull(text.substr(at + 1, close - at - 1))));
  }
  return text;
}

std::vector<uint64_t> ListedLaunches(const std::string& root, uint64_t base) {
  std::string text;
  std::vector<uint64_t> launches;
  if (!plat::file::ReadFile(root + "/MemoryStat/RecordList.dat", 1 << 20, &text).ok()) return launches;
  std::optional<plat::Value> list = plat::Value::ParseJson(text);
  if (!list || !list->is_array()) return {999999};
  for (const plat::Value& item : list->array()) launches.push_back(item["_launchTime"].AsInt() - base);
  std::sort(launches.begin(), launches.end());
  return launches;
}

std::vector<uint64_t> RecordFolders(const std::string& root, uint64_t base) {
  std::vector<std::string> names;
  std::vector<uint64_t> seconds;
  if (!plat::file::ListFolder(root + "/MemoryStat/Data", &names).ok()) return seconds;
  for (const std::string& name : names) {
    if (plat::file::IsFolder(root + "/MemoryStat/Data/" + name)) seconds.push_back(std::stoull(name) - base);
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds;
}

// The count of the report's "Malloc <size> Bytes" category, -1 without one.
int64_t BlocksInReport(const std::string& report, size_t size) {
  std::optional<plat::Value> json = plat::Value::ParseJson(report);
  if (!json) return -2;
  const plat::Value& items = (*json)["items"];
  for (size_t i = 0; i < items.size(); ++i) {
    if (items.At(i)["name"].AsString() == "Malloc " + std::to_string(size) + " Bytes") {
      return items.At(i)["count"].AsInt();
    }
  }
  return -1;
}

// Rewrites the app UUID of the listed record launched at `launch`, as if an
// earlier build of the application had written it.
void MarkAsOtherBuild(const std::string& root, uint64_t launch) {
  const std::string path = root + "/MemoryStat/RecordList.dat";
  std::string text;
  ASSERT_TRUE(plat::file::ReadFile(path, 1 << 20, &text).ok());
  std::optional<plat::Value> list = plat::Value::ParseJson(text);
  ASSERT_TRUE(list && list->is_array());
  bool found = false;
  for (plat::Value& item : list->array()) {
    if (static_cast<uint64_t>(item["_launchTime"].AsInt()) == launch) {
      item.Set("_appUUID", "0123456789abcdef0123456789abcdef");
      found = true;
    }
  }
  ASSERT_TRUE(found);
  ASSERT_TRUE(plat::file::WriteFileAtomically(path, list->ToJson(), 0600).ok());
}

TEST(MemoryStatRuns, KilledLaunchIsReportedByTheNextAndRecordsArePruned) {
  const std::string root = tarvo_test::MakeTempFolder("tvk-engine");
  const uint64_t base = static_cast<uint64_t>(plat::GetClock().Now());
  const Launch launches[] = {
      // The first launch finds nothing (no reboot record: type 1).
      {0, "foreground-kill", false, "1 0 - [] 0", -1, {0}, {0}},
      // Killed in the foreground: the next launch reports it, by its launch time.
      {10, "foreground-kill", false, "9 1 MemoryStat:{0}:1 [{0}] {0}", 0, {0, 10}, {0, 10}},
      {20, "background-kill", false, "9 1 MemoryStat:{10}:1 [{10},{0}] {10}", 1, {0, 10, 20}, {0, 10, 20}},
      // Killed in the background (type 8): no report; only the 2 newest
      // earlier records stay (launch 0 and its folder go).
      {30, "foreground-kill", false, "8 0 - [{20},{10}] {20}", -1, {10, 20, 30}, {10, 20, 30}},
      // A relaunch within the same second: the previous launch's folder
      // survives this launch's start and is reported; this launch takes the
      // next free second for its own folder.
      {30, "foreground-kill", false, "9 1 MemoryStat:{30}:1 [{30},{20}] {30}", 3, {20, 30, 30}, {20, 30, 31}},
      // Never reporting: nothing although the previous launch was killed in
      // the foreground. Of two records of one second the later launch is the
      // previous run's.
      {40, "foreground-kill", true, "9 0 - [{30},{30}] {31}", -1, {30, 30, 40}, {30, 31, 40}},
      // Records of another build are dropped (with their folders); a live
      // report reaches its block; logger errors reach the delegate; a
      // stopped launch leaves no record.
      {50, "stop", false, "9 0 - [{30},{30}] 0", -1, {30, 30}, {30, 31}, 40},
  };
  int index = 0;
  for (const Launch& launch : launches) {
    SCOPED_TRACE("launch " + std::to_string(index) + " at +" + std::to_string(launch.offset) + ", " + launch.end);
    const std::string result_path = root + "/result-" + std::to_string(index++);
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + TARVO_ALLOC_HOOK_PATH,
                                    std::string(kRootEnv) + "=" + root,
                                    std::string(kNowEnv) + "=" + std::to_string(base + launch.offset),
                                    std::string(kSizeEnv) + "=" + std::to_string(BlockSizeOfLaunch(index - 1)),
                                    std::string(kEndEnv) + "=" + launch.end,
                                    std::string(kResultEnv) + "=" + result_path};
    if (launch.never_report) env.push_back(std::string(kNeverReportEnv) + "=1");
    if (launch.other_build >= 0) MarkAsOtherBuild(root, base + launch.other_build);
    memory_test::ChildResult run = memory_test::RunChild("MemoryStatLaunch", env);
    if (std::string(launch.end) == "stop") {
      ASSERT_TRUE(run.ExitedWith(0)) << run.status << run.output;
    } else {
      ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status << run.output;
    }
    std::string found;
    ASSERT_TRUE(plat::file::ReadFile(result_path, 4096, &found).ok());
    EXPECT_EQ(found, Expand(launch.found, base));
    std::string report;
    const bool has_report = plat::file::ReadFile(result_path + ".report", 1 << 24, &report).ok();
    EXPECT_EQ(has_report, launch.reported >= 0);
    if (has_report && launch.reported >= 0) {
      EXPECT_GE(BlocksInReport(report, BlockSizeOfLaunch(launch.reported)), kBlocks) << report.substr(0, 1500);
      // Not this launch's own blocks (a runtime block or two may share their size).
      EXPECT_LT(BlocksInReport(report, BlockSizeOfLaunch(index - 1)), 16);
      std::optional<plat::Value> json = plat::Value::ParseJson(report);
      ASSERT_TRUE(json.has_value());
      // The delegate's custom information of the reporting launch.
      EXPECT_EQ((*json)["head"]["reporter"].AsString(), "reporter-" + std::to_string(BlockSizeOfLaunch(index - 1)));
      EXPECT_EQ((*json)["items"].At(0)["scene"].AsString(),
                "scene-" + std::to_string(BlockSizeOfLaunch(launch.reported)));
      EXPECT_EQ((*json)["head"]["launch_time"].AsInt(),
                static_cast<int64_t>((base + launches[launch.reported].offset) * 1000));
    }
    EXPECT_EQ(ListedLaunches(root, base), launch.listed);
    EXPECT_EQ(RecordFolders(root, base), launch.folders);
  }
  (void)plat::file::RemoveAll(root);
}

}  // namespace
