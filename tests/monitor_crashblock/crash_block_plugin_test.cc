// The crash-block plugin: lag batches over the stored dumps, the crash
// report chain, upload results (deletion, the batch state, IDs that must not
// leave the plugin's folders), the strategies and the clean-up of old files.
// Delays run on a fake clock; issues arrive through the main run loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/crash/crash_reporter.h"
#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/foundation/clock.h"
#include "Platform/runloop/clock_wake.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/runloop/run_loop.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "gtest/gtest.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKDispatchQueue.h"
#include "monitor/crash/TVKCapturePerformanceService.h"
#include "monitor/crash/TVKPerformanceReportInbox.h"
#include "monitor/crashblock/TVKZarnCrashBlockMonitor.h"
#include "monitor/shared/TVKZarnDumpInterface.h"
#include "monitor/shared/TVKZarnDumpReportDataProvider.h"
#include "tarvo/zarn/TVKZarn.h"
#include "tarvo/zarn/TVKZarnCrashBlockMonitorPlugin.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"
#include "tarvo/zarn/TVKZarnPluginListenerDelegate.h"
#include "tarvo/zarn/VexilBuilder.h"
#include "tests/support/child_entry.h"
#include "tests/support/crash_child_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

using Plugin = TVKZarnCrashBlockMonitorPlugin;
using IssuePtr = std::shared_ptr<TVKZarnIssue>;

constexpr double kMidday = 1767268800.0;

// How often the plugin logged `text` (its message as the plugin builds it,
// "INFO: ..." or "ERROR: ...") as one line of the one logger.
size_t Logged(const tarvo_test::LogCapture& log, const std::string& text) {
  const std::pair<const char*, plat::LogLevel> prefixes[] = {{"INFO: ", plat::LogLevel::kInfo},
                                                             {"ERROR: ", plat::LogLevel::kError}};
  for (const auto& [prefix, level] : prefixes) {
    if (text.starts_with(prefix)) {
      return log.CountExact(plat::FormatLogLine(level, "Tarvo", text.substr(std::string_view(prefix).size())));
    }
  }
  ADD_FAILURE() << "no level prefix: " << text;
  return 0;
}

class Listener : public TVKZarnPluginListenerDelegate {
 public:
  void onStart(TVKZarnPlugin&) override { ++starts; }
  void onReportIssue(const IssuePtr& issue) override {
    std::lock_guard<std::mutex> lock(mu_);
    issues_.push_back(issue);
    all_on_main_ = all_on_main_ && plat::IsMainThread();
  }
  std::vector<IssuePtr> Issues() {
    std::lock_guard<std::mutex> lock(mu_);
    return issues_;
  }
  bool AllOnMain() {
    std::lock_guard<std::mutex> lock(mu_);
    return all_on_main_;
  }
  int starts = 0;  // main thread only

 private:
  std::mutex mu_;
  std::vector<IssuePtr> issues_;
  bool all_on_main_ = true;
};

std::vector<std::string> IDsOf(const TVKZarnIssue& issue) {
  std::vector<std::string> ids;
  if (const plat::Value* list = issue.customInfo.Find("reportID")) {
    for (const plat::Value& id : list->array()) ids.push_back(id.str());
  }
  return ids;
}

// One fake clock for the whole process, installed before the first delayed
// block and never removed: the dispatch timer thread reads the clock for as
// long as blocks are pending, past the end of a test.
plat::FakeClock& TestClock() {
  static plat::FakeClock* clock = [] {
    auto* fake = new plat::FakeClock(kMidday);
    plat::SetClockForTesting(fake);
    return fake;
  }();
  return *clock;
}

class CrashBlockPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = &TestClock();
    clock_->SetWall(kMidday);  // steps only the wall clock; pending delays keep their times
    char tmpl[] = "/tmp/tarvo-crashblock-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    TVKZarnPathUtil::setVexilCacheRootPath(root_ + "/Vexil");
    TVKZarnCrashBlockFileHandler::resetForTesting();
    saved_store_ = Reporter().store_folder();
    store_ = root_ + "/store";
    ASSERT_TRUE(plat::CreateDirectories(store_, 0700));
    Reporter().SetStoreFolder(store_);
    plugin_ = std::make_shared<Plugin>();
    plugin_->setupPluginListener(listener_);
  }
  void TearDown() override {
    plugin_->pluginReportQueue()->Sync([] {});
    plugin_.reset();
    Reporter().SetStoreFolder(saved_store_);
    TVKZarnPathUtil::resetCustomRootForTesting();
    TVKZarnCrashBlockFileHandler::resetForTesting();
    (void)plat::file::RemoveAll(root_);  // a temporary folder
  }
  static plat::crash::CrashReporter& Reporter() { return plat::crash::CrashReporter::Shared(); }

  // A configuration that neither catches crashes nor watches the main
  // thread in the test process.
  std::shared_ptr<TVKZarnCrashBlockMonitorConfig> QuietConfig(uint64_t strategy) {
    auto config = std::make_shared<TVKZarnCrashBlockMonitorConfig>();
    config->enableCrash = false;
    config->enableBlockMonitor = false;
    config->reportStrategy = strategy;
    return config;
  }
  std::string IdOf(uint32_t type, const std::string& base) {
    return base + "-" + TVKZarnDayText(clock_->Now()) + "-" + std::to_string(type);
  }
  std::string Dump(uint32_t type, const std::string& base) {
    (void)TVKZarnDumpInterface::saveDump("{\"base\":\"" + base + "\"}", type, base);  // found by ID below
    return IdOf(type, base);
  }
  bool HasDump(const std::string& id, uint32_t type) {
    return plat::file::Exists(TVKZarnCrashBlockFileHandler::pathOfReportID(id, type));
  }
  void PutCrash(const std::string& id) {
    ASSERT_TRUE(plat::file::WriteFileAtomically(Reporter().ReportPathInFolder(store_, id),
                                                "{\"report\":{\"id\":\"" + id + "\"}}", 0600)
                    .ok());
  }
  bool HasCrash(const std::string& id) { return plat::file::Exists(Reporter().ReportPathInFolder(store_, id)); }

  // Lets queued report steps finish, then delivers issues until `count`
  // have arrived.
  bool Deliver(size_t count) {
    plugin_->pluginReportQueue()->Sync([] {});
    return plat::RunLoop::Main().RunUntil([&] { return listener_->Issues().size() >= count; }, 10);
  }
  // Queued report steps finish and whatever they posted to the main queue
  // has run.
  static void Settle(Plugin& plugin) {
    plugin.pluginReportQueue()->Sync([] {});
    auto ran = std::make_shared<std::atomic<bool>>(false);
    plat::MainQueue()->Async([ran] { ran->store(true); });
    ASSERT_TRUE(plat::RunLoop::Main().RunUntil([ran] { return ran->load(); }, 10));
  }
  void Settle() { Settle(*plugin_); }
  // Moves the fake clock on by `seconds` and runs what came due on the main
  // queue by then (blocks due at the same time run in the order they were
  // scheduled), then settles.
  void RunFor(double seconds, Plugin& plugin) {
    auto due = std::make_shared<std::atomic<bool>>(false);
    plat::MainQueue()->After(seconds, [due] { due->store(true); });
    Advance(seconds);
    ASSERT_TRUE(plat::RunLoop::Main().RunUntil([due] { return due->load(); }, 10));
    Settle(plugin);
  }
  void RunFor(double seconds) { RunFor(seconds, *plugin_); }
  void Advance(double seconds) {
    clock_->Advance(seconds);
    plat::NotifyClockChanged();
  }
  void Confirm(const IssuePtr& issue, bool success) {
    plugin_->reportIssueCompleteWithIssue(issue, success);
    plugin_->pluginReportQueue()->Sync([] {});
  }

  plat::FakeClock* clock_ = nullptr;
  std::string root_;
  std::string store_;
  std::string saved_store_;
  tarvo_test::LogCapture log_;
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  std::shared_ptr<Plugin> plugin_;
};

TEST_F(CrashBlockPluginTest, ReportEverythingUploadsTwentyFiveDumpsInBatchesOfIssuesOfAtMostThree) {
  plugin_->setPluginConfig(QuietConfig(1));
  std::vector<std::string> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(Dump(2001, "D" + std::to_string(100 + i)));
  plugin_->notifyAppEnterForeground();
  RunFor(2.5);
  EXPECT_TRUE(listener_->Issues().empty());
  RunFor(0.5);
  std::vector<IssuePtr> first = listener_->Issues();
  ASSERT_EQ(first.size(), 7u);
  size_t at = 0;
  for (const IssuePtr& issue : first) {
    SCOPED_TRACE(issue->description());
    const std::vector<std::string> group = IDsOf(*issue);
    ASSERT_EQ(group.size(), at < 18 ? 3u : 2u);
    EXPECT_EQ(group, std::vector<std::string>(ids.begin() + at, ids.begin() + at + group.size()));
    EXPECT_EQ(issue->issueTag, "VexilCrashBlock");
    EXPECT_EQ(issue->issueID, group.front());
    EXPECT_EQ(issue->reportType, 2);
    EXPECT_EQ(issue->dataType, 1u);
    EXPECT_EQ(issue->customInfo["filecount"].AsInt(), static_cast<int64_t>(group.size()));
    EXPECT_EQ(issue->customInfo["dumptype"].AsInt(), 2001);
    std::optional<plat::Value> data =
        plat::Value::ParseJson(std::string(issue->issueData.begin(), issue->issueData.end()));
    ASSERT_TRUE(data.has_value());
    ASSERT_EQ(data->size(), group.size());
    EXPECT_EQ(data->At(0)["base"].AsString() + "-", group.front().substr(0, 5));
    at += group.size();
  }
  EXPECT_TRUE(listener_->AllOnMain());
  EXPECT_EQ(plugin_->uploadingLagFileIDArray().size(), 20u);
  EXPECT_EQ(plugin_->dumpUploadType(), 1u);

  // The next batch starts only when the last issue of this one is confirmed.
  for (size_t i = 0; i + 1 < first.size(); ++i) Confirm(first[i], true);
  Settle();
  EXPECT_EQ(listener_->Issues().size(), 7u);
  EXPECT_FALSE(HasDump(ids[0], 2001));
  EXPECT_TRUE(HasDump(ids[19], 2001));
  Confirm(first.back(), true);
  ASSERT_TRUE(Deliver(9));
  std::vector<IssuePtr> all = listener_->Issues();
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(IDsOf(*all[7]), std::vector<std::string>(ids.begin() + 20, ids.begin() + 23));
  EXPECT_EQ(IDsOf(*all[8]), std::vector<std::string>(ids.begin() + 23, ids.end()));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(HasDump(ids[i], 2001)) << ids[i];

  EXPECT_EQ(Logged(log_, "INFO: no lag can upload"), 0u);
  Confirm(all[7], true);
  Confirm(all[8], true);
  Settle();
  EXPECT_EQ(Logged(log_, "INFO: no lag can upload"), 1u);
  EXPECT_EQ(listener_->Issues().size(), 9u);
  for (const std::string& id : ids) EXPECT_FALSE(HasDump(id, 2001)) << id;
  EXPECT_EQ(plugin_->dumpUploadType(), 0u);
  EXPECT_TRUE(plugin_->uploadingLagFileIDArray().empty());
}

TEST_F(CrashBlockPluginTest, AFailedLagUploadKeepsTheDumpsAndEndsTheBatch) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Dump(2007, "F" + std::to_string(i)));
  plugin_->reportOneTypeLag(2007, "");
  ASSERT_TRUE(Deliver(2));
  std::vector<IssuePtr> issues = listener_->Issues();
  EXPECT_EQ(plugin_->dumpUploadType(), 2u);
  EXPECT_EQ(plugin_->currentUploadType(), 2007u);
  Confirm(issues[0], false);
  EXPECT_EQ(plugin_->dumpUploadType(), 2u);  // one issue still out
  plugin_->reportAllLagFile();
  Settle();
  EXPECT_EQ(Logged(log_, "INFO: uploading lag, return"), 1u);
  Confirm(issues[1], false);
  Settle();
  EXPECT_EQ(plugin_->dumpUploadType(), 0u);
  EXPECT_EQ(listener_->Issues().size(), 2u);  // a failure starts no batch by itself
  for (const std::string& id : ids) EXPECT_TRUE(HasDump(id, 2007)) << id;

  // Lag reporting goes on: the same dumps are handed out again.
  plugin_->reportAllLagFile();
  ASSERT_TRUE(Deliver(4));
  EXPECT_EQ(IDsOf(*listener_->Issues()[2]), IDsOf(*issues[0]));
  EXPECT_EQ(Logged(log_, "INFO: uploading lag, return"), 1u);
}

TEST_F(CrashBlockPluginTest, UploadResultsDeleteOnlyInsideThePluginsFolders) {
  const std::string bundle = Reporter().bundle_name();
  const std::string dumps = root_ + "/Vexil/CrashBlock";
  const std::string id_2000 = Dump(2000, "T2000");
  const std::string id_2001 = Dump(2001, "T2001");
  PutCrash("00000000000000a1");
  // A folder named like a dump, so that an ID with ".." would resolve.
  ASSERT_TRUE(plat::CreateDirectories(dumps + "/2001/" + bundle + "-report-x", 0700));
  const std::string victim = dumps + "/victim.json";
  ASSERT_TRUE(plat::file::WriteFileAtomically(victim, "{}", 0600).ok());

  auto lag = [](const std::string& tag, const plat::Value& custom) {
    auto issue = std::make_shared<TVKZarnIssue>();
    issue->issueTag = tag;
    issue->issueID = "any";
    issue->reportType = 2;
    issue->customInfo = custom;
    return issue;
  };
  auto ids = [](std::initializer_list<const char*> list) {
    plat::Value array = plat::Value::MakeArray();
    for (const char* id : list) array.Push(id);
    return array;
  };
  auto crash = std::make_shared<TVKZarnIssue>();
  crash->issueTag = "VexilCrashBlock";
  crash->reportType = 1;
  crash->issueID = "../store/00000000000000a1";

  struct Case {
    const char* name;
    IssuePtr issue;
    const char* line;  // a log line the result must give, or null
  } cases[] = {
      {"a foreign tag", lag("MemoryStat", plat::Value::MakeObject({{"dumptype", 2001}, {"reportID", ids({id_2001.c_str()})}})),
       "ERROR: the issue is not my duty"},
      {"no custom information", lag("VexilCrashBlock", plat::Value()), "ERROR: no custom info, have error"},
      {"IDs that climb out of the type folder",
       lag("VexilCrashBlock", plat::Value::MakeObject({{"dumptype", 2001}, {"reportID", ids({"x/../../victim", "../victim", ".."})}})),
       nullptr},
      {"a crash ID that is a path", crash, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Confirm(c.issue, true);
    if (c.line != nullptr) {
      EXPECT_EQ(Logged(log_, c.line), 1u);
    }
    EXPECT_TRUE(plat::file::Exists(victim));
    EXPECT_TRUE(HasDump(id_2001, 2001));
    EXPECT_TRUE(HasCrash("00000000000000a1"));
  }

  // An unknown dump type deletes under 2000.
  Confirm(lag("VexilCrashBlock", plat::Value::MakeObject({{"dumptype", 2004}, {"reportID", ids({id_2000.c_str()})}})), true);
  EXPECT_FALSE(HasDump(id_2000, 2000));
}

TEST_F(CrashBlockPluginTest, IssuesFromATaskGroupThreeIDsAndSkipMarkedOnes) {
  const std::string marked = Dump(2009, "M");
  plugin_->addLagToUploadingArray(marked);
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    bool quick;
    std::vector<std::vector<std::string>> groups;
  } cases[] = {
      {"seven IDs", {"A", "B", "C", "D", "E", "F", "G"}, false, {{"A", "B", "C"}, {"D", "E", "F"}, {"G"}}},
      {"marked and empty IDs are left out", {"H", "", "I", "M", "J", "K"}, false, {{"H", "I", "J"}, {"K"}}},
      {"an ID marked by an earlier case", {"A", "L"}, false, {{"L"}}},
      {"quick upload: one issue per ID", {"N", "M", "O"}, true, {{"N"}, {"O"}}},
      {"no IDs", {}, false, {}},
      // A name ending in "!" is a damaged dump: the reader deletes it, and
      // an issue carries only the dumps it holds.
      {"a damaged dump is not in its group's issue", {"P", "Q!", "R"}, false, {{"P", "R"}}},
      {"a group of damaged dumps is no issue", {"S!", "T!"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVKZarnDumpReportTaskData task;
    task.m_dumpType = 2009;
    for (const std::string& id : c.ids) {
      if (id.empty() || id.back() != '!') {
        task.m_uploadFilesArray.push_back(id.empty() ? id : Dump(2009, id));
        continue;
      }
      const std::string damaged = IdOf(2009, id.substr(0, id.size() - 1));
      ASSERT_TRUE(plat::file::CreateFolders(TVKZarnCrashBlockFileHandler::diretoryOfUserDumpWithType(2009), 0700).ok());
      std::ofstream(TVKZarnCrashBlockFileHandler::pathOfReportID(damaged, 2009)) << "{not json";
      task.m_uploadFilesArray.push_back(damaged);
    }
    std::vector<IssuePtr> issues = plugin_->getVexilIssueFromReportTaskData(task, 2, c.quick);
    ASSERT_EQ(issues.size(), c.groups.size());
    for (size_t i = 0; i < issues.size(); ++i) {
      std::vector<std::string> want;
      for (const std::string& base : c.groups[i]) want.push_back(IdOf(2009, base));
      EXPECT_EQ(IDsOf(*issues[i]), want);
      EXPECT_EQ(issues[i]->issueID, want.front());
      EXPECT_EQ(issues[i]->customInfo["filecount"].AsInt(), static_cast<int64_t>(want.size()));
      const auto payload = plat::Value::ParseJson(std::string(issues[i]->issueData.begin(), issues[i]->issueData.end()));
      ASSERT_TRUE(payload.has_value());
      EXPECT_EQ(payload->size(), c.quick ? 1u : want.size());
      for (const std::string& id : want) EXPECT_TRUE(plugin_->isLagUploading(id)) << id;
    }
    for (const std::string& id : c.ids) {
      if (id.empty() || id.back() != '!') continue;
      const std::string damaged = IdOf(2009, id.substr(0, id.size() - 1));
      EXPECT_FALSE(plugin_->isLagUploading(damaged));
      EXPECT_FALSE(HasDump(damaged, 2009));
    }
  }
  EXPECT_EQ(Logged(log_, "INFO: report id uploading: " + marked), 2u);
  EXPECT_EQ(Logged(log_, "INFO: report id uploading: " + IdOf(2009, "A")), 1u);
}

TEST_F(CrashBlockPluginTest, TodaysBestTypeHandsOutAtMostTheCountAndEndsWithoutAFollowUp) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Dump(2007, "B" + std::to_string(i)));
  (void)Dump(2002, "LOW");  // priority 0: not chosen while 2007 has dumps
  plugin_->reportTodayOneTypeLag();
  ASSERT_TRUE(Deliver(1));
  Settle();
  std::vector<IssuePtr> issues = listener_->Issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(IDsOf(*issues[0]), std::vector<std::string>(ids.begin(), ids.begin() + 3));
  EXPECT_EQ(plugin_->dumpUploadType(), 3u);
  Confirm(issues[0], true);
  Settle();
  EXPECT_EQ(plugin_->dumpUploadType(), 0u);
  EXPECT_EQ(listener_->Issues().size(), 1u);
  EXPECT_TRUE(HasDump(ids[3], 2007));
  EXPECT_FALSE(HasDump(ids[0], 2007));
}

// A request that hands nothing out (a count of 0, or only IDs that are
// already out) starts no batch: later requests are not held back by a batch
// nobody can confirm.
TEST_F(CrashBlockPluginTest, ARequestThatHandsNothingOutStartsNoBatch) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Dump(2007, "Z" + std::to_string(i)));
  plugin_->reportTodayOneTypeLagWithlimitUploadConfig(std::nullopt, 0, {});
  Settle();
  EXPECT_TRUE(listener_->Issues().empty());
  EXPECT_EQ(plugin_->dumpUploadType(), 0u);
  EXPECT_EQ(Logged(log_, "INFO: no lag can upload"), 1u);

  // Every ID of the type is out with a caller that has not confirmed yet.
  plugin_->reportOneTypeLag(2007, "");
  ASSERT_TRUE(Deliver(2));
  const std::vector<IssuePtr> first = listener_->Issues();
  Confirm(first[0], false);
  Confirm(first[1], false);
  Settle();
  ASSERT_EQ(plugin_->dumpUploadType(), 0u);
  for (const std::string& id : ids) plugin_->addLagToUploadingArray(id);
  plugin_->reportOneTypeLag(2007, "");
  plugin_->reportTodayOneTypeLag();
  Settle();
  EXPECT_EQ(listener_->Issues().size(), 2u);
  EXPECT_EQ(plugin_->dumpUploadType(), 0u);
  EXPECT_EQ(Logged(log_, "INFO: uploading lag, return"), 0u);
  EXPECT_EQ(Logged(log_, "INFO: no lag can upload"), 3u);
}

// Starting: the crash chain under "report everything", a second start, and
// the clean-up ten seconds after the start.
TEST_F(CrashBlockPluginTest, StartReportsStoredCrashesOneAfterAnotherWhileUploadsSucceed) {
  PutCrash("0000000000000001");
  PutCrash("0000000000000002");
  PutCrash("0000000000000003");
  plugin_->setPluginConfig(QuietConfig(1));
  ASSERT_TRUE(plugin_->start());
  auto monitor = plugin_->cbMonitor();
  ASSERT_NE(monitor, nullptr);
  EXPECT_FALSE(plugin_->start());
  EXPECT_EQ(plugin_->cbMonitor(), monitor);

  RunFor(1.5);
  EXPECT_TRUE(listener_->Issues().empty());
  RunFor(0.5);
  ASSERT_EQ(listener_->Issues().size(), 1u);
  IssuePtr first = listener_->Issues()[0];
  EXPECT_EQ(first->issueID, "0000000000000001");
  EXPECT_EQ(first->reportType, 1);
  EXPECT_EQ(first->issueTag, "VexilCrashBlock");
  EXPECT_EQ(listener_->starts, 1);
  // A second start would have asked again and found the crash marked.
  EXPECT_EQ(Logged(log_, "INFO: report id uploading: 0000000000000001"), 0u);
  Confirm(first, true);
  EXPECT_FALSE(HasCrash("0000000000000001"));
  RunFor(2);
  ASSERT_EQ(listener_->Issues().size(), 2u);
  IssuePtr second = listener_->Issues()[1];
  EXPECT_EQ(second->issueID, "0000000000000002");
  Confirm(second, false);
  EXPECT_TRUE(HasCrash("0000000000000002"));
  EXPECT_TRUE(plugin_->uploadingCrashFileIDArray().empty());
  RunFor(5);
  EXPECT_EQ(listener_->Issues().size(), 2u);  // a failure ends the chain
}

TEST_F(CrashBlockPluginTest, FilesUntouchedForTenDaysAreCleanedTenSecondsAfterStart) {
  // Real file times are "now"; the fake clock stands ten days and a bit
  // later, and one file is given times that make it 100 s old.
  struct timespec real_now;
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &real_now), 0);
  clock_->SetWall(static_cast<double>(real_now.tv_sec) + 864000 + 1000);
  const std::string old_id = Dump(2001, "OLD");
  const std::string fresh_id = Dump(2001, "FRESH");
  const std::string fresh = TVKZarnCrashBlockFileHandler::pathOfReportID(fresh_id, 2001);
  const struct timespec recent[2] = {{static_cast<time_t>(clock_->Now()) - 100, 0},
                                     {static_cast<time_t>(clock_->Now()) - 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, fresh.c_str(), recent, 0), 0);
  plugin_->setPluginConfig(QuietConfig(2));
  ASSERT_TRUE(plugin_->start());
  // A step queued behind the clean-up's due time shows when it has run.
  auto cleaned = [this](double seconds) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    plugin_->pluginReportQueue()->After(seconds, [done] { done->store(true); });
    Advance(seconds);
    return tarvo_test::WaitUntil([done] { return done->load(); });
  };
  ASSERT_TRUE(cleaned(9.5));
  EXPECT_TRUE(HasDump(old_id, 2001));
  ASSERT_TRUE(cleaned(0.5));
  EXPECT_FALSE(HasDump(old_id, 2001));
  EXPECT_TRUE(HasDump(fresh_id, 2001));
}

TEST_F(CrashBlockPluginTest, StrategiesDecideWhatTheDelaysReport) {
  struct Case {
    uint64_t strategy;
    size_t issues;       // of a stored crash and a stored dump
    size_t no_delegate;  // "ERROR: do not set report delegate" lines
  } cases[] = {
      {0, 1, 1},  // the crash is reported without a delegate; lag needs one
      {1, 2, 0},
      {2, 0, 0},
  };
  PutCrash("00000000000000c1");
  (void)Dump(2010, "S");  // found by the lag batch
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy);
    auto listener = std::make_shared<Listener>();
    log_.clear();
    tarvo_test::LogCapture& log = log_;
    auto plugin = std::make_shared<Plugin>();
    plugin->setupPluginListener(listener);
    plugin->setPluginConfig(QuietConfig(c.strategy));
    plugin->delayReportCrash();
    plugin->notifyAppEnterForeground();
    RunFor(3, *plugin);
    EXPECT_EQ(listener->Issues().size(), c.issues);
    EXPECT_EQ(Logged(log, "ERROR: do not set report delegate"), c.no_delegate);
  }
}

// The host's answers, in the order the automatic lag decision asks them.
class ScriptedStrategy : public TVKZarnReportStrategyDelegate {
 public:
  bool crash_limit = false, lag_limit = false, can_auto = true, network = true, custom = false;
  std::vector<std::string> custom_limited, custom_allowed;  // strategies by name
  std::vector<std::string> ids_of_allowed;                  // for each allowed one, in order; "" none
  std::vector<std::string> asked;                           // strategies whose IDs were asked for

  bool isReportCrashLimit(TVKZarnPlugin&) override { return crash_limit; }
  bool isReportLagLimit(TVKZarnPlugin&) override { return lag_limit; }
  bool isCanAutoReportLag(TVKZarnPlugin&) override { return can_auto; }
  bool isNetworkAllowAutoReportLag(TVKZarnPlugin&) override { return network; }
  bool isReportSupportCustomLagStrategy() override { return custom; }
  bool isReportCustomLagLimit(TVKZarnPlugin&, const plat::Value& s) override { return Has(custom_limited, s); }
  bool isCanCustomAutoReportLag(TVKZarnPlugin&, const plat::Value& s) override { return Has(custom_allowed, s); }
  std::vector<std::string> tryGetVexilReportCustomLagLimitReportIDs(const plat::Value& s) override {
    asked.push_back(s.AsString());
    const std::string id = asked.size() <= ids_of_allowed.size() ? ids_of_allowed[asked.size() - 1] : "";
    return id.empty() ? std::vector<std::string>{} : std::vector<std::string>{id};
  }

 private:
  static bool Has(const std::vector<std::string>& list, const plat::Value& s) {
    return std::find(list.begin(), list.end(), s.AsString()) != list.end();
  }
};

TEST_F(CrashBlockPluginTest, TheAutomaticLagDecisionFollowsTheReportDelegate) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Dump(2007, "B" + std::to_string(i)));
  const std::string low = Dump(2002, "LOW");
  struct Case {
    const char* name;
    std::function<void(ScriptedStrategy&)> script;
    std::vector<std::string> lines;   // each logged once
    std::vector<std::string> handed;  // the IDs of the one issue made, if any
    std::vector<std::string> asked;
  } cases[] = {
      {"a lag limit", [](ScriptedStrategy& d) { d.lag_limit = true; }, {"INFO: report lag limit"}, {}, {}},
      {"no automatic upload", [](ScriptedStrategy& d) { d.can_auto = false; }, {"INFO: can not auto report lag"}, {}, {}},
      {"the network allows it", [](ScriptedStrategy&) {}, {"INFO: normal auto report lag"},
       {ids[0], ids[1], ids[2]}, {}},
      {"the network does not", [](ScriptedStrategy& d) { d.network = false; }, {"INFO: report lag, network not allow"},
       {}, {}},
      {"custom strategies in order until one reports",
       [&](ScriptedStrategy& d) {
         d.lag_limit = true;
         d.custom = true;
         d.custom_limited = {"s1"};
         d.custom_allowed = {"s3", "s4", "s5"};
         d.ids_of_allowed = {"", ids[4], low};
       },
       {"INFO: report lag limit", "INFO: check custom lag strategy, \"s1\"", "INFO: report \"s1\" lag limit",
        "INFO: report \"s2\" cannot auto report", "INFO: report custom strategy lag (" + ids[4] + ")"},
       {ids[4]},
       {"s3", "s4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = std::make_shared<Listener>();
    log_.clear();
    tarvo_test::LogCapture& log = log_;
    auto delegate = std::make_shared<ScriptedStrategy>();
    c.script(*delegate);
    auto config = QuietConfig(0);
    config->customStrategy = std::vector<plat::Value>{plat::Value("s1"), plat::Value("s2"), plat::Value("s3"),
                                                      plat::Value("s4"), plat::Value("s5")};
    auto plugin = std::make_shared<Plugin>();
    plugin->setupPluginListener(listener);
    plugin->setPluginConfig(config);
    plugin->setReportDelegate(delegate);
    plugin->autoReportLag();
    Settle(*plugin);
    for (const std::string& line : c.lines) EXPECT_EQ(Logged(log, line), 1u) << line;
    if (c.handed.empty()) {
      EXPECT_TRUE(listener->Issues().empty());
      EXPECT_EQ(plugin->dumpUploadType(), 0u);
    } else {
      ASSERT_EQ(listener->Issues().size(), 1u);
      EXPECT_EQ(IDsOf(*listener->Issues()[0]), c.handed);
      EXPECT_EQ(plugin->dumpUploadType(), 3u);
    }
    EXPECT_EQ(delegate->asked, c.asked);
  }
}

// Through the plugin root, as a host drives it: the root finds the plugin by
// its tag and hands it the upload result. In a process of its own, as the
// root installs the reboot-cause analyzer.
TARVO_CHILD_ENTRY(CrashBlockPluginResultsRouteThroughTheRoot) {
  const std::string root = std::getenv("CRASHBLOCK_TEST_ROOT");
  TVKZarnPathUtil::setVexilCacheRootPath(root + "/Vexil");
  auto& reporter = plat::crash::CrashReporter::Shared();
  reporter.SetStoreFolder(root + "/store");
  if (!plat::CreateDirectories(root + "/store", 0700)) return 10;
  const std::string crash = reporter.ReportPathInFolder(root + "/store", "00000000000000d1");
  if (!plat::file::WriteFileAtomically(crash, "{}", 0600).ok()) return 11;
  auto plugin = std::make_shared<Plugin>();
  auto listener = std::make_shared<Listener>();
  auto builder = std::make_shared<VexilBuilder>();
  builder->addPlugin(plugin);
  builder->setPluginListener(listener);
  TVKZarn::sharedInstance().addVexilBuilder(builder);
  if (TVKZarn::sharedInstance().getPluginWithTag("VexilCrashBlock") != plugin) return 12;
  auto issue = std::make_shared<TVKZarnIssue>();
  issue->issueTag = "VexilCrashBlock";
  issue->issueID = "00000000000000d1";
  issue->reportType = 1;
  plugin->addCrashToUploadingArray(issue->issueID);
  TVKZarn::sharedInstance().reportIssueComplete(issue, true);
  plugin->pluginReportQueue()->Sync([] {});
  if (plat::file::Exists(crash)) return 13;
  if (!plugin->uploadingCrashFileIDArray().empty()) return 14;
  return 0;
}

TEST(CrashBlockPluginStartTest, UploadResultsRouteThroughThePluginRoot) {
  char tmpl[] = "/tmp/tarvo-crashblock-root-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const int status = tarvo_test::RunChildEntry(
      "CrashBlockPluginResultsRouteThroughTheRoot",
      {std::string("CRASHBLOCK_TEST_ROOT=") + tmpl, std::string("XDG_CACHE_HOME=") + tmpl,
       std::string("XDG_DATA_HOME=") + tmpl});
  (void)plat::file::RemoveAll(tmpl);  // a temporary folder
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The default configuration: catches crashes and reports everything. Run
// in a process of its own, as it installs the crash handlers.
TARVO_CHILD_ENTRY(CrashBlockPluginStartsWithTheDefaultConfiguration) {
  auto plugin = std::make_shared<Plugin>();
  if (plugin->crashBlockConfig() != nullptr) return 10;
  if (!plugin->start()) return 11;
  auto config = plugin->crashBlockConfig();
  if (config == nullptr) return 12;
  if (config->reportStrategy != 1 || !config->enableCrash || !config->enableBlockMonitor) return 13;
  if (plugin->cbMonitor() == nullptr || !plugin->cbMonitor()->bInstallSuccess) return 14;
  if (plugin->start()) return 15;
  return 0;
}

TEST(CrashBlockPluginStartTest, WithoutAConfigurationTheDefaultOneIsUsed) {
  char tmpl[] = "/tmp/tarvo-crashblock-child-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const int status = tarvo_test::RunChildEntry("CrashBlockPluginStartsWithTheDefaultConfiguration",
                                               {std::string("XDG_CACHE_HOME=") + tmpl, std::string("XDG_DATA_HOME=") + tmpl});
  (void)plat::file::RemoveAll(tmpl);  // a temporary folder
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A host's own configuration: every field reaches the monitor at start(),
// the report callback (as the extra information) and the monitor set reach
// the crash reporter, and the lag monitor runs. In a process of its own, as it installs the reporter and
// starts the lag monitor.
struct HostMonitorDelegate : TVKZarnCrashBlockMonitorDelegate {};
void HostReportCallback(const plat::crash::ReportWriter* writer) {
  writer->addStringElement(writer, "host", "entry");
}
void HostSignalCallback(const void*) {}

TARVO_CHILD_ENTRY(CrashBlockPluginStartsWithTheHostsConfiguration) {
  auto delegate = std::make_shared<HostMonitorDelegate>();
  auto settings = TVKZarnBlockMonitorConfiguration::defaultConfig();
  settings->runloopTimeOut = 1500000;
  auto config = std::make_shared<TVKZarnCrashBlockMonitorConfig>();
  config->appVersion = "9.8.7 (65)";
  config->appShortVersion = "9.8.7";
  config->enableCrash = false;
  config->blockMonitorDelegate = delegate;
  config->onHandleSignalCallBack = &HostSignalCallback;
  config->onAppendAdditionalInfoCallBack = &HostReportCallback;
  config->blockMonitorConfiguration = settings;
  config->reportStrategy = 2;
  config->customStrategy = std::vector<plat::Value>{plat::Value::MakeObject({{"name", "s1"}})};
  auto plugin = std::make_shared<Plugin>();
  plugin->setPluginConfig(config);
  if (!plugin->start()) return 10;
  if (plugin->crashBlockConfig() != config) return 11;  // kept, not replaced by the default
  auto monitor = plugin->cbMonitor();
  if (monitor == nullptr) return 12;
  if (monitor->appVersion != "9.8.7 (65)" || monitor->appShortVersion != "9.8.7") return 13;
  if (monitor->delegate() != delegate) return 14;
  if (monitor->onHandleSignalCallBack != &HostSignalCallback ||
      monitor->onAppendAdditionalInfoCallBack != &HostReportCallback) {
    return 15;
  }
  if (monitor->bmConfiguration != settings) return 16;
  auto& reporter = plat::crash::CrashReporter::Shared();
  // The host's callback is the extra information, beside the agent's stamp;
  // and the plugin reads the originals, so they stay.
  if (reporter.extra_info_callback() != &HostReportCallback || reporter.report_callback() == &HostReportCallback) {
    return 17;
  }
  if (!reporter.OriginalsKept(reporter.store_folder()) ||
      !reporter.OriginalsKept(TVKZarnCrashBlockFileHandler::diretoryOfUserDumpWithType(2001))) {
    return 21;
  }
  // Without enableCrash: no fatal signals, no uncaught exceptions.
  if ((reporter.monitors() & (plat::crash::kMonitorSignal | plat::crash::kMonitorCppException)) != 0) return 18;
  if ((reporter.monitors() & plat::crash::kMonitorUserReported) == 0) return 19;
  if (monitor->blockMonitor() == nullptr) return 20;  // enableBlockMonitor stayed on
  plugin->stopBlockMonitor();
  return 0;
}

TEST(CrashBlockPluginStartTest, AHostsConfigurationReachesTheMonitorAndTheCrashReporter) {
  char tmpl[] = "/tmp/tarvo-crashblock-host-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const int status = tarvo_test::RunChildEntry("CrashBlockPluginStartsWithTheHostsConfiguration",
                                               {std::string("XDG_CACHE_HOME=") + tmpl, std::string("XDG_DATA_HOME=") + tmpl});
  (void)plat::file::RemoveAll(tmpl);  // a temporary folder
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A crash report belongs to every consumer that ran when it was written:
// with the host's crash-block plugin and the agent both running, made in
// either order, the agent's drain takes its own name for the report at the
// next start and the plugin still hands the report to the host, which
// deletes it by confirming the upload. In processes of their own: a run
// that crashes, then a run that reports.
TARVO_CHILD_ENTRY(CrashBlockPluginAndAgentBothTakeTheCrash) {
  const std::string root = std::getenv("CRASHBLOCK_TEST_ROOT");
  const std::string order = std::getenv("CRASHBLOCK_TEST_ORDER");
  const std::string phase = std::getenv("CRASHBLOCK_TEST_PHASE");
  plat::SetFolderRootsForTesting(root + "/data", root + "/cache");
  TVKZarnPathUtil::setVexilCacheRootPath(root + "/Vexil");
  auto& reporter = plat::crash::CrashReporter::Shared();
  reporter.SetStoreFolder(root + "/store");
  reporter.SetBundleName("sharing");
  auto config = std::make_shared<TVKZarnCrashBlockMonitorConfig>();
  config->enableBlockMonitor = false;
  config->reportStrategy = 2;  // the host reports itself
  auto plugin = std::make_shared<Plugin>();
  auto listener = std::make_shared<Listener>();
  plugin->setupPluginListener(listener);
  plugin->setPluginConfig(config);
  std::shared_ptr<TVKCaptureBase> agent;
  auto start_agent = [&] {
    TVKOptions::shared()->setServiceId(std::string("svc"));  // as the agent's start sets it
    agent = TVKCaptureCrashService::captureService(TVKOptions::shared(), nullptr);
    agent->onInstall(nullptr);
    TVKOptions::shared()->dispatchQueue()->dispatchSync([] {});  // its drain has run
  };
  if (order == "plugin-first" && !plugin->start()) return 10;
  start_agent();
  if (order == "agent-first" && !plugin->start()) return 10;
  if (phase == "crash") tarvo_test::WriteThroughNull(1);

  // The agent's drain took its name; the plugin's is there.
  if (!reporter.ReportIdsInFolder(*TVKPerformanceReportInbox::reportsFolder()).empty()) return 11;
  if (reporter.ReportIds().size() != 1) return 12;
  plugin->reportCrash();
  plugin->pluginReportQueue()->Sync([] {});
  if (!plat::RunLoop::Main().RunUntil([&] { return !listener->Issues().empty(); }, 10)) return 13;
  plugin->reportIssueCompleteWithIssue(listener->Issues()[0], true);
  plugin->pluginReportQueue()->Sync([] {});
  if (!reporter.ReportIds().empty()) return 14;
  return 0;
}

TEST(CrashBlockPluginStartTest, ThePluginAndTheAgentEachTakeTheCrashInEitherOrder) {
  for (const char* order : {"plugin-first", "agent-first"}) {
    SCOPED_TRACE(order);
    char tmpl[] = "/tmp/tarvo-crashblock-share-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    auto run = [&](const char* phase) {
      std::vector<std::string> env = tarvo_test::CrashChildEnvironment();
      env.push_back(std::string("CRASHBLOCK_TEST_ROOT=") + tmpl);
      env.push_back(std::string("CRASHBLOCK_TEST_ORDER=") + order);
      env.push_back(std::string("CRASHBLOCK_TEST_PHASE=") + phase);
      return tarvo_test::RunChildEntry("CrashBlockPluginAndAgentBothTakeTheCrash", env,
                                       std::string(tmpl) + "/child-" + phase + ".log");
    };
    const int crashed = run("crash");
    EXPECT_TRUE(WIFSIGNALED(crashed) && WTERMSIG(crashed) == SIGSEGV) << crashed;
    const int reported = run("report");
    EXPECT_TRUE(WIFEXITED(reported)) << reported;
    EXPECT_EQ(WEXITSTATUS(reported), 0);
    (void)plat::file::RemoveAll(tmpl);  // a temporary folder
  }
}

// A new configuration holds the documented defaults, and each holds lag
// settings of its own: changing one host's settings changes no other
// configuration and not the defaults.
TEST(CrashBlockMonitorConfigTest, ANewConfigurationHoldsTheDefaultsWithLagSettingsOfItsOwn) {
  auto a = TVKZarnCrashBlockMonitorConfig::defaultConfiguration();
  auto b = TVKZarnCrashBlockMonitorConfig::defaultConfiguration();
  ASSERT_NE(a, b);
  EXPECT_EQ(a->reportStrategy, TVKZarnCrashBlockMonitorConfig::kReportStrategyReportAll);
  EXPECT_TRUE(a->enableCrash);
  EXPECT_TRUE(a->enableBlockMonitor);
  EXPECT_TRUE(a->appVersion.empty());
  EXPECT_EQ(a->onHandleSignalCallBack, nullptr);
  EXPECT_EQ(a->onAppendAdditionalInfoCallBack, nullptr);
  EXPECT_EQ(a->blockMonitorDelegate.lock(), nullptr);
  EXPECT_FALSE(a->customStrategy.has_value());
  ASSERT_NE(a->blockMonitorConfiguration, nullptr);
  ASSERT_NE(b->blockMonitorConfiguration, nullptr);
  EXPECT_NE(a->blockMonitorConfiguration, b->blockMonitorConfiguration);
  EXPECT_EQ(a->blockMonitorConfiguration->description(), TVKZarnBlockMonitorConfiguration::defaultConfig()->description());
  a->blockMonitorConfiguration->runloopTimeOut = 400000;
  EXPECT_EQ(b->blockMonitorConfiguration->runloopTimeOut, 2000000u);
  EXPECT_EQ(TVKZarnCrashBlockMonitorConfig().blockMonitorConfiguration->runloopTimeOut, 2000000u);
}

}  // namespace
