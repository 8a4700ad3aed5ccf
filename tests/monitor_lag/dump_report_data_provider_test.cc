// Which stored dumps are chosen for upload: by priority group, exclusion
// text, date and a limit list of report IDs; the type table's checks of the
// dump store; report IDs that would leave their type folder.
#include <optional>
#include <string>
#include <vector>

#include "Platform/crash/crash_reporter.h"
#include "Platform/foundation/clock.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "lag_test_support.h"
#include "monitor/shared/TVKZarnDumpInterface.h"
#include "monitor/shared/TVKZarnDumpReportDataProvider.h"

namespace {

using lag_test::ScopedCacheRoot;

// A dump of `type` saved `days_ago` days before the test's today.
struct StoredDump {
  uint32_t type;
  std::string base;
  int days_ago = 0;
};

class DumpSelectionTest : public ::testing::Test {
 protected:
  // Saves the dumps in order (so they list in that order) and returns to
  // today; answers nothing, the IDs follow from ID().
  void Store(const std::vector<StoredDump>& dumps) {
    const double today = clock_->Now();
    for (const StoredDump& d : dumps) {
      clock_->SetWall(today - 86400.0 * d.days_ago);
      (void)TVKZarnDumpInterface::saveDump("{\"t\":" + std::to_string(d.type) + "}", d.type, d.base);  // found by ID
    }
    clock_->SetWall(today);
  }
  std::string Day(int days_ago) { return TVKZarnDayText(clock_->Now() - 86400.0 * days_ago); }
  std::string ID(const std::string& base, uint32_t type, int days_ago = 0) {
    return base + "-" + Day(days_ago) + "-" + std::to_string(type);
  }

  // Midday, so a day step never lands on a day boundary of the time zone.
  plat::ScopedFakeClock clock_{1767268800.0};
  ScopedCacheRoot cache_;
};

TEST_F(DumpSelectionTest, TodaysMostImportantTypeByPriorityExclusionAndLimit) {
  const std::string all_types = "2010,2001,2009,2007,2011,2013,2002,2003,2005,2014";
  struct Case {
    const char* name;
    std::vector<StoredDump> stored;
    std::optional<std::string> exclusion;
    std::vector<std::string> limit;  // bases of today's dumps of the answer's type
    bool answered;                   // false: nullopt
    uint64_t type;
    std::vector<std::string> bases;  // today's IDs expected, by base
  } cases[] = {
      {"priority 2 before 0", {{2002, "A"}, {2007, "B"}}, "2005,2014", {}, true, 2007, {"B"}},
      {"only an excluded type", {{2002, "A"}}, "2002,2005,2014", {}, true, 2003, {}},
      {"empty exclusion excludes nothing", {{2002, "A"}}, "", {}, true, 2002, {"A"}},
      {"absent exclusion excludes nothing", {{2002, "A"}}, std::nullopt, {}, true, 2002, {"A"}},
      {"exclusion matches anywhere in the text", {{2007, "A"}, {2014, "B"}}, "x2007y", {}, true, 2014, {"B"}},
      {"every type excluded", {{2001, "A"}}, all_types, {}, false, 0, {}},
      {"a type outside the table is never chosen", {{2004, "A"}}, "", {}, true, 2014, {}},
      {"yesterday's dumps do not count", {{2001, "A", 1}, {2005, "B"}}, "", {}, true, 2005, {"B"}},
      {"oldest first within the type", {{2009, "A"}, {2009, "B"}, {2009, "C"}}, "", {}, true, 2009,
       {"A", "B", "C"}},
      {"a limit keeps only its IDs", {{2001, "A"}, {2001, "B"}}, "", {"B"}, true, 2001, {"B"}},
      {"a limit passes over types without its IDs", {{2001, "A"}, {2003, "B"}}, "", {"B"}, true, 2003, {"B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCacheRoot root;  // a fresh store per case
    Store(c.stored);
    std::vector<std::string> limit;
    for (const std::string& base : c.limit) {
      for (const StoredDump& d : c.stored) {
        if (d.base == base) limit.push_back(ID(base, d.type));
      }
    }
    std::optional<TVKZarnDumpReportTaskData> task =
        TVKZarnDumpReportDataProvider::getTodayOneReportDataWithLimitType(c.exclusion, limit);
    ASSERT_EQ(task.has_value(), c.answered);
    if (!task) continue;
    EXPECT_EQ(task->m_dumpType, c.type);
    std::vector<std::string> want;
    for (const std::string& base : c.bases) want.push_back(ID(base, static_cast<uint32_t>(c.type)));
    EXPECT_EQ(task->m_uploadFilesArray, want);
  }
}

TEST_F(DumpSelectionTest, AllTypesForADateKeepTableTypesWithDumps) {
  Store({{2002, "C"}, {2001, "A"}, {2001, "B", 1}, {2004, "D"}, {2014, "E", 2}});
  struct Case {
    std::optional<std::string> date;
    std::vector<std::pair<uint64_t, std::vector<std::string>>> tasks;
  } cases[] = {
      {"", {{2001, {ID("A", 2001), ID("B", 2001, 1)}}, {2002, {ID("C", 2002)}}, {2014, {ID("E", 2014, 2)}}}},
      {std::nullopt, {{2001, {ID("A", 2001), ID("B", 2001, 1)}}, {2002, {ID("C", 2002)}}, {2014, {ID("E", 2014, 2)}}}},
      {Day(0), {{2001, {ID("A", 2001)}}, {2002, {ID("C", 2002)}}}},
      {Day(1), {{2001, {ID("B", 2001, 1)}}}},
      {Day(5), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date.value_or("(absent)"));
    std::vector<std::pair<uint64_t, std::vector<std::string>>> got;
    for (const TVKZarnDumpReportTaskData& task : TVKZarnDumpReportDataProvider::getAllTypeReportDataWithDate(c.date)) {
      got.emplace_back(task.m_dumpType, task.m_uploadFilesArray);
    }
    EXPECT_EQ(got, c.tasks);
  }
}

TEST_F(DumpSelectionTest, OneTypeTasks) {
  Store({{2004, "D"}, {2001, "A", 1}, {2001, "B"}});
  struct Case {
    uint64_t type;
    std::optional<std::string> date;
    std::vector<std::string> limit;
    std::vector<std::string> ids;
    size_t tasks;  // of getReportDataWithType
  } cases[] = {
      {2004, "", {}, {ID("D", 2004)}, 1},  // any type the caller names, table or not
      {2001, "", {}, {ID("A", 2001, 1), ID("B", 2001)}, 1},
      {2001, std::nullopt, {}, {ID("A", 2001, 1), ID("B", 2001)}, 1},
      {2001, Day(1), {}, {ID("A", 2001, 1)}, 1},
      {2001, "", {ID("B", 2001), "unknown"}, {ID("B", 2001)}, 1},
      {2002, "", {}, {}, 0},
      {(uint64_t{1} << 32) + 2001, "", {}, {}, 0},  // no folder is named by a wider number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.date.value_or("(absent)"));
    TVKZarnDumpReportTaskData task =
        TVKZarnDumpReportDataProvider::getDumpReportDataWithDumpType(c.type, c.date.value_or(""), c.limit);
    EXPECT_EQ(task.m_dumpType, c.type);
    EXPECT_EQ(task.m_uploadFilesArray, c.ids);
    std::vector<TVKZarnDumpReportTaskData> tasks = TVKZarnDumpReportDataProvider::getReportDataWithType(c.type, c.date);
    ASSERT_EQ(tasks.size(), c.tasks);
    if (c.limit.empty() && !tasks.empty()) {
      EXPECT_EQ(tasks[0].m_uploadFilesArray, c.ids);
    }
  }
  EXPECT_EQ(TVKZarnDumpReportDataProvider::getDumpReportDataWithDumpType(2001).m_uploadFilesArray.size(), 2u);
  EXPECT_EQ(TVKZarnDumpReportDataProvider::getDumpReportDataWithDumpType(2001).description(),
            "Task info: dumpType[2001] fileCount[2]");
}

TEST_F(DumpSelectionTest, HaveLagFilesCountsOnlyTableTypes) {
  EXPECT_FALSE(TVKZarnCrashBlockFileHandler::haveLagFiles());
  Store({{2004, "D"}, {10000, "F"}});
  EXPECT_FALSE(TVKZarnCrashBlockFileHandler::haveLagFiles());
  EXPECT_FALSE(TVKZarnCrashBlockFileHandler::haveLagFilesOnDate(Day(0)));
  Store({{2014, "E", 1}});
  EXPECT_TRUE(TVKZarnCrashBlockFileHandler::haveLagFiles());
  EXPECT_FALSE(TVKZarnCrashBlockFileHandler::haveLagFilesOnDate(Day(0)));
  EXPECT_TRUE(TVKZarnCrashBlockFileHandler::haveLagFilesOnDate(Day(1)));
  EXPECT_TRUE(TVKZarnCrashBlockFileHandler::haveLagFilesOnDate(""));
}

// IDs come back from a host in upload results: none may reach a file
// outside its type folder.
TEST_F(DumpSelectionTest, ReportIDsThatLeaveTheTypeFolderAreRefused) {
  struct Case {
    std::string id;
    bool safe;
  } cases[] = {
      {"0D0C-2026-01-01-2001", true}, {"A.B-2026-01-01-2001", true}, {"", false}, {"..", false},
      {"../x", false},                {"a/b", false},                {"x..y", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(TVKZarnCrashBlockFileHandler::isSafeReportID(c.id), c.safe);
  }
  // A folder named like a dump lets "x/../../victim" resolve to the dump
  // folder itself; the file there must survive every read and delete.
  const std::string bundle = plat::crash::CrashReporter::Shared().bundle_name();
  ASSERT_TRUE(plat::CreateDirectories(cache_.DumpFolder(2001) + "/" + bundle + "-report-x", 0700));
  const std::string victim = cache_.root() + "/CrashBlock/victim.json";
  ASSERT_TRUE(plat::file::WriteFileAtomically(victim, "{\"keep\":1}", 0600).ok());
  const std::string escaping = "x/../../victim";
  ASSERT_EQ(TVKZarnCrashBlockFileHandler::pathOfReportID(escaping, 2001),
            cache_.DumpFolder(2001) + "/" + bundle + "-report-x/../../victim.json");
  TVKZarnCrashBlockFileHandler::deleteLagDataWithReportID(escaping, 2001);
  EXPECT_FALSE(TVKZarnCrashBlockFileHandler::getLagDataWithReportID(escaping, 2001).has_value());
  EXPECT_EQ(TVKZarnCrashBlockFileHandler::getLagDataWithReportIDArray({escaping}, 2001), "[]");
  EXPECT_TRUE(plat::file::Exists(victim));
}

}  // namespace

namespace {

// The crash reporter's own store as the upload side sees it.
class CrashStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_store_ = Reporter().store_folder();
    store_ = cache_.root() + "/store";
    ASSERT_TRUE(plat::CreateDirectories(store_, 0700));
    Reporter().SetStoreFolder(store_);
  }
  void TearDown() override { Reporter().SetStoreFolder(saved_store_); }
  static plat::crash::CrashReporter& Reporter() { return plat::crash::CrashReporter::Shared(); }
  void Put(const std::string& id, const std::string& text) {
    ASSERT_TRUE(plat::file::WriteFileAtomically(Reporter().ReportPathInFolder(store_, id), text, 0600).ok());
  }
  bool Has(const std::string& id) { return plat::file::Exists(Reporter().ReportPathInFolder(store_, id)); }

  lag_test::ScopedCacheRoot cache_;
  std::string saved_store_;
  std::string store_;
};

TEST_F(CrashStoreTest, CrashReportIDsHaveFewerThanSixParts) {
  struct Case {
    const char* id;
    bool crash;
  } cases[] = {
      {"00000000000000AB", true},
      {"a-b-c-d-e", true},
      {"a-b-c-d-e-f", false},
      {"0D0C1B2A-1111-4222-8333-444455556666-2026-03-02-2001", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(TVKZarnCrashBlockFileHandler::p_isCrashReportID(c.id), c.crash);
  }
}

TEST_F(CrashStoreTest, PendingReportIsTheOldestReadableOneAndDeletesGoByNumber) {
  EXPECT_FALSE(TVKZarnCrashBlockFileHandler::getAllCrashReportID().has_value());
  EXPECT_FALSE(TVKZarnCrashBlockFileHandler::hasCrashReport());
  const std::string lag_style = "0D0C1B2A-1111-4222-8333-444455556666-2026-03-02-2001";
  Put("0000000000000002", "{\"report\":{\"id\":\"0000000000000002\"}}");
  Put("0000000000000001", "not json");
  Put(lag_style, "{}");
  ASSERT_EQ(TVKZarnCrashBlockFileHandler::getAllCrashReportID(),
            (std::vector<std::string>{"0000000000000001", "0000000000000002"}));
  EXPECT_EQ(TVKZarnCrashBlockFileHandler::getAllCrashReportPath()->at(1),
            Reporter().ReportPathInFolder(store_, "0000000000000002"));
  EXPECT_EQ(TVKZarnCrashBlockFileHandler::loadPendingCrashReportID(), "0000000000000001");

  // The unreadable oldest report is dropped on the way: the next one is the
  // pending one at once, not at the next call.
  std::optional<TVKZarnCrashBlockFileHandler::PendingCrashReport> pending =
      TVKZarnCrashBlockFileHandler::getPendingCrashReportInfo();
  EXPECT_FALSE(Has("0000000000000001"));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->reportID, "0000000000000002");
  std::optional<plat::Value> data = plat::Value::ParseJson(pending->crashData);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ((*data)["report"]["id"], plat::Value(std::string("0000000000000002")));

  for (const std::string& refused : {std::string("../store/0000000000000002"), lag_style, std::string("")}) {
    TVKZarnCrashBlockFileHandler::deleteCrashDataWithReportID(refused);
  }
  EXPECT_TRUE(Has("0000000000000002"));
  EXPECT_TRUE(Has(lag_style));
  TVKZarnCrashBlockFileHandler::deleteCrashDataWithReportID("2");  // the number, not the text, addresses the store
  EXPECT_FALSE(Has("0000000000000002"));
  EXPECT_FALSE(TVKZarnCrashBlockFileHandler::hasCrashReport());
  EXPECT_TRUE(TVKZarnCrashBlockFileHandler::getAllCrashReportID().has_value());  // the store still lists a dump
}

}  // namespace

namespace {

// The dump layer's codec: decoding drops nulls and keeps what it decoded
// before an error; encoding is compact.
TEST(CrashBlockJsonUtilTest, DecodingDropsNullsAndKeepsAPartialResult) {
  struct Case {
    const char* text;
    const char* value;  // JSON of the answer; nullptr: none
    bool error;
  } cases[] = {
      {R"({"a":null,"b":[1,null,{"c":null,"d":2}],"e":"x"})", R"({"b":[1,{"d":2}],"e":"x"})", false},
      {R"([null,null])", "[]", false},
      {R"({"threads":[{"index":0},{"index":1)", R"({"threads":[{"index":0},{"index":1}]})", true},
      {"not json", nullptr, true},
      {"", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const std::optional<plat::Value> decoded = TVKZarnCrashBlockJsonUtil::jsonDecode(c.text, &error);
    EXPECT_EQ(!error.empty(), c.error) << error;
    if (c.value == nullptr) {
      EXPECT_FALSE(decoded.has_value());
    } else {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, *plat::Value::ParseJson(c.value));
    }
  }
  EXPECT_EQ(TVKZarnCrashBlockJsonUtil::jsonEncode(plat::Value::MakeObject({{"a", 1}, {"b", plat::Value::MakeArray()}})),
            R"({"a":1,"b":[]})");
}

}  // namespace
