// The lag monitor end to end: a real main run loop pass that stalls while
// the monitor thread is stepped on a fake clock.
#include "monitor/lag/TVKZarnBlockMonitorMgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "Platform/runloop/run_loop.h"
#include "Platform/system/bundle.h"
#include "Platform/ui/application.h"
#include "Platform/system/process_info.h"
#include "lag_test_support.h"
#include "tests/support/fifo_watchdog.h"
#include "monitor/memory/tvk_zarn_logger_internal.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

using lag_test::ScopedCacheRoot;
using lag_test::StepSleeper;

struct Event {
  enum Kind { kCheck, kFilter, kDump } kind;
  uint32_t type = 0;
  uint32_t filter = 0;
  double at = 0;  // fake boot seconds
  std::optional<std::string> path;
  bool out_of_allocation_log = false;  // the reporting thread's ignore flag
};

class Recorder : public TVKZarnBlockMonitorDelegate {
 public:
  void onBlockMonitorEnterNextCheckWithDumpType(TVKZarnBlockMonitorMgr&, uint32_t type) override {
    Add({Event::kCheck, type, 0, plat::GetClock().BootSeconds(), std::nullopt, is_thread_ignoring_logging()});
  }
  void onBlockMonitorDumpTypeFilter(TVKZarnBlockMonitorMgr&, uint32_t type, uint32_t filter) override {
    Add({Event::kFilter, type, filter, plat::GetClock().BootSeconds(), std::nullopt});
  }
  void onBlockMonitorThermalStateElevated(TVKZarnBlockMonitorMgr&) override { ++thermal_elevations; }
  void onBlockMonitorRunloopHangDetected(TVKZarnBlockMonitorMgr&, uint64_t micros) override {
    std::lock_guard<std::mutex> lock(mu_);
    hangs_.push_back(micros);
  }
  std::vector<uint64_t> Hangs() {
    std::lock_guard<std::mutex> lock(mu_);
    return hangs_;
  }
  void onBlockMonitorGetDumpFile(TVKZarnBlockMonitorMgr&, const std::optional<std::string>& path,
                                 uint32_t type) override {
    Add({Event::kDump, type, 0, plat::GetClock().BootSeconds(), path});
  }
  std::atomic<int> thermal_elevations{0};
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<Event> Of(Event::Kind kind) {
    std::vector<Event> out;
    for (const Event& e : Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

 private:
  void Add(Event e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<uint64_t> hangs_;
};

class LagMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVKZarnBlockMonitorMgr::resetProcessStateForTesting();
    plat::Application::Shared().SetStateForTesting(plat::ApplicationState::kInactive);
    Mgr().resetConfiguration(TVKZarnBlockMonitorConfiguration::defaultConfig());
    Mgr().setSleepFunctionForTesting([this](uint64_t micros) { sleeper_.Sleep(micros); });
    Mgr().setDelegate(recorder_);
  }
  void TearDown() override {
    sleeper_.Open();
    Mgr().stop();
    Mgr().setSleepFunctionForTesting(nullptr);
    Mgr().setDelegate(nullptr);
  }
  static TVKZarnBlockMonitorMgr& Mgr() { return TVKZarnBlockMonitorMgr::shareInstance(); }

  // Starts the monitor and lets it pass its 5 s first sleep and first check.
  void StartPastFirstSleep() {
    Mgr().start();
    ASSERT_EQ(sleeper_.Step(), 5000000u);
  }

  // One pass of the main run loop that stalls while the monitor runs
  // `steps` check periods; answers the fake time the pass began.
  double StallFor(int steps, double extra_seconds_at_end = 0) {
    double began = 0;
    plat::RunLoop::Main().PostTask([&] {
      began = plat::GetClock().BootSeconds();
      // The main thread waits in one blocking call, so every sample of it
      // is the same stack; a helper steps the monitor meanwhile (after a
      // moment, so the main thread is inside that call first).
      std::thread stepper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i = 0; i < steps; ++i) sleeper_.Step();
        clock_->Advance(extra_seconds_at_end);
      });
      stepper.join();
    });
    plat::RunLoop::Main().RunOnce();
    return began;
  }

  std::vector<std::string> DumpFiles(uint32_t type) {
    std::vector<std::string> names;
    if (!plat::file::ListFolder(cache_.DumpFolder(type), &names).ok()) return {};
    return names;
  }

  plat::ScopedFakeClock clock_;
  ScopedCacheRoot cache_;
  StepSleeper sleeper_{clock_.clock()};
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

std::vector<double> CheckTimes(const std::vector<Event>& events, uint32_t type, double origin) {
  std::vector<double> times;
  for (const Event& e : events) {
    if (e.kind == Event::kCheck && e.type == type) times.push_back(e.at - origin);
  }
  return times;
}

TEST_F(LagMonitorTest, ABlockOfThreeAndAHalfSecondsWhileActiveWritesOneMainThreadDump) {
  StartPastFirstSleep();
  plat::Application::Shared().DidBecomeActive();  // the launch is over
  const double began = StallFor(3, 0.5);

  // Checks at 1 s and exactly 2 s (the threshold) see no block; 3 s does.
  std::vector<Event> events = recorder_->Events();
  EXPECT_EQ(CheckTimes(events, 2001, began), std::vector<double>({3.0}));
  EXPECT_EQ(CheckTimes(events, 2000, began).size(), 3u);  // after the first sleep, then at 1 s and 2 s

  std::vector<std::string> files = DumpFiles(2001);
  ASSERT_EQ(files.size(), 1u);
  const std::regex name("^.+-report-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}-" +
                        TVKZarnDayText(plat::GetClock().Now()) + "-2001\\.json$");
  EXPECT_TRUE(std::regex_match(files[0], name)) << files[0];
  EXPECT_EQ(Mgr().lastDumpPath(), cache_.DumpFolder(2001) + "/" + files[0]);
  EXPECT_EQ(TVKZarnCrashBlockFileHandler::getLagReportIDWithType(2001, TVKZarnDayText(plat::GetClock().Now())).size(),
            1u);

  std::string text;
  ASSERT_TRUE(plat::file::ReadFile(cache_.DumpFolder(2001) + "/" + files[0], 1 << 24, &text).ok());
  std::optional<plat::Value> report = plat::Value::ParseJson(text);
  ASSERT_TRUE(report.has_value());
  const plat::Value& crash = (*report)["crash"];
  EXPECT_EQ(crash["error"]["user_reported"]["name"].AsString(), "2001");
  EXPECT_EQ(crash["error"]["user_reported"]["dump_type"].AsInt(), 2001);
  const plat::Value& main_thread = crash["threads"].At(0);
  EXPECT_TRUE(main_thread["crashed"].AsBool());
  EXPECT_EQ(main_thread["name"].AsString(), "main");
  EXPECT_GE(main_thread["backtrace"]["contents"].size(), 2u);
  EXPECT_GT(main_thread["backtrace"]["contents"].At(0)["instruction_addr"].AsInt(), 0);
}

// The monitor's own thread allocates (stacks, dumps, log lines) and stays
// out of the allocation log: its ignore flag is set by its first check, and
// only on it.
TEST_F(LagMonitorTest, TheMonitorThreadIsLeftOutOfTheAllocationLog) {
  StartPastFirstSleep();
  sleeper_.Step();
  std::vector<Event> checks = recorder_->Of(Event::kCheck);
  ASSERT_EQ(checks.size(), 2u);
  for (const Event& check : checks) EXPECT_TRUE(check.out_of_allocation_log);
  EXPECT_FALSE(is_thread_ignoring_logging());
}

TEST_F(LagMonitorTest, AStallThatGoesOnWithTheSameStackBacksOffLikeFibonacci) {
  StartPastFirstSleep();
  plat::Application::Shared().DidBecomeActive();
  const double began = StallFor(9);
  std::vector<Event> events = recorder_->Events();
  // Dumped at 3 s; judged again after 1, 2 and 3 periods (intervals 2, 3, 5).
  EXPECT_EQ(CheckTimes(events, 2001, began), std::vector<double>({3.0, 4.0, 6.0, 9.0}));
  std::vector<Event> filters = recorder_->Of(Event::kFilter);
  ASSERT_EQ(filters.size(), 3u);
  for (const Event& e : filters) EXPECT_EQ(e.filter, kTVKZarnFilterSameStack);
  EXPECT_EQ(DumpFiles(2001).size(), 1u);
}

// Joins `thread` one frame deeper than the caller, so the main thread's
// stack differs from that of a join in the caller itself.
__attribute__((noinline)) void JoinOneFrameDeeper(std::thread& thread) {
  thread.join();
  asm volatile("");  // no tail call: this frame stays on the stack
}

// A stall whose main-thread stack moves (a busy loop, a stall that goes from
// one wait to the next) is still one pass of the run loop: dumped once, then
// backed off like a stall that stands still.
TEST_F(LagMonitorTest, AStallWhoseStackMovesWithinOnePassIsDumpedOnce) {
  StartPastFirstSleep();
  plat::Application::Shared().DidBecomeActive();
  double began = 0;
  auto step = [&](int steps) {
    return std::thread([&, steps] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the main thread waits first
      for (int i = 0; i < steps; ++i) sleeper_.Step();
    });
  };
  plat::RunLoop::Main().PostTask([&] {
    began = plat::GetClock().BootSeconds();
    std::thread first = step(3);
    first.join();
    std::thread second = step(6);
    JoinOneFrameDeeper(second);
  });
  plat::RunLoop::Main().RunOnce();

  EXPECT_EQ(CheckTimes(recorder_->Events(), 2001, began), std::vector<double>({3.0, 4.0, 6.0, 9.0}));
  std::vector<Event> filters = recorder_->Of(Event::kFilter);
  ASSERT_EQ(filters.size(), 3u);
  for (const Event& e : filters) EXPECT_EQ(e.filter, kTVKZarnFilterSameStack);
  EXPECT_EQ(DumpFiles(2001).size(), 1u);
}

TEST_F(LagMonitorTest, ABlockInTheBackgroundIsType2002) {
  StartPastFirstSleep();
  plat::Application::Shared().DidBecomeActive();
  plat::Application::Shared().DidEnterBackground();
  StallFor(3);
  EXPECT_EQ(DumpFiles(2001).size(), 0u);
  EXPECT_EQ(DumpFiles(2002).size(), 1u);
}

TEST_F(LagMonitorTest, ABlockDuringLaunchIsType2007AndRecordedUntilTheLaunchIsOver) {
  StartPastFirstSleep();
  StallFor(3);
  std::vector<std::string> files = DumpFiles(2007);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(DumpFiles(2001).size(), 0u);
  const std::string record = TVKZarnCrashBlockFileHandler::getLaunchBlockRecordFilePath();
  std::string text;
  ASSERT_TRUE(plat::file::ReadFile(record, 1 << 20, &text).ok());
  EXPECT_EQ(text, cache_.DumpFolder(2007) + "/" + files[0]);

  plat::Application::Shared().DidBecomeActive();
  EXPECT_FALSE(plat::file::Exists(record));
  EXPECT_EQ(DumpFiles(2007).size(), 1u);  // a foreground launch keeps its dumps
}

TEST_F(LagMonitorTest, ABackgroundLaunchDumpsNothingAndItsLaunchDumpsAreDeletedAtActivation) {
  // A dump recorded earlier in this launch.
  const std::string earlier = cache_.DumpFolder(2007) + "/earlier.json";
  ASSERT_TRUE(plat::CreateDirectories(cache_.DumpFolder(2007), 0700));
  ASSERT_TRUE(plat::file::WriteFileAtomically(earlier, "{}", 0600).ok());
  ASSERT_TRUE(plat::file::WriteFileAtomically(TVKZarnCrashBlockFileHandler::getLaunchBlockRecordFilePath(), earlier,
                                              0600).ok());
  Mgr().handleBackgroundLaunch();
  StartPastFirstSleep();
  const double began = StallFor(3);
  EXPECT_TRUE(CheckTimes(recorder_->Events(), 2001, began).empty());
  EXPECT_EQ(DumpFiles(2007).size(), 1u);

  plat::Application::Shared().DidBecomeActive();
  EXPECT_FALSE(plat::file::Exists(earlier));
  EXPECT_FALSE(plat::file::Exists(TVKZarnCrashBlockFileHandler::getLaunchBlockRecordFilePath()));
}

// Something else at the launch record's name when a background launch
// becomes active: a FIFO (whose open would wait for a writer for ever, on
// the main thread), a link to a record of someone else's files (read as if
// it were ours, the files it names would be deleted), a folder. Activation
// never waits and deletes nothing through them.
TEST_F(LagMonitorTest, ForeignFilesAtTheLaunchRecordNameAreNeitherWaitedForNorRead) {
  const std::string record = TVKZarnCrashBlockFileHandler::getLaunchBlockRecordFilePath();
  const std::string victim = cache_.DumpFolder(2007) + "/../victim.json";
  const std::string foreign_record = cache_.DumpFolder(2007) + "/../foreign-record";
  ASSERT_TRUE(plat::CreateDirectories(cache_.DumpFolder(2007), 0700));
  struct Case {
    const char* name;
    int kind;  // 0 FIFO, 1 link, 2 folder
  } cases[] = {{"FIFO", 0}, {"link", 1}, {"folder", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plat::file::WriteFileAtomically(victim, "{}", 0600).ok());
    ASSERT_TRUE(plat::file::WriteFileAtomically(foreign_record, victim, 0600).ok());
    (void)plat::file::RemoveAll(record);  // nothing there is as good
    if (c.kind == 0) {
      ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
    } else if (c.kind == 1) {
      ASSERT_EQ(symlink(foreign_record.c_str(), record.c_str()), 0);
    } else {
      ASSERT_TRUE(plat::CreateDirectories(record, 0700));
    }
    TVKZarnBlockMonitorMgr::resetProcessStateForTesting();  // a launch not over yet
    Mgr().handleBackgroundLaunch();
    EXPECT_TRUE(tarvo_test::FinishesWithoutWaitingOnFifos([] { Mgr().didBecomeActive(); }, {record}));
    EXPECT_TRUE(plat::file::Exists(victim));
    (void)plat::file::RemoveAll(record);
  }
}

// The launch-lag record is only a list of names: at activation after a
// background launch, only dumps directly in the launch-lag dump folder are
// deleted, never a link, and every other entry is refused with a line.
TEST_F(LagMonitorTest, ALaunchRecordDeletesOnlyDumpsInItsOwnFolder) {
  const std::string folder = cache_.DumpFolder(2007);
  ASSERT_TRUE(plat::CreateDirectories(folder, 0700));
  const std::string outside = cache_.root() + "/victim.json";
  const std::string bare = folder + "/bare.json";
  const std::string full = folder + "/full.json";
  const std::string link = folder + "/link.json";
  for (const std::string& file : {outside, bare, full}) ASSERT_TRUE(plat::file::WriteFileAtomically(file, "{}", 0600).ok());
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  struct Entry {
    std::string text;
    bool deletes;
  };
  const Entry entries[] = {
      {"bare.json", true},                    // a name in the folder
      {full, true},                           // the full path earlier records hold
      {outside, false},                       // another folder
      {"../../victim.json", false},           // climbing out
      {folder + "/../../victim.json", false}, // climbing out of the folder's own path
      {folder + "/..", false},
      {"link.json", false},                   // a link, not a dump
      {"sub/bare.json", false},
  };
  std::string record_text;
  for (const Entry& e : entries) record_text += (record_text.empty() ? "" : ",") + e.text;
  ASSERT_TRUE(plat::file::WriteFileAtomically(TVKZarnCrashBlockFileHandler::getLaunchBlockRecordFilePath(), record_text,
                                              0600).ok());
  Mgr().handleBackgroundLaunch();
  StartPastFirstSleep();

  tarvo_test::LogCapture sink;
  plat::Application::Shared().DidBecomeActive();
  EXPECT_FALSE(plat::file::Exists(bare));
  EXPECT_FALSE(plat::file::Exists(full));
  EXPECT_TRUE(plat::file::IsRegularFile(outside));
  plat::file::raw::Info info;
  EXPECT_EQ(plat::file::raw::StatNoFollow(link.c_str(), &info), 0);
  EXPECT_EQ(info.kind, plat::file::raw::Kind::kSymlink);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.text);
    EXPECT_EQ(sink.Count("refused to remove launch lag entry " + e.text + ","), e.deletes ? 0u : 1u);
  }
  EXPECT_FALSE(plat::file::Exists(TVKZarnCrashBlockFileHandler::getLaunchBlockRecordFilePath()));
}

TEST_F(LagMonitorTest, OverTheDailyLimitAStallIsFilteredAndNotDumped) {
  QXStackFeatPool pool = QXStackFeatPool::New();
  pool.featStackTime -= 12 * 3600;
  pool.stackFeatDict[0] = 100;
  ASSERT_TRUE(plat::file::WriteFileAtomically(TVKZarnCrashBlockFileHandler::getStackFeatFilePath(), pool.Encode(),
                                              0600).ok());
  StartPastFirstSleep();
  plat::Application::Shared().DidBecomeActive();
  StallFor(3);
  std::vector<Event> filters = recorder_->Of(Event::kFilter);
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].filter, kTVKZarnFilterDailyLimit);
  EXPECT_EQ(DumpFiles(2001).size(), 0u);
}

TEST_F(LagMonitorTest, AWaitingTurnLongerThanTenSecondsIsASuspensionNotAStall) {
  StartPastFirstSleep();
  plat::Application::Shared().DidBecomeActive();
  double began = 0;
  plat::RunLoop::Main().PostTask([&] {
    began = plat::GetClock().BootSeconds();
    sleeper_.Step(30.0);  // the process was suspended for 30 s
    sleeper_.Step();
    sleeper_.Step();
  });
  plat::RunLoop::Main().RunOnce();
  EXPECT_TRUE(CheckTimes(recorder_->Events(), 2001, began).empty());
  EXPECT_EQ(DumpFiles(2001).size(), 0u);
}

TEST_F(LagMonitorTest, StartedFromAWorkerThreadItStillWatchesTheMainRunLoop) {
  std::thread([] { Mgr().start(); }).join();
  plat::Application::Shared().DidBecomeActive();
  std::shared_ptr<plat::RunLoopObserver> begin = Mgr().beginObserverForTesting();
  ASSERT_NE(begin, nullptr);
  EXPECT_TRUE(plat::RunLoop::Main().ContainsObserver(begin, plat::kRunLoopCommonModes));
  ASSERT_EQ(sleeper_.Step(), 5000000u);
  StallFor(3);
  EXPECT_EQ(DumpFiles(2001).size(), 1u);
  sleeper_.Open();
  Mgr().stop();
  EXPECT_FALSE(plat::RunLoop::Main().ContainsObserver(begin, plat::kRunLoopCommonModes));
}

TEST_F(LagMonitorTest, StopDuringTheFirstSleepReturnsAndTheMonitorCanStartAgain) {
  Mgr().setSleepFunctionForTesting(nullptr);  // the real, 5 s first sleep
  for (int round = 0; round < 2; ++round) {
    Mgr().start();
    EXPECT_TRUE(Mgr().isRunning());
    Mgr().stop();  // wakes the sleeping thread and joins it
    EXPECT_FALSE(Mgr().isRunning());
    Mgr().stop();  // a second stop does nothing
  }
}

// A process that ends within the monitor's first sleep (exit stops the
// monitor) must not leave a half-written daily counter behind: a monitor
// stopped before its first check writes nothing.
TEST_F(LagMonitorTest, StoppedDuringTheFirstSleepItWritesNothing) {
  Mgr().setSleepFunctionForTesting(nullptr);  // the real, 5 s first sleep, which stop() ends
  Mgr().start();
  Mgr().stop();
  TVKZarnFilterStackHandler::WaitForSavesForTesting();
  std::vector<std::string> names;
  (void)plat::file::ListFolder(cache_.root() + "/CrashBlock", &names);  // no names when the folder is missing
  EXPECT_EQ(names, std::vector<std::string>());
}

TEST_F(LagMonitorTest, ARisingThermalStateReachesTheDelegateAFallingOneDoesNot) {
  StartPastFirstSleep();
  // Each change is posted as the platform's thermal notification.
  auto change_to = [](plat::ThermalState state) {
    plat::SetThermalState(state);
    plat::NotificationCenter::Default().Post(plat::kThermalStateDidChangeNotification);
  };
  change_to(plat::ThermalState::kSerious);
  EXPECT_TRUE(tarvo_test::WaitUntil([&] { return recorder_->thermal_elevations.load() == 1; }));
  change_to(plat::ThermalState::kFair);
  change_to(plat::ThermalState::kNominal);
  change_to(plat::ThermalState::kNominal);
  // The falling changes are judged on a global queue; one more rise proves
  // they were all judged before it, and none counted.
  change_to(plat::ThermalState::kCritical);
  EXPECT_TRUE(tarvo_test::WaitUntil([&] { return recorder_->thermal_elevations.load() >= 2; }));
  EXPECT_EQ(recorder_->thermal_elevations.load(), 2);
  plat::SetThermalState(plat::ThermalState::kNominal);
}

TEST_F(LagMonitorTest, ShortHangsAreReportedFromJustOverAQuarterSecond) {
  auto config = TVKZarnBlockMonitorConfiguration::defaultConfig();
  config->bSensitiveRunloopHangDetection = true;
  Mgr().resetConfiguration(config);
  StartPastFirstSleep();
  // A pass that runs a task does not wait: the stalled pass ends at the next
  // pass's "before waiting", which the loop is run until (however long the
  // passes take in real time).
  auto waits = std::make_shared<std::atomic<int>>(0);
  auto ends = plat::RunLoopObserver::Create(plat::kRunLoopBeforeWaiting, true, 0,
                                            [waits](plat::RunLoopObserver&, plat::RunLoopActivity) { ++*waits; });
  plat::RunLoop::Main().AddObserver(ends, plat::kRunLoopCommonModes);
  for (double pass : {0.25, 0.3}) {
    const int before = waits->load();
    plat::RunLoop::Main().PostTask([&] { clock_->Advance(pass); });
    EXPECT_TRUE(plat::RunLoop::Main().RunUntil([&] { return waits->load() > before; }, 30));
  }
  plat::RunLoop::Main().RemoveObserver(ends, plat::kRunLoopCommonModes);
  ASSERT_TRUE(tarvo_test::WaitUntil([&] { return !recorder_->Hangs().empty(); }));
  EXPECT_EQ(recorder_->Hangs(), std::vector<uint64_t>({300000}));
}

TEST_F(LagMonitorTest, WithMainThreadSamplingTheRingFeedsTheFilterAndTheBlockIsDumped) {
  auto config = TVKZarnBlockMonitorConfiguration::defaultConfig();
  config->bMainThreadHandle = true;
  config->bMainThreadProfile = true;
  Mgr().resetConfiguration(config);
  StartPastFirstSleep();
  plat::Application::Shared().DidBecomeActive();
  EXPECT_EQ(TVKZarnBlockMonitorMgr::mainThreadCount(), 20u);  // 1 s period / 50 ms interval
  // A period is now 20 sampling sleeps of 50 ms: 3.5 s of stall.
  const double began = StallFor(70);
  std::vector<Event> events = recorder_->Events();
  EXPECT_EQ(CheckTimes(events, 2001, began).size(), 1u);
  std::vector<Event> dumps = recorder_->Of(Event::kDump);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NEAR(dumps[0].at - began, 3.0, 1e-6);
  EXPECT_EQ(DumpFiles(2001).size(), 1u);
}

}  // namespace
