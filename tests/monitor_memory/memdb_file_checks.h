// Checks of a run's database files, shared by the database tests and the
// run with the allocator hook preloaded: tree-file headers, the stack file's
// header constants, the preloaded object-type names, the image table
// (sorted, the main executable marked as the application's) and the text
// layout of the summary report.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "Platform/system/bundle.h"
#include "monitor/memory/dyld_image_info_db.h"
#include "monitor/memory/object_type_db.h"
#include "monitor/memory/stack_frames_db.h"
#include "tests/monitor_memory/memdb_test_util.h"

namespace memdb_test {

// The 16-byte header of a tree file ("object_types.dat",
// "allocation_events_key221.dat"); all zero when the file is shorter.
struct TreeHeader {
  uint32_t root = 0;
  uint32_t free_chain = 0;
  uint32_t capacity = 0;
  uint32_t count = 0;
};
static_assert(sizeof(TreeHeader) == 16);

inline TreeHeader ReadTreeHeader(const std::string& path) {
  TreeHeader header;
  const std::string bytes = ReadBytes(path);
  if (bytes.size() >= sizeof(header)) memcpy(&header, bytes.data(), sizeof(header));
  return header;
}

// "stack_frames_entry.dat": the live header record at the file's start
// carries the constants, and the file is the header page and whole bands.
inline void CheckStackFramesFile(const std::string& path) {
  const uint64_t header_bytes = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const std::string bytes = ReadBytes(path);
  ASSERT_GE(bytes.size(), sizeof(backtrace_uniquing_table));
  backtrace_uniquing_table on_disk;
  memcpy(&on_disk, bytes.data(), sizeof(on_disk));
  EXPECT_EQ(on_disk.nodes_per_band, 0xFFFFFu);
  EXPECT_EQ(on_disk.probe_step, 22310u);
  EXPECT_EQ(on_disk.header_bytes, header_bytes);
  EXPECT_GE(on_disk.band_count, 1u);
  EXPECT_EQ(on_disk.file_size, header_bytes + on_disk.band_count * kStackBandBytes);
  EXPECT_EQ(FileSize(path), on_disk.file_size);
}

// The 91 preloaded names (a sample of them, the misspelt "Unkonw" of the
// unnamed tags among them); none is an object class.
inline void CheckPreloadedTypeNames(tvk_zarn_object_type_db* db) {
  struct Case {
    uint32_t id;
    const char* name;
  } cases[] = {{1, "VM_MEMORY_MALLOC"},        {10, "VM_MEMORY_ANALYSIS_TOOL"}, {11, "VM_MEMORY_MALLOC_NANO"},
               {12, "Unkonw"},                 {19, "Unkonw"},                  {20, "VM_MEMORY_MACH_MSG"},
               {30, "VM_MEMORY_STACK"},        {35, "VM_MEMORY_UNSHARED_PMAP"}, {36, "Unkonw"},
               {46, "CoreData ObjectIDs"},     {51, "CoreAnimation (LayerKit)"}, {59, "Unkonw"},
               {64, "JavaScript Jit Executable Allocator"}, {85, "Unkonw"},     {91, "VideoBitStream"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const char* name = object_type_db_get_object_name(db, c.id);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.name);
    EXPECT_FALSE(object_type_db_is_nsobject(db, c.id));
  }
}

// "image_infos.dat" is the 90,144-byte table rounded up to whole pages.
inline size_t ExpectedImageFileSize() {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (sizeof(tvk_zarn_dyld_image_info_db) + page - 1) / page * page;
}

inline std::string ExecutableName() {
  std::string path = plat::MainExecutablePath();
  return path.substr(path.rfind('/') + 1);
}

// The record of this executable (names are cut to 29 characters).
inline const dyld_image_info_record* MainImage(const tvk_zarn_dyld_image_info_db* db) {
  std::string name = ExecutableName().substr(0, 29);
  for (uint32_t i = 0; i < db->count; ++i) {
    if (name == db->images[i].name) return &db->images[i];
  }
  return nullptr;
}

// Sorted by start, with this executable (the run's main executable: a
// child runs this executable again) marked as the application's.
inline void CheckSortedWithMainAsApp(const tvk_zarn_dyld_image_info_db* db) {
  ASSERT_GT(db->count, 1u);
  for (uint32_t i = 1; i < db->count; ++i) EXPECT_LE(db->images[i - 1].start, db->images[i].start) << i;
  const dyld_image_info_record* main = MainImage(db);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->is_app, 1);
  EXPECT_LT(main->start, main->end);
  EXPECT_STREQ(main->uuid, app_uuid());
}

// `json` written again by a PrettyWriter with no indentation and arrays on
// one line: a report in that layout comes back unchanged.
inline std::string InReportLayout(const std::string& json) {
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  if (doc.HasParseError()) return "(not JSON)";
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 0);
  writer.SetFormatOptions(rapidjson::kFormatSingleLineArray);
  doc.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace memdb_test
