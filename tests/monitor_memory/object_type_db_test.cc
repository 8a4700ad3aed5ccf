// The object type database: preloaded tag names, ids handed out from 92,
// names cut to 58 characters, the object variant, annotation of the block,
// reading the file of a killed run (also with names that lost their end)
// and damaged files.
#include "monitor/memory/object_type_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <string>
#include <vector>

#include "monitor/memory/allocation_event_db.h"
#include "monitor/memory/memory_db_support.h"
#include "monitor/memory/summary_report.h"
#include "tests/monitor_memory/memdb_file_checks.h"
#include "tests/monitor_memory/memdb_test_util.h"

namespace {

using memdb_test::TempFolder;

using memdb_test::g_annotations;
using memdb_test::RecordAnnotation;

// Fixture that gives each test a fresh temporary folder holding a database made by
// prepare_object_event_logger, with every annotation of a block collected in g_annotations through
// RecordAnnotation.
class ObjectTypeDbTest : public ::testing::Test {
 protected:
  // The list is cleared and the annotator installed before the database opens, so annotations from
  // earlier tests never show up and any made while opening land in the cleared list.
  void SetUp() override {
    g_annotations.clear();
    object_type_db_set_annotator(&RecordAnnotation);
    db_ = prepare_object_event_logger(folder_.path.c_str());
    // A fatal failure here makes gtest skip the test body, but TearDown still runs with db_ left
    // null.
    ASSERT_NE(db_, nullptr);
  }
  // The database is closed first, then the annotator is removed, so tests outside this fixture run
  // without recording.
  void TearDown() override {
    object_type_db_close(db_);
    object_type_db_set_annotator(nullptr);
  }
  TempFolder folder_;
  tvk_zarn_object_type_db* db_ = nullptr;
};

// After preparing, the database holds exactly the 91 preloaded names, and the prepared handle is
// the current one.
TEST_F(ObjectTypeDbTest, PreloadsTheNinetyOneTagNames) {
  EXPECT_EQ(object_type_db_count(db_), 91u);
  EXPECT_EQ(current_object_type_db(), db_);
  // The file: header {root, free chain, capacity 1024, count 91} and 1024
  // nodes of 76 bytes.
  std::string bytes = memdb_test::ReadBytes(folder_.File("object_types.dat"));
  // 16 + 1024 * 76 = 77840 bytes, the least the header plus a full node array can take.
  ASSERT_GE(bytes.size(), 16u + 1024u * 76u);
  // A nonzero root means the tree holds nodes; the free chain is expected empty and the count
  // matches the preloaded names.
  const memdb_test::TreeHeader header = memdb_test::ReadTreeHeader(folder_.File("object_types.dat"));
  EXPECT_NE(header.root, 0u);
  EXPECT_EQ(header.free_chain, 0u);
  EXPECT_EQ(header.capacity, 1024u);
  EXPECT_EQ(header.count, 91u);
  object_type node30{};
  // Node i sits at byte 16 + 76 * i, so node 1 starts at 92; slot 0 is not scanned, which fits a
  // zero root or link meaning no node.
  for (uint32_t i = 1; i <= 91; ++i) {
    object_type value;
    // memcpy reads the leading sizeof(object_type) bytes of a node whatever their alignment in the
    // string.
    memcpy(&value, bytes.data() + 16 + 76 * i, sizeof(value));
    // The node of type 30 is found by its id, wherever the tree placed it among the 91 slots.
    if (value.type == 30) node30 = value;
  }
  EXPECT_STREQ(node30.name, "VM_MEMORY_STACK");
  memdb_test::CheckPreloadedTypeNames(db_);
  // Id 0, the first unused id 92 and a far larger id all answer no name and no object flag.
  for (uint32_t id : {0u, 92u, 5000u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(object_type_db_get_object_name(db_, id), nullptr);
    EXPECT_FALSE(object_type_db_is_nsobject(db_, id));
  }
}

TEST_F(ObjectTypeDbTest, HandsOutIdsFromNinetyTwoAndAnnotatesTheBlock) {
  int a = 0, b = 0, c = 0, d = 0;
  static const char kClassName[] = "TVKSampleView";
  std::string long_name(70, 'n');
  // Each row calls one registration function for a block and a name, then gives the id it must
  // return, the text stored under that id (null means the 70-character name cut to 58) and the
  // object flag.
  struct Case {
    const char* what;
    uint32_t (*call)(const void*, const char*);
    const void* block;
    const char* name;
    uint32_t id;
    const char* stored;
    bool is_object;
  } cases[] = {
      {"first new name", &object_set_last_allocation_event_name, &a, "SampleBuffer", 92, "SampleBuffer", false},
      {"same name again", &object_set_last_allocation_event_name, &b, "SampleBuffer", 92, "SampleBuffer", false},
      {"a preloaded name", &object_set_last_allocation_event_name, &b, "VM_MEMORY_STACK", 30, "VM_MEMORY_STACK", false},
      {"missing name", &object_set_last_allocation_event_name, &c, nullptr, 93, "(no class)", false},
      {"object class", &nsobject_set_last_allocation_event_name, &d, kClassName, 94, kClassName, true},
      {"same class string", &nsobject_set_last_allocation_event_name, &a, kClassName, 94, kClassName, true},
      {"long name", &object_set_last_allocation_event_name, &a, long_name.c_str(), 95, nullptr, false},
  };
  // Every call must annotate its block exactly once, even when the name is already known (row 2)
  // or preloaded (row 3, id 30).
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    g_annotations.clear();
    EXPECT_EQ(k.call(k.block, k.name), k.id);
    ASSERT_EQ(g_annotations.size(), 1u);
    // The annotation carries the block's address as an integer, so each row's block pointer is
    // compared directly.
    EXPECT_EQ(g_annotations[0].address, reinterpret_cast<uint64_t>(k.block));
    EXPECT_EQ(g_annotations[0].id, k.id);
    const char* stored = object_type_db_get_object_name(db_, k.id);
    ASSERT_NE(stored, nullptr);
    // The 70 'n' characters of the long name come back as exactly 58, the length of a stored name.
    EXPECT_STREQ(stored, k.stored != nullptr ? k.stored : std::string(58, 'n').c_str());
    // Only the rows registered through nsobject_set_last_allocation_event_name expect the object
    // flag.
    EXPECT_EQ(object_type_db_is_nsobject(db_, k.id), k.is_object);
  }
  // No block: nothing registered, nothing annotated.
  g_annotations.clear();
  // A null block returns id 0 and registers nothing, so the count stays 91 preloaded + ids 92 to
  // 95 = 95.
  EXPECT_EQ(object_set_last_allocation_event_name(nullptr, "Other"), 0u);
  EXPECT_TRUE(g_annotations.empty());
  EXPECT_EQ(object_type_db_count(db_), 95u);
}

// 2500 new names need ids up to 92 + 2499 = 2591, far beyond the 1024 nodes of a new file, so the
// database must grow while keeping ids consecutive.
TEST_F(ObjectTypeDbTest, GrowsPastItsFirstThousandNames) {
  int block = 0;
  for (int i = 0; i < 2500; ++i) {
    std::string name = "Type" + std::to_string(i);
    ASSERT_EQ(object_set_last_allocation_event_name(&block, name.c_str()), 92u + i);
  }
  // Every 123rd name (i = 0, 123, ..., 2460) is checked after the growth, including names stored
  // before it.
  for (int i = 0; i < 2500; i += 123) {
    EXPECT_STREQ(object_type_db_get_object_name(db_, 92 + i), ("Type" + std::to_string(i)).c_str());
  }
}

// Worked keys: "" gives 1, "A" gives 65 << 1 | 1 = 131, "AB" gives (65 * 131 + 66) << 1 | 1 = 8581
// << 1 | 1 = 17163; the low bit is always set.
TEST(ObjectTypeNameKeyTest, KeysFollowTheMultiplierOf131AndAreOdd) {
  EXPECT_EQ(object_type_name_key(""), 1u);
  EXPECT_EQ(object_type_name_key("A"), (65u << 1) | 1);
  EXPECT_EQ(object_type_name_key("AB"), ((65u * 131 + 66) << 1) | 1);
  // Bytes above 127 count as negative values.
  EXPECT_EQ(object_type_name_key("\xff"), static_cast<uint64_t>(-1) << 1 | 1);
  // Names whose hashes differ only in the lowest bit keep apart.
  EXPECT_NE(object_type_name_key("Type0"), object_type_name_key("Type1"));
}

// Child process: registers one name, which must get id 92, then kills itself so the database is
// never closed; 3 and 5 tell which step failed, and 4 is returned only if raise comes back.
TARVO_CHILD_ENTRY(ObjectTypesKilledRun) {
  tvk_zarn_object_type_db* db = prepare_object_event_logger(memdb_test::ChildFolder());
  if (db == nullptr) return 3;
  int block = 0;
  if (object_set_last_allocation_event_name(&block, "KilledRunType") != 92) return 5;
  raise(SIGKILL);
  return 4;
}

TEST(ObjectTypeDbFileTest, TheNextRunReadsTheNamesOfAKilledRun) {
  TempFolder killed;
  memdb_test::RunKilledChild("ObjectTypesKilledRun", killed.path);
  // 16-byte header and 1024 nodes of 76 bytes, in whole pages.
  EXPECT_GE(memdb_test::FileSize(killed.File("object_types.dat")), 16u + 1024u * 76u);
  // The bytes the killed run left are read once and reused as the base of every case below.
  const std::string written = memdb_test::ReadBytes(killed.File("object_types.dat"));
  // The node of type 92: {u32 id; 59-byte name; u8 is-object flag; ...}.
  size_t node92 = 0;
  // The scan starts at node 1 (offset 92) and stops before a node that would run past the file's
  // end.
  for (size_t at = 16 + 76; at + 76 <= written.size(); at += 76) {
    uint32_t id;
    memcpy(&id, written.data() + at, sizeof(id));
    if (id == 92) node92 = at;
  }
  // Offset 0 is the header and is never matched, so node92 still 0 means no node carries id 92.
  ASSERT_NE(node92, 0u);
  // The file as the killed run left it, and with the name's end lost: the
  // name (and the flag after it) overwritten up to the links.
  struct Case {
    const char* what;
    // 59 fills the whole name so no terminator is left; 60 also overwrites the flag byte after it.
    // Both must still read back as 58 'z' characters.
    size_t filled;  // bytes of 'z' written from the name's start
    std::string name;
  } cases[] = {
      {"as written", 0, "KilledRunType"},
      {"name without its end", 59, std::string(58, 'z')},
      {"name and flag without an end", 60, std::string(58, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    std::string bytes = written;
    // filled is 0 for the first row, so that case writes the file exactly as the killed run left
    // it.
    memset(&bytes[node92 + 4], 'z', c.filled);
    memdb_test::WriteBytes(folder.File("object_types.dat"), bytes);
    // object_type_db_open_or_create opens the copied file directly, not through
    // prepare_object_event_logger.
    tvk_zarn_object_type_db* db = object_type_db_open_or_create(folder.path.c_str());
    ASSERT_NE(db, nullptr);
    // 92 = the 91 preloaded names + the one name the killed run registered.
    EXPECT_EQ(object_type_db_count(db), 92u);
    const char* name = object_type_db_get_object_name(db, 92);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), c.name);
    EXPECT_STREQ(object_type_db_get_object_name(db, 30), "VM_MEMORY_STACK");
    object_type_db_close(db);
    // The report over that folder names a block of type 92 by the bounded
    // name.
    memdb_test::EnsureSharedPool();
    tvk_zarn_allocation_event_db* allocations = allocation_event_db_open_or_create(folder.path.c_str());
    ASSERT_NE(allocations, nullptr);
    // One heap block of type 92 and size 40 gives the report a category that must be named by node
    // 92's bounded name.
    allocation_event_db_add(allocations, 0x55aa00001000, kMemoryEventHeapAlloc, 92, 40, 0);
    allocation_event_db_close(allocations);
    tvk_zarn_summary_report report = generate_summary_report(folder.path.c_str(), {});
    ASSERT_NE(report, nullptr);
    // The name is searched for as the exact text the report writes, quotes and trailing ",\n"
    // included, so a name running past its bound would not match.
    EXPECT_NE(report->find("\"name\": \"" + c.name + "\",\n"), std::string::npos) << *report;
  }
}

// Each row writes one 32-bit word into a valid file. Offset 0 is the root and 12 the count. In
// node 1 (bytes 92 to 167), 156 and 160 are its links and 164 its size word. For example, a count
// of 0xFFFFFF exceeds the capacity of 1024. Each damage must make the reopened database start
// empty.
TEST(ObjectTypeDbFileTest, DamagedFilesStartEmpty) {
  struct Case {
    const char* what;
    size_t offset;  // where a word is written into the file
    uint32_t value;
  } cases[] = {
      {"root beyond the capacity", 0, 5000},
      {"count beyond the capacity", 12, 0xFFFFFF},
      {"a node's size that does not add up", 16 + 76 * 1 + 72, 77},
      {"a child beyond the capacity", 16 + 76 * 1 + 64, 0xFFFFFFF},
      {"a child that is the node itself", 16 + 76 * 1 + 68, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    {
      // A normal prepare and close first writes a complete file, so each case damages exactly one
      // word of a valid file.
      tvk_zarn_object_type_db* db = prepare_object_event_logger(folder.path.c_str());
      ASSERT_NE(db, nullptr);
      object_type_db_close(db);
    }
    std::string bytes = memdb_test::ReadBytes(folder.File("object_types.dat"));
    memcpy(&bytes[c.offset], &c.value, sizeof(c.value));
    memdb_test::WriteBytes(folder.File("object_types.dat"), bytes);
    tvk_zarn_object_type_db* db = object_type_db_open_or_create(folder.path.c_str());
    ASSERT_NE(db, nullptr);
    // Empty means even the preloaded names are gone: count 0 and no name for id 30.
    EXPECT_EQ(object_type_db_count(db), 0u);
    EXPECT_EQ(object_type_db_get_object_name(db, 30), nullptr);
    object_type_db_close(db);
  }
}

// The error code is reset first so a 20 left from earlier cannot satisfy the check; a path inside
// a folder that does not exist must fail with null and code 20.
TEST(ObjectTypeDbFileTest, AFolderThatCannotHoldTheFileAnswersCode20) {
  TempFolder folder;
  memdb::SetErrCode(0);
  EXPECT_EQ(object_type_db_open_or_create((folder.path + "/missing").c_str()), nullptr);
  EXPECT_EQ(memdb::ErrCode(), 20);
}

}  // namespace
