/*
 * Checks that the resource tables embed files exactly as they are on disk. The first test compares
 * each entry of a generated test table with the file it came from, looking it up by name and type
 * and also by full file name with an empty type. The second requires lookups that should miss to
 * answer nullopt, even with a null table. The third walks the library's own resource folder and
 * requires BundleResource to return every regular file's bytes, skipping the build file and
 * dot-named entries.
 */
#include "Platform/system/resources.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern "C" const tarvo_embedded_resource* platform_system_test_resources_table(size_t* count);

namespace tarvo::plat {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the stored bytes, line endings included, so the comparisons are byte for byte;
// a file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(EmbeddedResourcesTest, EveryFileOfTheFolderIsEmbeddedByteForByte) {
  size_t count = 0;
  const tarvo_embedded_resource* table = platform_system_test_resources_table(&count);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(count, 4u);  // .hidden is left out

  struct Case {
    const char* name;
    const char* type;
    const char* file;
  } cases[] = {
      {"hello", "txt", "hello.txt"},
      {"empty", "json", "empty.json"},
      {"all_bytes", "bin", "all_bytes.bin"},
      {"sub/dir/nested", "js", "sub/dir/nested.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string want = ReadFile(fs::path(TARVO_TEST_RESOURCES_DIR) / c.file);
    auto got = FindEmbeddedResource(table, count, c.name, c.type);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
    // Without a type the full file name finds it too.
    EXPECT_EQ(FindEmbeddedResource(table, count, c.file, ""), got);
  }
  auto all = FindEmbeddedResource(table, count, "all_bytes", "bin");
  ASSERT_TRUE(all.has_value());
  // 768 bytes are three runs of 0 to 255, so byte 300 must be 300 % 256 = 44; the cast keeps bytes
  // above 127 from comparing as negative chars.
  ASSERT_EQ(all->size(), 768u);
  for (size_t i = 0; i < all->size(); ++i) {
    ASSERT_EQ(static_cast<unsigned char>((*all)[i]), i % 256) << i;
  }
  // The data is followed by a zero byte, so text resources are C strings.
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(table[i].data[table[i].size], 0);
}

TEST(EmbeddedResourcesTest, UnknownNamesAnswerNullopt) {
  size_t count = 0;
  const tarvo_embedded_resource* table = platform_system_test_resources_table(&count);
  // Each pair must miss: a wrong type, a bare name with an empty type, an empty name, a dot file,
  // a nested file by its last part alone, and a name differing only in case.
  for (auto [name, type] : {std::pair{"hello", "json"}, {"hello", ""}, {"", "txt"},
                            {".hidden", ""}, {"nested", "js"}, {"HELLO", "txt"}}) {
    SCOPED_TRACE(std::string(name) + "." + type);
    EXPECT_FALSE(FindEmbeddedResource(table, count, name, type).has_value());
  }
  EXPECT_FALSE(FindEmbeddedResource(nullptr, 0, "hello", "txt").has_value());
}

// The library's own table holds every file of Resources/ (the build file
// itself excluded).
TEST(BundleResourceTest, LibraryResourcesMatchTheResourceFolder) {
  EXPECT_FALSE(BundleResource("CMakeLists", "txt").has_value());
  size_t checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(TARVO_RESOURCES_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = fs::relative(entry.path(), TARVO_RESOURCES_DIR).generic_string();
    // Skips the build file and any path whose first part or a later part begins with a dot, such
    // as ".x" or "a/.b/c", the same files the table leaves out.
    if (rel == "CMakeLists.txt" || rel[0] == '.' || rel.find("/.") != std::string::npos) continue;
    SCOPED_TRACE(rel);
    auto got = BundleResource(rel, "");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, ReadFile(entry.path()));
    ++checked;
  }
  // Config.json is looked up by name and type only when the folder has it; the count check then
  // shows the loop actually compared at least one file.
  if (fs::exists(fs::path(TARVO_RESOURCES_DIR) / "Config.json")) {
    EXPECT_TRUE(BundleResource("Config", "json").has_value());
    EXPECT_GE(checked, 1u);
  }
}

}  // namespace
}  // namespace tarvo::plat
