// The summary report: the exact text layout, category names and sizes, the
// merge of single-stack categories, which categories list stacks, the
// caller frame, and the report over the files of a killed run.
#include "monitor/memory/summary_report.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "monitor/memory/allocation_event_db.h"
#include "monitor/memory/dyld_image_info_db.h"
#include "monitor/memory/object_type_db.h"
#include "monitor/memory/stack_frames_db.h"
#include "tests/monitor_memory/memdb_file_checks.h"
#include "tests/monitor_memory/memdb_test_util.h"

namespace {

using memdb_test::TempFolder;

// Return addresses inside this executable and inside the C library.
__attribute__((noinline)) uint64_t AppAddress(int n) {
  // Each n gives a distinct address a few bytes into this function, so it lies inside the test
  // executable's image.
  return reinterpret_cast<uint64_t>(&AppAddress) + 4 + static_cast<uint64_t>(n);
}
// An address inside getpid, which lies in the C library's image rather than the application's.
uint64_t LibraryAddress() { return reinterpret_cast<uint64_t>(&getpid) + 4; }

// Opens the four databases in one folder. folder_ is an optional so a test can close everything
// and start a new run in a new folder.
class SummaryReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memdb_test::EnsureSharedPool();
    const char* path = folder_->path.c_str();
    allocations_ = allocation_event_db_open_or_create(path);
    stacks_ = stack_frames_db_open_or_create(path);
    images_ = prepare_dyld_image_logger(path);
    types_ = prepare_object_event_logger(path);
    ASSERT_TRUE(allocations_ != nullptr && stacks_ != nullptr && images_ != nullptr && types_ != nullptr);
  }
  void TearDown() override {
    allocation_event_db_close(allocations_);
    stack_frames_db_close(stacks_);
    dyld_image_info_db_close(images_);
    object_type_db_close(types_);
  }

  // ++hash_ gives every stack a hash not used before in this run (1, 2, ...), so the hash map
  // never returns an earlier stack's id.
  uint32_t Stack(std::vector<uint64_t> frames) {
    return stack_frames_db_add_stack(stacks_, frames.data(), static_cast<uint32_t>(frames.size()), ++hash_);
  }
  void Add(uint64_t address, uint32_t flags, uint32_t type, uint32_t size, uint32_t stack = 0) {
    allocation_event_db_add(allocations_, address, flags, type, size, stack);
  }
  // Builds the report from the handles already open. A null report becomes "(none)", which fails
  // both the exact comparisons and the JSON parses.
  std::string Report(const tvk_zarn_summary_report_param& param = {}) {
    tvk_zarn_summary_report report = generate_summary_report_i(allocations_, stacks_, images_, types_, param);
    return report != nullptr ? *report : std::string("(none)");
  }
  // Linear search of items by name; returns null when no item has that name.
  static const rapidjson::Value* Item(const rapidjson::Document& doc, const char* name) {
    for (const rapidjson::Value& item : doc["items"].GetArray()) {
      if (strcmp(item["name"].GetString(), name) == 0) return &item;
    }
    return nullptr;
  }

  // std::in_place constructs the folder with the fixture, so SetUp can use its path right away.
  std::optional<TempFolder> folder_{std::in_place};
  tvk_zarn_allocation_event_db* allocations_ = nullptr;
  tvk_zarn_stack_frames_db* stacks_ = nullptr;
  tvk_zarn_dyld_image_info_db* images_ = nullptr;
  tvk_zarn_object_type_db* types_ = nullptr;
  uint64_t hash_ = 0;
};

// Two 17-byte heap blocks form one category, "Malloc 32 Bytes", with size 2 * 32 = 64 and count 2.
TEST_F(SummaryReportTest, WritesThePrettyLayoutWithoutIndentAndWithOneLineArrays) {
  Add(0x55aa00001000, kMemoryEventHeapAlloc, 0, 17);
  Add(0x55aa00001020, kMemoryEventHeapAlloc, 0, 17);
  tvk_zarn_summary_report_param param;
  param.phone = "Device10,3";
  param.os_ver = "16.1";
  param.launch_time = 1700000000123;
  param.report_time = 1700000000456;
  param.app_uuid = "0123abcd";
  param.user_scene = "Home";
  param.custom_info = {{"channel", "beta"}};
  // Members each sit on their own line with no indent; custom_info entries follow app_uuid in the
  // head; user_scene appears as the item's "scene"; the items array opens as "[{" on one line.
  const std::string expected =
      "{\n"
      "\"head\": {\n"
      "\"protocol_ver\": 1,\n"
      "\"phone\": \"Device10,3\",\n"
      "\"os_ver\": \"16.1\",\n"
      "\"launch_time\": 1700000000123,\n"
      "\"report_time\": 1700000000456,\n"
      "\"app_uuid\": \"0123abcd\",\n"
      "\"channel\": \"beta\"\n"
      "},\n"
      "\"items\": [{\n"
      "\"tag\": \"iOS_MemStat\",\n"
      "\"info\": \"\",\n"
      "\"scene\": \"Home\",\n"
      "\"name\": \"Malloc 32 Bytes\",\n"
      "\"size\": 64,\n"
      "\"count\": 2\n"
      "}]\n"
      "}";
  EXPECT_EQ(Report(param), expected);
  // The layout helper of the other report tests keeps this text as it is.
  EXPECT_EQ(memdb_test::InReportLayout(expected), expected);
}

// With no blocks recorded, the report still parses and has a head and an empty items array.
TEST_F(SummaryReportTest, AnEmptyLiveSetHasNoItems) {
  rapidjson::Document doc;
  doc.Parse(Report().c_str());
  ASSERT_FALSE(doc.HasParseError());
  EXPECT_EQ(doc["head"]["protocol_ver"].GetUint(), 1u);
  EXPECT_TRUE(doc["items"].GetArray().Empty());
}

// SampleCache is registered first, so it takes id 92 for the heap row of type 92.
TEST_F(SummaryReportTest, NamesAndSizesCategories) {
  int block = 0;
  uint32_t custom = object_set_last_allocation_event_name(&block, "SampleCache");
  ASSERT_EQ(custom, 92u);
  struct Case {
    uint64_t address;
    uint32_t flags;
    uint32_t type;
    uint32_t size;
    const char* name;
    uint64_t category_size;
  } cases[] = {
      {0x55aa10000000, kMemoryEventHeapAlloc, 0, 2 * 1024 * 1024, "Malloc 2.00 MiB", 2 * 1024 * 1024},
      {0x55aa20000000, kMemoryEventHeapAlloc, 0, 1536, "Malloc 1.50 KiB", 1536},
      {0x55aa30000000, kMemoryEventHeapAlloc, 0, 1000, "Malloc 1008 Bytes", 1008},
      {0x7f0010000000, kMemoryEventVmAlloc | (30u << 24), 30, 8192, "VM: VM_MEMORY_STACK", 8192},
      {0x7f0020000000, kMemoryEventVmAlloc, 0, 4096, "All Anonymous VM", 4096},
      {0x55aa40000000, kMemoryEventHeapAlloc, 92, 40, "SampleCache", 48},
      {0x7f0030000000, 0x100, 0, 100, "Unknow", 0},
      {0x8, kMemoryEventVmAlloc, 0, 64, "Alloc Fail", 0},
  };
  for (const Case& c : cases) Add(c.address, c.flags, c.type, c.size);
  rapidjson::Document doc;
  doc.Parse(Report().c_str());
  ASSERT_FALSE(doc.HasParseError());
  EXPECT_EQ(doc["items"].Size(), std::size(cases));
  // Items with a nonzero size must come in non-increasing order of size; zero-size items are
  // skipped in this check.
  uint64_t previous = UINT64_MAX;
  for (const rapidjson::Value& item : doc["items"].GetArray()) {
    if (item["size"].GetUint64() == 0) continue;  // zero-size names keep their place
    EXPECT_LE(item["size"].GetUint64(), previous);
    previous = item["size"].GetUint64();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rapidjson::Value* item = Item(doc, c.name);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ((*item)["size"].GetUint64(), c.category_size);
    // Each row is the only block of its category.
    EXPECT_EQ((*item)["count"].GetUint64(), 1u);
    EXPECT_STREQ((*item)["tag"].GetString(), "iOS_MemStat");
  }
}

// "First" has blocks on two stacks, while "Second" has blocks only on the shared stack, so Second
// is folded into First, the first category holding that stack.
TEST_F(SummaryReportTest, ASingleStackCategoryDisappearsIntoTheFirstCategoryWithThatStack) {
  int block = 0;
  uint32_t first = object_set_last_allocation_event_name(&block, "First");
  uint32_t second = object_set_last_allocation_event_name(&block, "Second");
  uint32_t shared = Stack({AppAddress(1), AppAddress(2)});
  uint32_t other = Stack({AppAddress(3), AppAddress(4)});
  Add(0x55aa00001000, kMemoryEventHeapAlloc, first, 100, shared);
  Add(0x55aa00002000, kMemoryEventHeapAlloc, first, 100, other);
  Add(0x55aa00003000, kMemoryEventHeapAlloc, second, 300, shared);
  Add(0x55aa00004000, kMemoryEventHeapAlloc, second, 300, shared);
  rapidjson::Document doc;
  doc.Parse(Report().c_str());
  ASSERT_FALSE(doc.HasParseError());
  EXPECT_EQ(Item(doc, "Second"), nullptr);
  const rapidjson::Value* kept = Item(doc, "First");
  ASSERT_NE(kept, nullptr);
  // 100 rounds to 112 and 300 to 304: 2 * 112 + 2 * 304 = 832 over 4 blocks.
  EXPECT_EQ((*kept)["size"].GetUint64(), 112u * 2 + 304u * 2);
  EXPECT_EQ((*kept)["count"].GetUint64(), 4u);
  const rapidjson::Value& stacks = (*kept)["stacks"];
  ASSERT_EQ(stacks.Size(), 2u);
  // The shared stack carries 112 + 2 * 304 = 720 bytes in 3 blocks, more than the 112 bytes of the
  // other stack.
  EXPECT_EQ(stacks[0]["size"].GetUint64(), 112u + 304u * 2);  // the shared stack, heaviest first
  EXPECT_EQ(stacks[0]["count"].GetUint64(), 3u);
}

// Sizes run from 20000 down to 4000, so items come out in index order. Only item 15, the 16th
// heaviest with a plain name, lacks stacks. Item 16, "TinyView", is lighter still but lists its
// stacks.
TEST_F(SummaryReportTest, OnlyTheHeaviestFifteenSmallCategoriesListStacks) {
  int block = 0;
  // 17 categories of one block each, sizes falling with the index; the
  // 16th and 17th are under 1 MiB, have no "View"/"Image"/"Layer" and fewer
  // than 1000 records; the 17th's name has "View".
  for (int i = 0; i < 17; ++i) {
    std::string name = i == 16 ? "TinyView" : "Category" + std::to_string(i);
    uint32_t type = object_set_last_allocation_event_name(&block, name.c_str());
    uint32_t stack = Stack({AppAddress(10 + i), LibraryAddress()});
    Add(0x55aa00100000 + 0x1000 * i, kMemoryEventHeapAlloc, type, 20000 - 1000 * i, stack);
  }
  rapidjson::Document doc;
  doc.Parse(Report().c_str());
  ASSERT_FALSE(doc.HasParseError());
  const auto& items = doc["items"];
  ASSERT_EQ(items.Size(), 17u);
  for (rapidjson::SizeType i = 0; i < items.Size(); ++i) {
    SCOPED_TRACE(items[i]["name"].GetString());
    EXPECT_EQ(items[i].HasMember("stacks"), i != 15);
  }
}

TEST_F(SummaryReportTest, PicksTheCallerFrame) {
  const std::string app = app_uuid();
  uint64_t app_start = 0;
  {
    // The image database gives the probe's offset within its image, and subtracting it from the
    // probe yields the application image's start.
    uint64_t probe = AppAddress(0);
    uint64_t offset = 0;
    dyld_image_info_db_transform_frames(images_, &probe, &offset, nullptr, nullptr, nullptr, 1);
    app_start = probe - offset;
  }
  // The expected caller text is the application UUID, "@", and the frame's 32-bit offset from the
  // image start.
  auto caller_of = [&](uint64_t address) { return app + "@" + std::to_string(static_cast<uint32_t>(address - app_start)); };
  int block = 0;
  static const char kObjectClass[] = "SampleObject";
  struct Case {
    const char* what;
    std::vector<uint64_t> frames;
    bool is_object;
    std::string caller;
  } cases[] = {
      {"one frame", {AppAddress(20)}, false, caller_of(AppAddress(20))},
      {"two frames: the outer", {AppAddress(21), AppAddress(22)}, false, caller_of(AppAddress(22))},
      {"first application frame",
       {LibraryAddress(), AppAddress(23), AppAddress(24), LibraryAddress() + 1},
       false,
       caller_of(AppAddress(23))},
      {"an object passes over the first application frame",
       {LibraryAddress(), AppAddress(25), AppAddress(26), LibraryAddress() + 1, LibraryAddress() + 2},
       true,
       caller_of(AppAddress(26))},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each later case closes the databases before emplace replaces the folder, then reopens them,
    // so no earlier stack or category carries over.
    if (i > 0) {  // a fresh run for each case
      TearDown();
      folder_.emplace();
      SetUp();
    }
    uint32_t type = c.is_object ? nsobject_set_last_allocation_event_name(&block, kObjectClass)
                                : object_set_last_allocation_event_name(&block, "Plain");
    Add(0x55aa00001000, kMemoryEventHeapAlloc, type, 64, Stack(c.frames));
    rapidjson::Document doc;
    doc.Parse(Report().c_str());
    ASSERT_FALSE(doc.HasParseError());
    // The one block recorded yields a single item with a single stack.
    const rapidjson::Value& stack = doc["items"][0]["stacks"][0];
    EXPECT_EQ(stack["caller"].GetString(), c.caller);
    ASSERT_EQ(stack["frames"].Size(), c.frames.size());
    // The innermost frame is named by its own image: the C library's is
    // another UUID than the application's.
    bool inner_in_app = c.frames[0] != LibraryAddress();
    EXPECT_EQ(stack["frames"][0]["uuid"].GetString() == app, inner_in_app);
    EXPECT_STRNE(stack["frames"][0]["uuid"].GetString(), "");
  }
}

// Child process: records 1000 live 17-byte malloc blocks, all on one three-frame stack, then kills
// itself without closing anything; 3 means an open failed, and 4 is returned only if raise comes
// back.
TARVO_CHILD_ENTRY(SummaryReportKilledRun) {
  const char* folder = memdb_test::ChildFolder();
  tvk_zarn_allocation_event_db* allocations = allocation_event_db_open_or_create(folder);
  tvk_zarn_stack_frames_db* stacks = stack_frames_db_open_or_create(folder);
  if (allocations == nullptr || stacks == nullptr || prepare_dyld_image_logger(folder) == nullptr ||
      prepare_object_event_logger(folder) == nullptr) {
    return 3;
  }
  uint64_t frames[3] = {AppAddress(1), AppAddress(2), LibraryAddress()};
  uint32_t stack = stack_frames_db_add_stack(stacks, frames, 3, 0xABC);
  for (int i = 0; i < 1000; ++i) {
    void* block = malloc(17);
    allocation_event_db_add(allocations, reinterpret_cast<uint64_t>(block), kMemoryEventHeapAlloc, 0, 17, stack);
  }
  raise(SIGKILL);
  return 4;
}

TEST(SummaryReportKilledRunTest, TheNextRunReportsTheLiveBlocksOfAKilledRun) {
  TempFolder folder;
  memdb_test::RunKilledChild("SummaryReportKilledRun", folder.path);
  tvk_zarn_summary_report_param param;
  param.app_uuid = app_uuid();
  tvk_zarn_summary_report report = generate_summary_report(folder.path.c_str(), param);
  ASSERT_NE(report, nullptr);
  rapidjson::Document doc;
  doc.Parse(report->c_str());
  ASSERT_FALSE(doc.HasParseError()) << *report;
  // Reformatting with the layout helper must leave the text unchanged, including the stacks and
  // frames sections that the exact-text test lacks.
  EXPECT_EQ(*report, memdb_test::InReportLayout(*report));  // stacks and frames too
  EXPECT_EQ(doc["head"]["protocol_ver"].GetUint(), 1u);
  const rapidjson::Value* category = nullptr;
  for (const rapidjson::Value& item : doc["items"].GetArray()) {
    if (strcmp(item["name"].GetString(), "Malloc 32 Bytes") == 0) category = &item;
  }
  ASSERT_NE(category, nullptr) << *report;
  // At least 1000 blocks, since other 17-byte blocks may also be live; every block of this
  // category counts 32 bytes.
  EXPECT_GE((*category)["count"].GetUint64(), 1000u);
  EXPECT_EQ((*category)["size"].GetUint64(), 32u * (*category)["count"].GetUint64());
  const rapidjson::Value& stack = (*category)["stacks"][0];
  // Exactly the child's 1000 blocks were recorded on that stack; its innermost frame is in the
  // application, and its caller text starts with the application UUID.
  EXPECT_EQ(stack["count"].GetUint64(), 1000u);
  ASSERT_EQ(stack["frames"].Size(), 3u);
  EXPECT_EQ(stack["frames"][0]["uuid"].GetString(), std::string(app_uuid()));
  EXPECT_EQ(std::string(stack["caller"].GetString()).rfind(app_uuid(), 0), 0u);
}

TEST(SummaryReportKilledRunTest, AFolderWithoutTheDatabasesGivesNoReport) {
  TempFolder folder;
  // A folder path that does not exist gives a null report rather than an empty one.
  EXPECT_EQ(generate_summary_report((folder.path + "/missing").c_str(), {}), nullptr);
}

}  // namespace
