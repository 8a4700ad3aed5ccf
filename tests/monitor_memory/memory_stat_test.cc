// The memory-statistics records and the plugin's paths that need no running
// allocation logger: loading and pruning "RecordList.dat", folder seconds of
// relaunches within one second, the archive's keys, a start that the logger
// refuses, reports of a record's folder and the log lines of outcomes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/foundation/value.h"
#include "Platform/system/file.h"
#include "monitor/memory/TVKZarnMemoryRecordManager.h"
#include "monitor/memory/dyld_image_info_db.h"
#include "monitor/memory/tvk_zarn_memory_logging.h"
#include "tarvo/zarn/TVKZarnMemoryStatPlugin.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"
#include "tests/support/temp_folder.h"
#include "tests/support/fifo_watchdog.h"
#include "tests/support/log_capture.h"

namespace {

constexpr char kThisBuild[] = "this-build";
constexpr char kOtherBuild[] = "other-build";

struct Stored {
  uint64_t launch;
  uint64_t folder;  // 0: named by the launch
  const char* uuid;
};

class MemoryRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tarvo_test::MakeTempFolder("memstat-records");
    ASSERT_FALSE(root_.empty());
    TVKZarnPathUtil::setVexilCacheRootPath(root_);
    folder_ = TVKZarnPathUtil::memoryStatPluginCachePath().value_or("");
    ASSERT_FALSE(folder_.empty());
    // The Data subfolder is made up front so that FoldersOnDisk can list it even in tests that
    // store no record.
    ASSERT_TRUE(plat::file::CreateFolders(folder_ + "/Data", 0700).ok());
  }
  // The result of RemoveAll is ignored, so tear-down still runs quietly after a test has already
  // failed.
  void TearDown() override { (void)plat::file::RemoveAll(root_); }

  // Writes the list and makes every record's folder.
  void Store(const std::vector<Stored>& records) {
    plat::Value list = plat::Value::MakeArray();
    for (const Stored& stored : records) {
      TVKZarnMemoryRecordInfo record;
      record.launchTime = stored.launch;
      record.dataFolderTime = stored.folder;
      record.appUUID = stored.uuid;
      // The model encodes the record with the same coder the manager archives with, so the stored
      // list looks like one the manager saved itself.
      TVKZarnMemoryRecordModel model(&record);
      list.Push(model.encodeWithCoder());
      // ASSERT inside this void helper only returns from Store, not from the test. The folder goes
      // at recordDataPath(), under Data and named by the folder second; with folder 0 that is the
      // launch second, as the first case below shows.
      ASSERT_TRUE(plat::file::CreateFolders(record.recordDataPath(), 0700).ok());
    }
    // The list is written only after every folder exists, so a loader never meets a listed record
    // without its folder.
    ASSERT_TRUE(plat::file::WriteFileAtomically(folder_ + "/RecordList.dat", list.ToJson(), 0600).ok());
  }

  // Entry names in Data are parsed as whole seconds and sorted ascending, so disk comparisons
  // ignore listing order; a name that is not a number makes stoull throw.
  std::vector<uint64_t> FoldersOnDisk() {
    std::vector<std::string> names;
    std::vector<uint64_t> seconds;
    EXPECT_TRUE(plat::file::ListFolder(folder_ + "/Data", &names).ok());
    for (const std::string& name : names) seconds.push_back(std::stoull(name));
    std::sort(seconds.begin(), seconds.end());
    return seconds;
  }

  // Keeps the manager's order (newest first), so comparing against the expected list checks order
  // as well as content.
  static std::vector<uint64_t> Folders(const std::vector<TVKZarnMemoryRecordManager::Record>& records) {
    std::vector<uint64_t> seconds;
    for (const auto& record : records) seconds.push_back(record->folderSecond());
    return seconds;
  }

  std::string root_;
  std::string folder_;
};

// Each case stores a list, loads it as this build, and expects only the two newest records of this
// build to remain, both in memory and as folders.
TEST_F(MemoryRecordsTest, LoadingKeepsTheTwoNewestRecordsOfThisBuild) {
  struct Case {
    const char* name;
    std::vector<Stored> stored;
    std::vector<uint64_t> kept;     // folder seconds, newest first
    std::vector<uint64_t> on_disk;  // folders left
  };
  // Trace of the fourth case: folder seconds 10, 9 and 11. The two launches at 10 beat the one at
  // 9, and between them folder 11 is newer than 10, so the kept list is {11, 10} and folder 9 is
  // removed.
  const Case cases[] = {
      {"four of this build", {{1, 0, kThisBuild}, {4, 0, kThisBuild}, {2, 0, kThisBuild}, {3, 0, kThisBuild}},
       {4, 3}, {3, 4}},
      {"another build's record goes, even the newest",
       {{7, 0, kOtherBuild}, {5, 0, kThisBuild}, {6, 0, kThisBuild}}, {6, 5}, {5, 6}},
      {"only other builds", {{8, 0, kOtherBuild}, {9, 0, kOtherBuild}}, {}, {}},
      {"two launches in one second: the later launch is newer",
       {{10, 10, kThisBuild}, {9, 0, kThisBuild}, {10, 11, kThisBuild}}, {11, 10}, {10, 11}},
      {"two records stay as they are", {{12, 0, kThisBuild}, {13, 0, kThisBuild}}, {13, 12}, {12, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so Data is wiped between them; Store overwrites RecordList.dat
    // itself.
    ASSERT_TRUE(plat::file::RemoveAll(folder_ + "/Data").ok());
    ASSERT_TRUE(plat::file::CreateFolders(folder_ + "/Data", 0700).ok());
    Store(c.stored);
    TVKZarnMemoryRecordManager manager(folder_, kThisBuild);
    EXPECT_EQ(Folders(manager.recordList()), c.kept);
    EXPECT_EQ(FoldersOnDisk(), c.on_disk);
    // The pruned list was saved: a second load finds the same.
    TVKZarnMemoryRecordManager reloaded(folder_, kThisBuild);
    EXPECT_EQ(Folders(reloaded.recordList()), c.kept);
  }
}

// The texts are an empty file, an object that is not an array, text that is not JSON, an array of
// numbers, and an array cut off before its closing bracket. None of them may yield a record,
// whatever the UUID.
TEST_F(MemoryRecordsTest, AFileThatIsNoListLoadsAsNoRecords) {
  for (const char* text : {"", "{\"_launchTime\":5}", "not json", "[1,2]", "[{\"_launchTime\":\"x\"}"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(plat::file::WriteFileAtomically(folder_ + "/RecordList.dat", text, 0600).ok());
    TVKZarnMemoryRecordManager manager(folder_, "");
    EXPECT_TRUE(manager.recordList().empty());
  }
}

// Something else at the record list's name: a FIFO (whose open would wait
// for a writer for ever, in the plugin's constructor), a link (read as if
// it were the list), a folder, a list over its size cap. Loading never
// waits and finds no records, and a save replaces the name's link, never
// writing its target.
TEST_F(MemoryRecordsTest, ForeignFilesAtTheListNameLoadAsNoRecords) {
  const std::string list = folder_ + "/RecordList.dat";
  const std::string victim = folder_ + "/victim.json";
  // A list with one record of this build (and its folder), where a link
  // could lead.
  Store({{100, 0, kThisBuild}});
  std::string victim_text;
  // The valid list's text is kept as the victim's contents and as the payload padded in the
  // size-cap case.
  ASSERT_TRUE(plat::file::ReadFile(list, 1 << 20, &victim_text).ok());
  // This proves the text itself loads a record, so the zero counts below come from what is planted
  // at the name, not from bad content.
  ASSERT_EQ(TVKZarnMemoryRecordManager(folder_, kThisBuild).recordList().size(), 1u) << "a list that loads";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(list.c_str(), 0600), 0); }},
      {"link to a list", [&] { ASSERT_EQ(symlink(victim.c_str(), list.c_str()), 0); }},
      {"folder", [&] { ASSERT_TRUE(plat::file::CreateFolders(list, 0700).ok()); }},
      {"5 MiB list", [&] {
         // Leading spaces keep the text valid JSON, so only its size (over 5 MiB) can make the
         // load find nothing.
         ASSERT_TRUE(plat::file::WriteFileAtomically(list, std::string(5 << 20, ' ') + victim_text, 0600).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)plat::file::RemoveAll(list);  // nothing there is as good
    // The victim is rewritten before each case, so any write through a link would show up as
    // changed text at the end of the case.
    ASSERT_TRUE(plat::file::WriteFileAtomically(victim, victim_text, 0600).ok());
    c.plant();
    // Starts at 99 so that a load which never assigns the count cannot pass as finding zero
    // records.
    size_t loaded = 99;
    EXPECT_TRUE(tarvo_test::FinishesWithoutWaitingOnFifos(
        [&] { loaded = TVKZarnMemoryRecordManager(folder_, kThisBuild).recordList().size(); }, {list}));
    EXPECT_EQ(loaded, 0u);
    std::string text;
    ASSERT_TRUE(plat::file::ReadFile(victim, 1 << 20, &text).ok());
    // The victim is compared byte for byte, so a save that followed the link and wrote its target
    // would fail here.
    EXPECT_EQ(text, victim_text);
  }
  (void)plat::file::RemoveAll(list);
}

TEST_F(MemoryRecordsTest, ARelaunchInTheSameSecondNeverTakesAListedRecordsFolder) {
  // Two launches in second 100: the first uses folder 100, the relaunch folder 101.
  Store({{100, 0, kThisBuild}, {100, 101, kThisBuild}});
  TVKZarnMemoryRecordManager manager(folder_, kThisBuild);
  struct Case {
    uint64_t launch;
    uint64_t folder;
  };
  // 100 gives 102 because 100 and 101 are both taken; 101 gives 102 because 101 is taken; 99 and
  // 200 are free and come back unchanged.
  for (const Case& c : {Case{100, 102}, Case{101, 102}, Case{99, 99}, Case{200, 200}}) {
    EXPECT_EQ(manager.nextFreeFolderSecond(c.launch), c.folder) << c.launch;
  }
  // The previous run (the later of the two at 100) is found by its launch.
  ASSERT_NE(manager.getRecordByLaunchTime(100), nullptr);
  // Of the two launches at 100, the one found is the later one, whose folder is 101.
  EXPECT_EQ(manager.getRecordByLaunchTime(100)->folderSecond(), 101u);
  EXPECT_EQ(manager.getRecordByLaunchTime(7), nullptr);

  auto current = std::make_shared<TVKZarnMemoryRecordInfo>();
  current->launchTime = 100;
  current->appUUID = kThisBuild;
  // Gets 102 here, so the current run's folder cannot collide with either listed folder.
  current->dataFolderTime = manager.nextFreeFolderSecond(100);
  ASSERT_TRUE(plat::file::CreateFolders(current->recordDataPath(), 0700).ok());
  manager.insertNewRecord(current);
  // This run's record is never among the earlier ones, nor found as one.
  EXPECT_EQ(Folders(manager.recordList()), (std::vector<uint64_t>{101, 100}));
  EXPECT_EQ(manager.getRecordByLaunchTime(100)->folderSecond(), 101u);
  // The current record's folder 102 sits beside the two earlier folders.
  EXPECT_EQ(FoldersOnDisk(), (std::vector<uint64_t>{100, 101, 102}));

  // Deleting a record removes its own folder only.
  manager.deleteRecord(current);
  // Deleting the current record also clears currentRecord().
  EXPECT_EQ(manager.currentRecord(), nullptr);
  EXPECT_EQ(FoldersOnDisk(), (std::vector<uint64_t>{100, 101}));
  // This removes the record with folder 101 and leaves folder 100 untouched, though both share
  // launch 100.
  manager.deleteRecord(manager.getRecordByLaunchTime(100));
  EXPECT_EQ(FoldersOnDisk(), (std::vector<uint64_t>{100}));
  // A fresh manager reads the file, so this checks that the deletion was saved, not just made in
  // memory.
  EXPECT_EQ(Folders(TVKZarnMemoryRecordManager(folder_, kThisBuild).recordList()), (std::vector<uint64_t>{100}));
  manager.deleteAllRecords();
  EXPECT_TRUE(FoldersOnDisk().empty());
  EXPECT_TRUE(TVKZarnMemoryRecordManager(folder_, kThisBuild).recordList().empty());
}

TEST_F(MemoryRecordsTest, TheListIsAnArrayOfRecordsArchivedByFieldName) {
  TVKZarnMemoryRecordManager manager(folder_, kThisBuild);
  auto record = std::make_shared<TVKZarnMemoryRecordInfo>();
  record->launchTime = 1765590000;
  record->userScene = "checkout";
  record->systemVersion = "6.1.0";
  record->appUUID = kThisBuild;
  record->dataFolderTime = 1765590001;
  manager.insertNewRecord(record);
  // A separate copy, so the update reaches the list through the manager and not by sharing one
  // object.
  auto updated = std::make_shared<TVKZarnMemoryRecordInfo>(*record);
  updated->userScene = "cart";
  manager.updateRecord(updated);

  std::string text;
  ASSERT_TRUE(plat::file::ReadFile(folder_ + "/RecordList.dat", 1 << 20, &text).ok());
  std::optional<plat::Value> list = plat::Value::ParseJson(text);
  // Still one entry after updateRecord: the update replaced the record with the same launch rather
  // than adding a second one.
  ASSERT_TRUE(list && list->is_array() && list->size() == 1) << text;
  // Whole-object equality means the archive holds exactly these five underscored keys, with the
  // updated scene.
  plat::Value expected = plat::Value::MakeObject({{"_launchTime", 1765590000},
                                                  {"_userScene", "cart"},
                                                  {"_systemVersion", "6.1.0"},
                                                  {"_appUUID", kThisBuild},
                                                  {"_dataFolderTime", 1765590001}});
  EXPECT_EQ(list->At(0), expected) << text;
  // recordID is the launch second as text, and the data path uses the folder second, not the
  // launch.
  EXPECT_EQ(updated->recordID(), "1765590000");
  EXPECT_EQ(updated->recordDataPath(), folder_ + "/Data/1765590001");
}

// Collects every issue the plugin reports, so a test can check both the count and the identity of
// each issue.
class Listener : public TVKZarnPluginListenerDelegate {
 public:
  void onReportIssue(const std::shared_ptr<TVKZarnIssue>& issue) override { issues.push_back(issue); }
  std::vector<std::shared_ptr<TVKZarnIssue>> issues;
};

// Collects error codes from the delegate, so a test can tell whether the logger was asked and
// refused.
class Delegate : public TVKZarnMemoryStatPluginDelegate {
 public:
  void onMemoryStatPluginHasError(TVKZarnMemoryStatPlugin&, int code) override { errors.push_back(code); }
  std::vector<int> errors;
};

TEST_F(MemoryRecordsTest, AStartTheLoggerRefusesLeavesNoRecordAndTellsTheDelegate) {
  // This test process has no allocator hook library preloaded.
  tarvo_test::LogCapture log;
  auto plugin = std::make_shared<TVKZarnMemoryStatPlugin>();
  auto delegate = std::make_shared<Delegate>();
  plugin->setDelegate(delegate);
  EXPECT_FALSE(plugin->start());
  // Exactly one error reaches the delegate: the refusal for the missing hook library.
  EXPECT_EQ(delegate->errors, std::vector<int>{kTvkZarnErrorNoHookLibrary});
  EXPECT_TRUE(log.Contains("[TarvoRUM] [ERROR  ] [Tarvo] MemStatPlugin start error: 13")) << testing::PrintToString(log.lines());
  EXPECT_TRUE(plugin->recordList().empty());
  // A refused start leaves neither a listed record nor a data folder behind.
  EXPECT_TRUE(FoldersOnDisk().empty());
  // The default configuration was set.
  auto config = std::dynamic_pointer_cast<TVKZarnMemoryStatConfig>(plugin->pluginConfig());
  ASSERT_NE(config, nullptr);
  // The default minimum allocation size to skip equals this system's page size.
  EXPECT_EQ(config->skipMinMallocSize, static_cast<int32_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(config->skipMaxStackDepth, 8);
  EXPECT_EQ(config->dumpCallStacks, 1);
  EXPECT_EQ(config->reportStrategy, 0u);
  EXPECT_EQ(plugin->getTag(), std::optional<std::string>("MemoryStat"));

  // Without a running record a live report only logs.
  bool called = false;
  // With no running record the callback is never invoked; the call only writes the info line
  // checked below.
  plugin->memoryDumpAndGenerateReportData("scene", plat::Value(), [&](const std::vector<uint8_t>&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_TRUE(log.Contains("[TarvoRUM] [INFO   ] [Tarvo] memstat is not running"));
}

// No memory-statistics folder can be made (a file in its place): the list
// has no path to be read from or written to, and start() refuses before the
// logger is asked, saying why.
TEST_F(MemoryRecordsTest, WithoutItsFolderTheListStaysInMemoryAndStartRefuses) {
  ASSERT_TRUE(plat::file::RemoveAll(folder_).ok());
  // A regular file now sits where the statistics folder must go, so that folder cannot be created.
  ASSERT_TRUE(plat::file::WriteFileAtomically(folder_, "in the way", 0600).ok());
  TVKZarnMemoryRecordManager manager(TVKZarnPathUtil::memoryStatPluginCachePath().value_or(""), "uuid");
  // An empty list path means the list has nowhere to be read from or saved to, so saveRecordList
  // fails.
  EXPECT_EQ(manager.recordListPath(), "");
  EXPECT_FALSE(manager.saveRecordList());

  tarvo_test::LogCapture log;
  auto plugin = std::make_shared<TVKZarnMemoryStatPlugin>();
  auto delegate = std::make_shared<Delegate>();
  plugin->setDelegate(delegate);
  EXPECT_FALSE(plugin->start());
  EXPECT_TRUE(log.Contains("[TarvoRUM] [ERROR  ] [Tarvo] MemStatPlugin start error: no folder for the memory statistics"))
      << testing::PrintToString(log.lines());
  // The refusal happens before the logger is asked, so the delegate hears no error code.
  EXPECT_TRUE(delegate->errors.empty());  // the logger was never asked
  // The file in the way is left as it was, not removed or replaced.
  EXPECT_TRUE(plat::file::IsRegularFile(folder_));
}

TEST_F(MemoryRecordsTest, UploadReportReportsARecordsFolderOnTheCallingThread) {
  auto plugin = std::make_shared<TVKZarnMemoryStatPlugin>();
  auto listener = std::make_shared<Listener>();
  plugin->setupPluginListener(listener);
  auto record = std::make_shared<TVKZarnMemoryRecordInfo>();
  record->launchTime = 1765590123;
  record->dataFolderTime = 1765590124;
  record->systemVersion = "6.1.0";
  record->appUUID = app_uuid();
  record->userScene = "feed";
  const plat::Value custom = plat::Value::MakeObject({{"user", "u1"}, {"tries", 3}});

  // A null record yields no issue.
  EXPECT_EQ(plugin->uploadReport(nullptr, custom), nullptr);
  EXPECT_EQ(plugin->uploadReport(record, custom), nullptr);  // no folder: nothing to read
  EXPECT_TRUE(listener->issues.empty());
  // uploadReport neither reports nor creates a missing record folder.
  EXPECT_FALSE(plat::file::Exists(record->recordDataPath()));  // and none was made

  ASSERT_TRUE(plat::file::CreateFolders(record->recordDataPath(), 0700).ok());
  std::shared_ptr<TVKZarnIssue> issue = plugin->uploadReport(record, custom);
  ASSERT_NE(issue, nullptr);
  // The listener already holds the issue when uploadReport returns, so it was reported
  // synchronously.
  ASSERT_EQ(listener->issues.size(), 1u);
  EXPECT_EQ(listener->issues[0], issue);
  EXPECT_EQ(issue->issueTag, "MemoryStat");
  // The issue ID is the launch second as text, the same value as recordID.
  EXPECT_EQ(issue->issueID, "1765590123");
  EXPECT_EQ(issue->dataType, TVKZarnIssue::kDataTypeBytes);
  std::optional<plat::Value> report =
      plat::Value::ParseJson(std::string(issue->issueData.begin(), issue->issueData.end()));
  ASSERT_TRUE(report.has_value());
  const plat::Value& head = (*report)["head"];
  // The head carries the launch in milliseconds: 1765590123 × 1000.
  EXPECT_EQ(head["launch_time"].AsInt(), 1765590123000);
  EXPECT_EQ(head["os_ver"].AsString(), "6.1.0");
  EXPECT_EQ(head["app_uuid"].AsString(), app_uuid());
  EXPECT_EQ(head["user"].AsString(), "u1");
  // Custom values are written into the head as strings, so the number 3 comes back as "3".
  EXPECT_EQ(head["tries"].AsString(), "3");
}

TEST_F(MemoryRecordsTest, IssueOutcomesAreLoggedAndDeleteNothing) {
  struct Case {
    const char* tag;
    bool success;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"MemoryStat", true,
       {"[TarvoRUM] [INFO   ] [Tarvo] report issue success: [issueTag : MemoryStat] [issueID : 42] [dataType : 1] [reportType : 0]"}},
      {"MemoryStat", false,
       {"[TarvoRUM] [INFO   ] [Tarvo] report issue failed: [issueTag : MemoryStat] [issueID : 42] [dataType : 1] [reportType : 0]",
        "[TarvoRUM] [ERROR  ] [Tarvo] report issue failed, do not delete, MemoryStat"}},
      {"FPSMonitor", true,
       {"[TarvoRUM] [INFO   ] [Tarvo] report issue success: [issueTag : FPSMonitor] [issueID : 42] [dataType : 1] [reportType : 0]",
        "[TarvoRUM] [INFO   ] [Tarvo] the issue is not my duty"}},
  };
  // The stored record's launch 42 matches the issue IDs below, so a deletion keyed on the ID would
  // have a record to remove.
  Store({{42, 0, app_uuid()}});
  auto plugin = std::make_shared<TVKZarnMemoryStatPlugin>();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + (c.success ? " success" : " failure"));
    tarvo_test::LogCapture log;
    auto issue = std::make_shared<TVKZarnIssue>();
    issue->issueTag = c.tag;
    issue->issueID = "42";
    issue->dataType = 1;
    plugin->reportIssueCompleteWithIssue(issue, c.success);
    EXPECT_EQ(log.lines(), c.lines);
    // Neither outcome, nor an issue of another tag, removes folder 42 or its record.
    EXPECT_EQ(FoldersOnDisk(), std::vector<uint64_t>{42});
    EXPECT_EQ(plugin->recordList().size(), 1u);
  }
}

}  // namespace
