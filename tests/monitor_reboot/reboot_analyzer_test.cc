// The reboot-cause analyzer within one process: a "next run" is the check
// made again after the analyzer forgot its answers (resetForTesting), so it
// reads the record from disk as a new process would. Time is a fake clock;
// the delayed updates run on the main queue when the test pumps it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <string>

#include "Platform/crash/crash_reporter.h"
#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/foundation/clock.h"
#include "Platform/loader/loader.h"
#include "Platform/runloop/clock_wake.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/system/file.h"
#include "Platform/crash/crash_reporter.h"
#include "monitor/crashblock/TVKZarnBlockMonitorFanOut.h"
#include "monitor/crashblock/TVKZarnCrashBlockMonitor.h"
#include "monitor/lag/TVKZarnBlockMonitorMgr.h"
#include "monitor/reboot/TVKZarnAppRebootAnalyzer.h"
#include "monitor/reboot/TVKZarnAppRebootInfo.h"
#include "monitor/shared/TVKZarnDeviceInfo.h"
#include "monitor/shared/TVKZarnDumpInterface.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"
#include "tests/support/temp_folder.h"
#include "tests/support/fifo_watchdog.h"

namespace {

using Analyzer = TVKZarnAppRebootAnalyzer;

class ZarnRebootAnalyzer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tarvo_test::MakeTempFolder("zarn-reboot");
    ASSERT_FALSE(root_.empty());
    TVKZarnPathUtil::setVexilCacheRootPath(root_);
    TVKZarnCrashBlockFileHandler::resetForTesting();
    Analyzer::resetForTesting();
    Analyzer::checkRebootType();  // the first run: saves this run's facts
  }
  void TearDown() override {
    Analyzer::resetForTesting();
    TVKZarnPathUtil::resetCustomRootForTesting();
    TVKZarnCrashBlockFileHandler::resetForTesting();
    (void)plat::file::RemoveAll(root_);  // best effort clean-up
  }

  static uint64_t NextRun() {
    Analyzer::resetForTesting();
    Analyzer::checkRebootType();
    return Analyzer::lastRebootType();
  }

  // Moves the clock on by `seconds` and runs the main queue until every
  // block due by then has run (a block of ours, due last, says so).
  void AdvanceAndPump(double seconds) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    plat::MainQueue()->After(seconds, [done] { done->store(true); });
    clock_->Advance(seconds + 0.001);
    plat::NotifyClockChanged();
    ASSERT_TRUE(plat::RunLoop::Main().RunUntil([done] { return done->load(); }, 30));
  }

  plat::ScopedFakeClock clock_;
  std::string root_;
};

TEST_F(ZarnRebootAnalyzer, ForegroundCountsOnlyAfterASecondInIt) {
  struct Case {
    const char* name;
    bool leave_at_once;  // a background notice right after the foreground one
    uint64_t type;
  };
  const Case cases[] = {{"stays in the foreground", false, 9}, {"back to the background at once", true, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Analyzer::notifyAppEnterBackground();
    Analyzer::notifyAppEnterForeground();
    if (c.leave_at_once) Analyzer::notifyAppEnterBackground();
    AdvanceAndPump(1.5);
    TVKZarnAppRebootInfo info = Analyzer::currentInfo();
    EXPECT_EQ(info.isAppEnterForeground, !c.leave_at_once);
    EXPECT_EQ(info.isAppEnterBackground, c.leave_at_once);
    EXPECT_EQ(NextRun(), c.type);
  }
}

TEST_F(ZarnRebootAnalyzer, SuspendCheckTellsKilledWhileSuspendedFromStillRunning) {
  struct Case {
    const char* name;
    double until_check_runs;  // seconds between the notice and the check's run
    bool background_fetch;
    uint64_t type;
  };
  const Case cases[] = {
      {"check ran in time", 18, false, 12},
      {"process was suspended", 25, false, 7},
      {"background fetch, suspended", 25, true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.background_fetch) Analyzer::notifyAppBackgroundFetch();
    Analyzer::notifyAppWillSuspend();
    EXPECT_TRUE(Analyzer::currentInfo().isAppWillSuspend);
    AdvanceAndPump(c.until_check_runs);
    EXPECT_EQ(Analyzer::currentInfo().isAppSuspendKilled, c.type == 12);
    EXPECT_EQ(NextRun(), c.type);
  }
}

TEST_F(ZarnRebootAnalyzer, ForegroundClearsTheSuspendKilledMark) {
  Analyzer::notifyAppWillSuspend();
  AdvanceAndPump(18);
  ASSERT_TRUE(Analyzer::currentInfo().isAppSuspendKilled);
  Analyzer::notifyAppEnterForeground();
  AdvanceAndPump(1.5);
  TVKZarnAppRebootInfo info = Analyzer::currentInfo();
  EXPECT_FALSE(info.isAppSuspendKilled);
  EXPECT_FALSE(info.isAppWillSuspend);
  EXPECT_TRUE(info.isAppEnterForeground);
  EXPECT_EQ(NextRun(), 9u);
}

TEST_F(ZarnRebootAnalyzer, BlockFlagSavesOnlyOnChangeAndKeepsTheDumpPath) {
  Analyzer::notifyAppEnterForeground();
  AdvanceAndPump(1.5);
  struct Step {
    bool blocked;
    uint64_t saves;  // saves this step adds
  };
  const Step steps[] = {{true, 1}, {true, 0}, {false, 1}, {false, 0}, {true, 1}};
  for (const Step& step : steps) {
    uint64_t before = Analyzer::saveCountForTesting();
    Analyzer::isForegroundMainThreadBlock(step.blocked);
    EXPECT_EQ(Analyzer::saveCountForTesting() - before, step.saves);
    EXPECT_EQ(Analyzer::currentInfo().isAppMainThreadBlocked, step.blocked);
  }
  Analyzer::setDumpFileName("/dumps/2001/block.json");
  EXPECT_EQ(NextRun(), 11u);
  EXPECT_EQ(Analyzer::lastDumpFileName(), "/dumps/2001/block.json");

  // Unblocked before the end: 9, and the dump path is cleared.
  Analyzer::notifyAppEnterForeground();
  AdvanceAndPump(1.5);
  Analyzer::isForegroundMainThreadBlock(true);
  Analyzer::setDumpFileName("/dumps/2001/other.json");
  Analyzer::isForegroundMainThreadBlock(false);
  EXPECT_EQ(Analyzer::currentInfo().dumpFileName, std::string());
  EXPECT_EQ(NextRun(), 9u);
  EXPECT_EQ(Analyzer::lastDumpFileName(), "");
}

TEST_F(ZarnRebootAnalyzer, SavedRecordsDecideInTheirOrder) {
  const std::string uuid = plat::loader::AppUUID();
  const std::string os = TVKZarnDeviceInfo::systemVersion();
  const uint64_t now = static_cast<uint64_t>(plat::GetClock().Now());
  auto base = [&] {
    TVKZarnAppRebootInfo info;
    info.appUUID = uuid;
    info.osVersion = os;
    info.appLaunchTime = now;
    return info;
  };
  struct Case {
    const char* name;
    void (*change)(TVKZarnAppRebootInfo&);
    uint64_t type;
  };
  const Case cases[] = {
      {"nothing recorded", [](TVKZarnAppRebootInfo&) {}, 10},
      {"new image and a crash", [](TVKZarnAppRebootInfo& i) { i.appUUID = "OTHER"; i.isAppCrashed = true; }, 4},
      {"quit by user and exit", [](TVKZarnAppRebootInfo& i) { i.isAppQuitByUser = i.isAppQuitByExit = true; }, 6},
      {"exit and new image", [](TVKZarnAppRebootInfo& i) { i.isAppQuitByExit = true; i.appUUID = "OTHER"; }, 5},
      {"new image", [](TVKZarnAppRebootInfo& i) { i.appUUID = "OTHER"; i.isAppEnterBackground = true; }, 2},
      {"no image recorded", [](TVKZarnAppRebootInfo& i) { i.appUUID.reset(); i.isAppEnterBackground = true; }, 8},
      {"new OS", [](TVKZarnAppRebootInfo& i) { i.osVersion = "0.0.0"; i.isAppEnterForeground = true; }, 1},
      {"booted since", [](TVKZarnAppRebootInfo& i) { i.appLaunchTime = 1; i.isAppEnterForeground = true; }, 3},
      {"fetch before new OS", [](TVKZarnAppRebootInfo& i) { i.isAppBackgroundFetch = true; i.osVersion = "0"; }, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVKZarnAppRebootInfo info = base();
    c.change(info);
    info.userScene = std::string("scene of ") + c.name;
    ASSERT_TRUE(info.archiveToFile(TVKZarnAppRebootInfo::infoPath()).ok());
    EXPECT_EQ(NextRun(), c.type);
    EXPECT_EQ(Analyzer::userSceneOfLastRun(), std::string("scene of ") + c.name);
    EXPECT_EQ(Analyzer::lastAppLaunchTime(), info.appLaunchTime);
    EXPECT_EQ(Analyzer::isAfterLastLaunchUserRebootDevice(), c.type == 3);
    // This run's record starts clean with this run's facts.
    TVKZarnAppRebootInfo fresh;
    ASSERT_TRUE(fresh.unarchiveFromFile(TVKZarnAppRebootInfo::infoPath()));
    EXPECT_FALSE(fresh.isAppCrashed || fresh.isAppQuitByUser || fresh.isAppQuitByExit || fresh.isAppEnterBackground ||
                 fresh.isAppEnterForeground || fresh.isAppBackgroundFetch);
    EXPECT_EQ(fresh.appUUID, uuid);
    EXPECT_EQ(fresh.osVersion, os);
    EXPECT_EQ(fresh.appLaunchTime, now);
    EXPECT_EQ(fresh.userScene, std::string());
  }
}

TEST_F(ZarnRebootAnalyzer, CrashMarkIsReadAsACrashOnce) {
  Analyzer::notifyAppEnterForeground();
  AdvanceAndPump(1.5);
  Analyzer::notifyAppCrashed();
  EXPECT_TRUE(plat::file::Exists(Analyzer::crashMarkPath()));
  EXPECT_EQ(NextRun(), 4u);
  EXPECT_FALSE(plat::file::Exists(Analyzer::crashMarkPath()));
  EXPECT_EQ(NextRun(), 10u);
}

// Something else at the analyzer's state files: a FIFO (whose open would
// wait for a peer for ever), a link (whose target a truncation or a save
// would change), a folder. The next run's check reads the record and a
// crash notice makes the mark without waiting, and a link's target stays
// as it was.
TEST_F(ZarnRebootAnalyzer, ForeignFilesAtItsStateFilesAreNeitherWaitedForNorWrittenThrough) {
  const std::string victim = root_ + "/victim";
  struct Case {
    const char* name;
    std::string path;
    bool crash_mark;  // planted before the crash notice, else before the check
    enum { kFifo, kLink, kFolder } kind;
  } cases[] = {
      {"FIFO at the crash mark", Analyzer::crashMarkPath(), true, Case::kFifo},
      {"link at the crash mark", Analyzer::crashMarkPath(), true, Case::kLink},
      {"folder at the crash mark", Analyzer::crashMarkPath(), true, Case::kFolder},
      {"FIFO at the record", TVKZarnAppRebootInfo::infoPath(), false, Case::kFifo},
      {"link at the record", TVKZarnAppRebootInfo::infoPath(), false, Case::kLink},
      {"folder at the record", TVKZarnAppRebootInfo::infoPath(), false, Case::kFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plat::file::WriteFileAtomically(victim, "someone else's\n", 0600).ok());
    auto plant = [&] {
      (void)plat::file::RemoveAll(c.path);  // nothing there is as good
      switch (c.kind) {
        case Case::kFifo:
          ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0);
          break;
        case Case::kLink:
          ASSERT_EQ(symlink(victim.c_str(), c.path.c_str()), 0);
          break;
        case Case::kFolder:
          ASSERT_TRUE(plat::file::CreateFolders(c.path, 0700).ok());
          break;
      }
    };
    if (!c.crash_mark) plant();
    EXPECT_TRUE(tarvo_test::FinishesWithoutWaitingOnFifos(
        [] {
          Analyzer::resetForTesting();
          Analyzer::checkRebootType();
        },
        {c.path}));
    if (c.crash_mark) plant();
    EXPECT_TRUE(tarvo_test::FinishesWithoutWaitingOnFifos([] { Analyzer::notifyAppCrashed(); }, {c.path}));
    std::string text;
    ASSERT_TRUE(plat::file::ReadFile(victim, 100, &text).ok());
    EXPECT_EQ(text, "someone else's\n");
    (void)plat::file::RemoveAll(c.path);
  }
}

TEST_F(ZarnRebootAnalyzer, NoticesAreSavedAsTheyHappen) {
  Analyzer::setUserScene("checkout");
  Analyzer::notifyAppQuitByUser();
  TVKZarnAppRebootInfo saved;
  ASSERT_TRUE(saved.unarchiveFromFile(TVKZarnAppRebootInfo::infoPath()));
  EXPECT_EQ(saved.userScene, "checkout");
  EXPECT_TRUE(saved.isAppQuitByUser);
}

std::string DumpWithFrames(const std::vector<const char*>& objects) {
  plat::Value contents = plat::Value::MakeArray();
  for (const char* object : objects) contents.Push(plat::Value::MakeObject({{"object_name", plat::Value(object)}}));
  plat::Value thread = plat::Value::MakeObject({{"backtrace", plat::Value::MakeObject({{"contents", contents}})}});
  plat::Value threads = plat::Value::MakeArray();
  threads.Push(thread);
  return plat::Value::MakeObject({{"crash", plat::Value::MakeObject({{"threads", threads}})}}).ToJson();
}

TEST_F(ZarnRebootAnalyzer, TwoLagDumpsInTheMessageServiceOfTodayMeanAnXpcLag) {
  const std::string xpc = DumpWithFrames({"app", "libxpc.dylib", "libxpc.dylib"});
  // Dumps that do not count: other frames only, no threads, no crash, no JSON.
  (void)TVKZarnDumpInterface::saveDump(DumpWithFrames({"app", "libc.so.6"}), 2001, "A1");
  (void)TVKZarnDumpInterface::saveDump(R"({"crash":{"threads":[]}})", 2002, "A2");
  (void)TVKZarnDumpInterface::saveDump(R"({"report":{}})", 2007, "A3");
  (void)TVKZarnDumpInterface::saveDump("not json", 2009, "A4");
  (void)TVKZarnDumpInterface::saveDump(xpc, 2003, "A5");  // a type the check does not read
  EXPECT_FALSE(Analyzer::checkXPCReboot());
  (void)TVKZarnDumpInterface::saveDump(xpc, 2001, "B1");
  EXPECT_EQ(Analyzer::checkXPCLagFile(2001, TVKZarnDayText(plat::GetClock().Now())), 1u);
  EXPECT_FALSE(Analyzer::checkXPCReboot());
  (void)TVKZarnDumpInterface::saveDump(xpc, 2010, "B2");
  EXPECT_TRUE(Analyzer::checkXPCReboot());
}

}  // namespace

namespace {

// The lag monitor's one delegate tells the analyzer of foreground blocks and
// their dumps whether or not a crash-block monitor is alive behind it (the
// agent's own is let go at once; a host's plugin keeps one).
TEST_F(ZarnRebootAnalyzer, TheLagMonitorsDelegatePassesForegroundBlocksAndTheirDumps) {
  Analyzer::notifyAppEnterForeground();
  AdvanceAndPump(1.5);
  TVKZarnBlockMonitorMgr& mgr = TVKZarnBlockMonitorMgr::shareInstance();
  TVKZarnBlockMonitorDelegate& lag_delegate = *TVKZarnBlockMonitorFanOut::shared();
  struct Case {
    uint32_t type;
    bool blocked;             // the analyzer's block flag afterwards
    const char* dump;         // the record's dump path afterwards
  };
  const Case cases[] = {
      {2001, true, "/d/2001.json"},  // a foreground main-thread block
      {2002, false, ""},             // not one: unblocks and clears the path
      {2003, true, "/d/2003.json"},  // a CPU-high block
      {2007, false, ""},
  };
  for (bool monitor_alive : {false, true}) {
    auto monitor = std::make_shared<TVKZarnCrashBlockMonitor>();
    if (monitor_alive) TVKZarnBlockMonitorFanOut::shared()->join(monitor);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.type) + (monitor_alive ? " with a monitor" : " without one"));
      lag_delegate.onBlockMonitorEnterNextCheckWithDumpType(mgr, c.type);
      lag_delegate.onBlockMonitorGetDumpFile(mgr, "/d/" + std::to_string(c.type) + ".json", c.type);
      TVKZarnAppRebootInfo info = Analyzer::currentInfo();
      EXPECT_EQ(info.isAppMainThreadBlocked, c.blocked);
      EXPECT_EQ(info.dumpFileName, std::string(c.dump));
    }
  }
}

TEST_F(ZarnRebootAnalyzer, InstallAfterABlockedEndRetypesThatRunsDump) {
  Analyzer::notifyAppEnterForeground();
  AdvanceAndPump(1.5);
  const std::string dump = TVKZarnDumpInterface::saveDump(
      R"({"crash":{"error":{"user_reported":{"dump_type":2001}},"threads":[]}})", 2001, "BLOCKED").value_or("");
  ASSERT_TRUE(plat::file::Exists(dump));
  Analyzer::isForegroundMainThreadBlock(true);
  Analyzer::setDumpFileName(dump);
  ASSERT_EQ(NextRun(), 11u);

  plat::crash::CrashReporter::Shared().SetStoreFolder(root_ + "/CrashReports");
  auto monitor = std::make_shared<TVKZarnCrashBlockMonitor>();
  (void)monitor->installCrashReporter(false);  // the outcome is not what this test looks at
  EXPECT_FALSE(plat::file::Exists(dump));
  EXPECT_TRUE(TVKZarnCrashBlockFileHandler::getLagReportIDWithType(2001, "").empty());
  EXPECT_EQ(TVKZarnCrashBlockFileHandler::getLagReportIDWithType(2010, "").size(), 1u);
}

}  // namespace

namespace {

// The build id as the binary tools read it from the executable's notes.
std::string BuildIdFromReadelf() {
  std::string command = "readelf -n /proc/" + std::to_string(getpid()) + "/exe 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe)) out += buffer;
  pclose(pipe);
  const std::string key = "Build ID: ";
  size_t at = out.find(key);
  if (at == std::string::npos) return {};
  size_t end = out.find_first_of("\r\n", at);
  return out.substr(at + key.size(), end - at - key.size());
}

TEST(ZarnAppUuid, IsTheMainExecutablesBuildIdInUuidForm) {
  const std::string expected_hex = BuildIdFromReadelf();
  ASSERT_GE(expected_hex.size(), 32u) << "the test executable carries no GNU build id";
  EXPECT_EQ(plat::loader::MainImageBuildIdText(), expected_hex);
  // The image records' form: the first 16 bytes as 32 lower-case
  // hexadecimal digits.
  std::string uuid = plat::loader::AppUUID();
  ASSERT_EQ(uuid.size(), 32u) << uuid;
  std::string expected;
  for (size_t i = 0; i < 32; ++i) {
    expected.push_back(static_cast<char>(tolower(static_cast<unsigned char>(expected_hex[i]))));
  }
  EXPECT_EQ(uuid, expected);
  EXPECT_EQ(&plat::loader::AppUUID(), &plat::loader::AppUUID());  // one text for the life of the process
}

}  // namespace
