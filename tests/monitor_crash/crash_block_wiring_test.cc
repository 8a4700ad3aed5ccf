// The crash-block monitor joined to the lag monitor: its delegate
// forwarding, the lag monitor it starts and drives, the point callbacks it
// hands to the crash reporter, and a real main-thread block from the lag
// monitor's dump to the "longTask" event of the next installation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/crash/crash_reporter.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "Platform/ui/application.h"
#include "core/event/TVKCrashContext.h"
#include "core/event/TVKEventKeys.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKDispatchQueue.h"
#include "monitor/crash/TVKCapturePerformanceService.h"
#include "monitor/crash/TVKPerformanceReportInbox.h"
#include "monitor/crashblock/TVKZarnBlockMonitorFanOut.h"
#include "monitor/crashblock/TVKZarnCrashBlockMonitor.h"
#include "monitor/lag/TVKZarnBlockMonitorMgr.h"
#include "monitor/lag/TVKZarnPointData.h"
#include "monitor/shared/TVKZarnDumpInterface.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"
#include "tests/core_event/event_test_support.h"
#include "tests/monitor_lag/lag_test_support.h"

namespace {

TVKZarnBlockMonitorMgr& Mgr() { return TVKZarnBlockMonitorMgr::shareInstance(); }

// Records every call as one line of text.
class RecordingDelegate : public TVKZarnCrashBlockMonitorDelegate {
 public:
  void onCrashBlockMonitorBeginDumpBlockTimeRunloopThreshold(uint32_t type, uint64_t block_time,
                                                             uint32_t threshold) override {
    Add("begin3 " + std::to_string(type) + " " + std::to_string(block_time) + " " + std::to_string(threshold));
  }
  void onCrashBlockMonitorEnterNextCheckWithDumpType(uint32_t type) override { Add("check " + std::to_string(type)); }
  void onCrashBlockMonitorGetDumpFile(const std::optional<std::string>& path, uint32_t type) override {
    // While the dump is being handed out the point data is current.
    point_frames_during_dump = dump_pointThreadCallback(nullptr, 0);
    Add("file " + path.value_or("(none)") + " " + std::to_string(type));
  }
  void onCrashBlockMonitorDumpTypeFilter(uint32_t type, uint32_t filter) override {
    Add("filter " + std::to_string(type) + " " + std::to_string(filter));
  }
  std::optional<plat::Value> onCrashBlockMonitorGetCustomUserInfoForDumpType(uint32_t type) override {
    Add("userinfo " + std::to_string(type));
    return plat::Value::MakeObject({{"scene", plat::Value("checkout")}});
  }
  void onCrashBlockMonitorCurrentCPUTooHigh() override { Add("cpu-now"); }
  void onCrashBlockMonitorIntervalCPUTooHigh() override { Add("cpu-interval"); }
  void onCrashBlockMonitorThermalStateElevated() override { Add("thermal"); }
  void onCrashBlockMonitorMainThreadBlock() override { Add("block"); }
  void onCrashBlockMonitorMemoryExcessive() override { Add("memory"); }
  void onCrashBlockMonitorRunloopHangDetected(uint64_t hang) override { Add("hang " + std::to_string(hang)); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  std::atomic<size_t> point_frames_during_dump{0};

 protected:
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A delegate that has only the short begin-dump method.
class ShortFormDelegate : public RecordingDelegate {
 public:
  void onCrashBlockMonitorBeginDumpBlockTimeRunloopThreshold(uint32_t type, uint64_t block_time,
                                                             uint32_t threshold) override {
    TVKZarnCrashBlockMonitorDelegate::onCrashBlockMonitorBeginDumpBlockTimeRunloopThreshold(type, block_time,
                                                                                            threshold);
  }
  void onCrashBlockMonitorBeginDumpBlockTime(uint32_t type, uint64_t block_time) override {
    Add("begin2 " + std::to_string(type) + " " + std::to_string(block_time));
  }
};

TEST(CrashBlockMonitorForwardingTest, EachLagNotificationReachesTheDelegateAsItsOwnCall) {
  auto monitor = std::make_shared<TVKZarnCrashBlockMonitor>();
  auto delegate = std::make_shared<RecordingDelegate>();
  monitor->setDelegate(delegate);
  TVKZarnBlockMonitorDelegate& as_lag = *monitor;
  TVKZarnBlockMonitorMgr& mgr = Mgr();
  const struct {
    std::function<void()> notify;
    std::string expected;
  } cases[] = {
      {[&] { as_lag.onBlockMonitorEnterNextCheckWithDumpType(mgr, 2002); }, "check 2002"},
      {[&] { as_lag.onBlockMonitorBeginDump(mgr, 2001, 3500000, 2000000); }, "begin3 2001 3500000 2000000"},
      {[&] { as_lag.onBlockMonitorDumpTypeFilter(mgr, 2001, 3); }, "filter 2001 3"},
      {[&] { as_lag.onBlockMonitorGetDumpFile(mgr, std::string("/d/x.json"), 2007); }, "file /d/x.json 2007"},
      {[&] { as_lag.onBlockMonitorGetDumpFile(mgr, std::nullopt, 2001); }, "file (none) 2001"},
      {[&] { (void)as_lag.onBlockMonitorGetCustomUserInfoForDumpType(mgr, 2003); }, "userinfo 2003"},
      {[&] { as_lag.onBlockMonitorCurrentCPUTooHigh(mgr); }, "cpu-now"},
      {[&] { as_lag.onBlockMonitorIntervalCPUTooHigh(mgr); }, "cpu-interval"},
      {[&] { as_lag.onBlockMonitorThermalStateElevated(mgr); }, "thermal"},
      {[&] { as_lag.onBlockMonitorMainThreadBlock(mgr); }, "block"},
      {[&] { as_lag.onBlockMonitorMemoryExcessive(mgr); }, "memory"},
      {[&] { as_lag.onBlockMonitorRunloopHangDetected(mgr, 420000); }, "hang 420000"},
  };
  for (const auto& c : cases) {
    delegate->Clear();
    c.notify();
    EXPECT_EQ(delegate->Calls(), std::vector<std::string>({c.expected}));
  }
  const auto info = as_lag.onBlockMonitorGetCustomUserInfoForDumpType(mgr, 2001);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["scene"].AsString(), "checkout");

  // Only the short form: it is called instead of the three-argument one.
  auto short_form = std::make_shared<ShortFormDelegate>();
  monitor->setDelegate(short_form);
  as_lag.onBlockMonitorBeginDump(mgr, 2002, 2100000, 2000000);
  EXPECT_EQ(short_form->Calls(), std::vector<std::string>({"begin2 2002 2100000"}));

  // A delegate that is gone hears nothing and answers nothing.
  short_form.reset();
  for (const auto& c : cases) c.notify();
  EXPECT_FALSE(as_lag.onBlockMonitorGetCustomUserInfoForDumpType(mgr, 2001).has_value());
}

TEST(CrashBlockPointDataTest, CallbacksAnswerThePublishedValueCutToTheCallersBuffer) {
  TVKZarnPointData::PublishMainThread({0x10, 0x20, 0x30}, {3, 2, 1}, "{\"p\":1}");
  uint64_t frames[2] = {};
  EXPECT_EQ(dump_pointThreadCallback(frames, 2), 3u);  // the whole length, two copied
  EXPECT_EQ(frames[0], 0x10u);
  EXPECT_EQ(frames[1], 0x20u);
  int32_t repeats[3] = {};
  EXPECT_EQ(dump_pointThreadRepeatNumberCallback(repeats, 3), 3u);
  EXPECT_EQ(std::vector<int32_t>(repeats, repeats + 3), std::vector<int32_t>({3, 2, 1}));
  char profile[16] = {};
  ASSERT_EQ(dump_pointThreadProfileCallback(profile, sizeof profile), 7u);
  EXPECT_EQ(std::string(profile, 7), "{\"p\":1}");

  TVKZarnPointData::PublishCpuHeavyThreads({{{0xA1, 0xA2}, 93.5f}, {{0xB1}, 40.0f}});
  EXPECT_EQ(dump_pointCpuHighThreadCountCallback(), 2u);
  float values[4] = {};
  EXPECT_EQ(dump_pointCpuHighThreadArrayCallBack(values, 4), 2u);
  EXPECT_FLOAT_EQ(values[0], 93.5f);
  EXPECT_FLOAT_EQ(values[1], 40.0f);
  uint64_t heavy[4] = {};
  EXPECT_EQ(dump_pointCPUHighThreadCallback(1, heavy, 4), 1u);
  EXPECT_EQ(heavy[0], 0xB1u);
  EXPECT_EQ(dump_pointCPUHighThreadCallback(2, heavy, 4), 0u);    // no third thread
  EXPECT_EQ(dump_pointCPUHighThreadCallback(999, heavy, 4), 0u);  // far outside

  // Longer than the prepared memory: cut, never written past it.
  std::vector<uint64_t> deep(TVKZarnPointData::kMaxStackFrames + 50, 7);
  TVKZarnPointData::PublishMainThread(deep, {}, "");
  EXPECT_EQ(dump_pointThreadCallback(nullptr, 0), TVKZarnPointData::kMaxStackFrames);

  TVKZarnPointData::ClearMainThread();
  TVKZarnPointData::ClearCpuHeavyThreads();
  EXPECT_EQ(dump_pointThreadCallback(frames, 2), 0u);
  EXPECT_EQ(dump_pointThreadRepeatNumberCallback(repeats, 3), 0u);
  EXPECT_EQ(dump_pointThreadProfileCallback(profile, sizeof profile), 0u);
  EXPECT_EQ(dump_pointCpuHighThreadCountCallback(), 0u);
  EXPECT_EQ(dump_pointCpuHighThreadArrayCallBack(values, 4), 0u);
}

// A reader never sees half of one publication and half of another: every
// published stack of length n holds n everywhere.
TEST(CrashBlockPointDataTest, AReaderDuringPublicationsSeesOneWholeValue) {
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> whole{0};
  std::thread reader([&] {
    uint64_t frames[TVKZarnPointData::kMaxStackFrames];
    while (!done.load()) {
      const size_t n = dump_pointThreadCallback(frames, TVKZarnPointData::kMaxStackFrames);
      if (n == 0) continue;
      bool ok = true;
      for (size_t i = 0; i < n; ++i) ok = ok && frames[i] == n;
      (ok ? whole : torn).fetch_add(1);
    }
  });
  for (int round = 0; round < 20000; ++round) {
    const size_t n = 1 + static_cast<size_t>(round) % TVKZarnPointData::kMaxStackFrames;
    TVKZarnPointData::PublishMainThread(std::vector<uint64_t>(n, n), {}, "");
  }
  // The reader has had its chance at least once after the last publication.
  while (whole.load() + torn.load() == 0) std::this_thread::yield();
  done = true;
  reader.join();
  TVKZarnPointData::ClearMainThread();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(whole.load(), 0);
}

// Every test owns its folders, a fake clock on which the lag monitor's
// thread is stepped, and the process-wide lag monitor, stopped after it.
class CrashBlockWiringTest : public tvk_test::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    char tmpl[] = "/tmp/tarvo-wiring-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    plat::SetFolderRootsForTesting(root_ + "/data", root_ + "/cache");
    plat::crash::CrashReporter::Shared().SetStoreFolder(root_ + "/store");
    plat::crash::CrashReporter::Shared().SetBundleName("wiretest");
    TVKOptions::shared()->setServiceId(std::string("svc"));  // the agent's folders are its service id's
    TVKZarnPathUtil::setVexilCacheRootPath(root_ + "/cache/Vexil");
    TVKZarnCrashBlockFileHandler::resetForTesting();
    TVKCrashContext::shared().ResetForTest();
    TVKZarnBlockMonitorMgr::resetProcessStateForTesting();
    plat::Application::Shared().SetStateForTesting(plat::ApplicationState::kInactive);
    Mgr().setSleepFunctionForTesting([this](uint64_t micros) { sleeper_.Sleep(micros); });
  }
  void TearDown() override {
    sleeper_.Open();
    Mgr().stop();
    Mgr().setSleepFunctionForTesting(nullptr);
    Mgr().setDelegate(nullptr);
    Mgr().resetConfiguration(TVKZarnBlockMonitorConfiguration::defaultConfig());
    TVKZarnFilterStackHandler::WaitForSavesForTesting();
    TVKZarnPathUtil::resetCustomRootForTesting();
    TVKZarnCrashBlockFileHandler::resetForTesting();
    plat::SetFolderRootsForTesting(std::nullopt, std::nullopt);
    (void)plat::file::RemoveAll(root_);  // a temporary folder
    HubTest::TearDown();
  }

  // One pass of the main run loop that stalls while the lag monitor runs
  // `steps` sleeps, then `extra_seconds` more.
  void StallFor(int steps, double extra_seconds) {
    plat::RunLoop::Main().PostTask([&] {
      std::thread stepper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the main thread is inside join() by then
        for (int i = 0; i < steps; ++i) sleeper_.Step();
        clock_.clock().Advance(extra_seconds);
      });
      stepper.join();
    });
    plat::RunLoop::Main().RunOnce();
  }

  std::vector<std::string> DumpFiles(uint32_t type) {
    std::vector<std::string> names;
    if (!plat::file::ListFolder(TVKZarnCrashBlockFileHandler::diretoryOfUserDumpWithType(type), &names).ok()) return {};
    return names;
  }

  std::string root_;
  lag_test::StepSleeper sleeper_{clock_.clock()};
};

TEST_F(CrashBlockWiringTest, EnablingStartsTheSharedLagMonitorWithTheMonitorsConfigurationAndJoinsItsDelegate) {
  auto monitor = std::make_shared<TVKZarnCrashBlockMonitor>();
  auto host = std::make_shared<RecordingDelegate>();
  monitor->setDelegate(host);
  // Before enabling there is no lag monitor to pass anything to.
  EXPECT_EQ(monitor->blockMonitor(), nullptr);
  EXPECT_FALSE(monitor->setRunloopThreshold(1500000));
  EXPECT_FALSE(monitor->generateLiveReportWithDumpType(2001, "r", true).has_value());

  auto config = TVKZarnBlockMonitorConfiguration::defaultConfig();
  config->runloopTimeOut = 1000000;
  config->bRunloopDynamicThreshold = true;
  monitor->bmConfiguration = config;
  monitor->enableBlockMonitor();  // the reporter was not installed: logged, and it goes on
  EXPECT_EQ(monitor->blockMonitor(), &Mgr());
  EXPECT_TRUE(Mgr().isRunning());
  // The lag monitor's one delegate passes its notices on to this monitor.
  ASSERT_EQ(Mgr().delegate(), TVKZarnBlockMonitorFanOut::shared());
  Mgr().delegate()->onBlockMonitorMainThreadBlock(Mgr());
  EXPECT_EQ(host->Calls(), std::vector<std::string>({"block"}));
  EXPECT_EQ(TVKZarnBlockMonitorMgr::runLoopTimeOut(), 1000000u);
  EXPECT_EQ(TVKZarnBlockMonitorMgr::checkPeriodTime(), 500000u);

  // Pass-throughs reach the running lag monitor.
  EXPECT_TRUE(monitor->setRunloopThreshold(1500000));
  EXPECT_EQ(TVKZarnBlockMonitorMgr::runLoopTimeOut(), 1500000u);
  EXPECT_FALSE(monitor->setRunloopThreshold(350000));
  EXPECT_TRUE(monitor->recoverRunloopThreshold());
  EXPECT_EQ(TVKZarnBlockMonitorMgr::runLoopTimeOut(), 1000000u);
  const auto live = monitor->generateLiveReportWithDumpType(2003, "live", true);
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(plat::file::Exists(*live));

  // Off the main thread start and stop leave the monitor as it is.
  std::thread([&] { monitor->stopBlockMonitor(); }).join();
  EXPECT_TRUE(Mgr().isRunning());
  sleeper_.Open();
  monitor->stopBlockMonitor();
  EXPECT_FALSE(Mgr().isRunning());

  // Released by its owner, it hears nothing any more.
  monitor.reset();
  host->Clear();
  Mgr().delegate()->onBlockMonitorMainThreadBlock(Mgr());
  EXPECT_TRUE(host->Calls().empty());
}

// A live report without a path of its own goes to the crash reporter's
// store: a user dump of the type, the main thread first as the stalled one.
TEST_F(CrashBlockWiringTest, ALiveReportWithoutAPathOfItsOwnGoesToTheStore) {
  auto monitor = std::make_shared<TVKZarnCrashBlockMonitor>();
  monitor->enableBlockMonitor();
  auto& reporter = plat::crash::CrashReporter::Shared();
  ASSERT_TRUE(reporter.ReportIds().empty());
  EXPECT_FALSE(monitor->generateLiveReportWithDumpType(2002, "live", false).has_value());  // no path was asked for
  const auto ids = reporter.ReportIds();
  ASSERT_EQ(ids.size(), 1u);
  const auto report = reporter.ReadReport(std::stoull(ids[0], nullptr, 16));
  ASSERT_TRUE(report.has_value());
  const plat::Value& error = (*report)["crash"]["error"];
  EXPECT_EQ(error["reason"].AsString(), "live");
  EXPECT_EQ(error["user_reported"]["name"].AsString(), "2002");
  EXPECT_EQ(error["user_reported"]["dump_type"].AsInt(), 2002);
  const plat::Value& main = (*report)["crash"]["threads"].At(0);
  EXPECT_TRUE(main["crashed"].AsBool());
  EXPECT_EQ(main["name"].AsString(), "main");
  EXPECT_FALSE((*report)["binary_images"].empty());
  sleeper_.Open();
  monitor->stopBlockMonitor();
}

TEST_F(CrashBlockWiringTest, AKeptMonitorForwardsARealBlockAndThePointDataIsCurrentOnlyDuringTheDump) {
  auto monitor = std::make_shared<TVKZarnCrashBlockMonitor>();
  auto host = std::make_shared<RecordingDelegate>();
  monitor->setDelegate(host);
  auto config = TVKZarnBlockMonitorConfiguration::defaultConfig();
  config->bMainThreadHandle = true;  // the point stack comes from the sampling ring
  monitor->bmConfiguration = config;
  monitor->enableBlockMonitor();
  ASSERT_EQ(sleeper_.Step(), 5000000u);  // the first sleep
  plat::Application::Shared().DidBecomeActive();
  StallFor(70, 0);  // 3.5 s of 50 ms sampling sleeps

  const std::vector<std::string> calls = host->Calls();
  std::map<std::string, int> seen;
  std::string file_call;
  for (const auto& call : calls) {
    seen[call.substr(0, call.find(' '))]++;
    if (call.rfind("file ", 0) == 0) file_call = call;
  }
  EXPECT_EQ(seen["begin3"], 1);
  EXPECT_EQ(seen["file"], 1);
  EXPECT_EQ(seen["block"], 1);
  EXPECT_GE(seen["check"], 4);  // 2000 after the first sleep, at 1 s, 2 s; 2001 at 3 s
  const std::vector<std::string> files = DumpFiles(2001);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(file_call, "file " + TVKZarnCrashBlockFileHandler::diretoryOfUserDumpWithType(2001) + "/" + files[0] +
                           " 2001");
  EXPECT_GE(host->point_frames_during_dump.load(), 2u);
  EXPECT_EQ(dump_pointThreadCallback(nullptr, 0), 0u);  // freed after the dump
}

// The agent's flow: the first installation of a crash or long-task service
// installs the crash reporter with the lag monitor's point callbacks and
// starts the lag monitor; a 3.5 s main-thread block while active is dumped
// as 2001 with the stamp of the moment, and the next installation's drain
// turns it into one "longTask" event of the blocked session and deletes
// the file.
TEST_F(CrashBlockWiringTest, AMainThreadBlockBecomesOneLongTaskEventAtTheNextInstallation) {
  auto options = TVKOptions::shared();
  auto& reporter = plat::crash::CrashReporter::Shared();
  auto first = TVKCaptureCrashService::captureService(options, hub_);
  first->onInstall(nullptr);
  options->dispatchQueue()->dispatchSync([] {});  // its drain found nothing
  ASSERT_TRUE(Mgr().isRunning());
  EXPECT_TRUE(reporter.installed());
  const plat::crash::PointCallbacks points = reporter.point_callbacks();
  EXPECT_EQ(points.stack_cursor, &dump_pointThreadCallback);
  EXPECT_EQ(points.repeat_counts, &dump_pointThreadRepeatNumberCallback);
  EXPECT_EQ(points.profile, &dump_pointThreadProfileCallback);
  EXPECT_EQ(points.cpu_heavy_cursors, &dump_pointCPUHighThreadCallback);
  EXPECT_EQ(points.cpu_heavy_count, &dump_pointCpuHighThreadCountCallback);
  EXPECT_EQ(points.cpu_heavy_values, &dump_pointCpuHighThreadArrayCallBack);
  // The installation step let its crash-block monitor go: the lag
  // monitor's one delegate is left, with nobody behind it.
  EXPECT_EQ(Mgr().delegate(), TVKZarnBlockMonitorFanOut::shared());
  EXPECT_TRUE(producer_->events().empty());

  ASSERT_EQ(sleeper_.Step(), 5000000u);
  plat::Application::Shared().DidBecomeActive();
  TVKActivityData::shared().setSessionId(tvk_test::kSampledSession);
  StallFor(3, 0.5);
  TVKActivityData::shared().setSessionId("a-later-session");

  // Writer and reader agree on folder and name. No crash-block plugin reads
  // the lag monitor's folder, so the dump has moved to the agent's own.
  EXPECT_EQ(TVKCapturePerformanceService::directoryOfUserDumpWithType(2001), root_ + "/cache/Vexil/CrashBlock/2001");
  EXPECT_TRUE(DumpFiles(2001).empty());
  const std::string folder = *TVKPerformanceReportInbox::dumpFolder(2001);
  std::vector<std::string> files;
  ASSERT_TRUE(plat::file::ListFolder(folder, &files).ok());
  ASSERT_EQ(files.size(), 1u);
  const std::regex name("^wiretest-report-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}-" +
                        TVKZarnDayText(plat::GetClock().Now()) + "-2001\\.json$");
  EXPECT_TRUE(std::regex_match(files[0], name)) << files[0];
  EXPECT_EQ(reporter.ReportIdsInFolder(folder).size(), 1u);

  // The next installation (a later run would do the same at its start).
  auto next = TVKCaptureLongTaskService::captureService(options, hub_);
  next->onInstall(nullptr);
  options->dispatchQueue()->dispatchSync([] {});
  const auto events = producer_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0][kTVKEventType].AsString(), "longTask");
  EXPECT_EQ(events[0][kTVKLongTaskType].AsString(), "main_thread");
  EXPECT_EQ(events[0][kTVKLongTaskMessage].AsString(), "MainThreadBlock");
  // The dump carries the context of the block, not of the drain.
  EXPECT_EQ(events[0][kTVKSessionId].AsString(), tvk_test::kSampledSession);
  // The main thread's stack is the event's, marked as the stalled thread.
  const std::string stack = events[0][kTVKLongTaskStackTrace].AsString();
  EXPECT_NE(stack.find("Crashed"), std::string::npos) << stack;
  EXPECT_NE(stack.find("0x"), std::string::npos) << stack;
  EXPECT_TRUE(reporter.ReportIdsInFolder(folder).empty());
  reporter.SetReportCallback(nullptr);
}

}  // namespace
