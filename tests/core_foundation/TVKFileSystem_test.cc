/*
 * Checks where TVKFileSystem puts its per-service folders and when it creates them. Each test gets
 * a fresh temporary directory that serves as the data and cache roots, along with a fixed bundle
 * identifier. So the support folder is <tmp>/data/com.example.host, and service folders sit below
 * TarvoRUM/v1 inside it. The tests cover the purpose folders, creating only on request, leaving an
 * existing folder untouched, turning hostile service ids into a single path component, and what is
 * answered when creation fails. TearDown undoes the folder roots and bundle info before deleting
 * the temporary tree.
 */
#include "core/utils/TVKFileSystem.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "Platform/system/bundle.h"
#include "Platform/system/folders.h"
#include "tests/support/log_capture.h"

namespace {

using tarvo_test::LogCapture;

namespace fs = std::filesystem;

class TVKFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so the template must be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/tvk_fs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    plat::BundleInfo info;
    info.identifier = "com.example.host";
    plat::SetMainBundleInfo(info);
    // Points the platform data and cache roots into the temporary directory so nothing outside it
    // is touched; TearDown passes nullopt for both to undo this.
    plat::SetFolderRootsForTesting(tmp_ + "/data", tmp_ + "/cache");
    support_ = tmp_ + "/data/com.example.host";
    // The paths the tests expect: the support folder is named after the bundle identifier, and
    // every service folder lives below base_.
    base_ = support_ + "/TarvoRUM/v1";
  }
  void TearDown() override {
    plat::SetFolderRootsForTesting(std::nullopt, std::nullopt);
    plat::ResetMainBundleInfoForTesting();
    std::error_code ec;
    // Gives the owner full rights again so remove_all can enter every directory; the error_code
    // overloads keep teardown from throwing.
    fs::permissions(tmp_, fs::perms::owner_all, ec);
    fs::remove_all(tmp_, ec);
  }
  std::string tmp_;
  std::string support_;
  std::string base_;
};

TEST_F(TVKFileSystemTest, PurposeFoldersAreCreatedUnderTheVersionedTree) {
  // Asking for the root also creates the support folder, as the next check shows.
  EXPECT_EQ(TVKFileSystem::rootDirectory(), support_);
  EXPECT_TRUE(fs::is_directory(support_));

  // A table of function pointers lets one loop check all three purpose helpers with the same
  // service id.
  struct Case {
    std::optional<std::string> (*fn)(std::string_view);
    const char* purpose;
  } cases[] = {{&TVKFileSystem::cacheDirectoryURL, "Cache"},
               {&TVKFileSystem::captureDirectoryURL, "Capture"},
               {&TVKFileSystem::dataDirectoryURL, "Data"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.purpose);
    auto dir = c.fn("svc-01");
    ASSERT_TRUE(dir.has_value());
    // For example, the Cache case expects base_ + "/svc-01/Cache".
    EXPECT_EQ(*dir, base_ + "/svc-01/" + c.purpose);
    EXPECT_TRUE(fs::is_directory(*dir));
  }
}

TEST_F(TVKFileSystemTest, DirectoryUrlCreatesOnlyWhenAsked) {
  // With false as the third argument, the path is computed but nothing is created on disk.
  auto dir = TVKFileSystem::directoryURL("svc", "Data", false);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, base_ + "/svc/Data");
  EXPECT_FALSE(fs::exists(*dir));
}

TEST_F(TVKFileSystemTest, ExistingFolderIsLeftAsItIs) {
  auto dir = TVKFileSystem::cacheDirectoryURL("svc");
  ASSERT_TRUE(dir.has_value());
  std::ofstream(*dir + "/config.dat") << "cached";
  // Mode 0750 and a file inside mark the folder, so a recreated or reset folder would be noticed.
  ASSERT_EQ(chmod(dir->c_str(), 0750), 0);
  struct stat before {};
  ASSERT_EQ(stat(dir->c_str(), &before), 0);

  LogCapture log;
  EXPECT_EQ(TVKFileSystem::cacheDirectoryURL("svc"), dir);
  struct stat after {};
  ASSERT_EQ(stat(dir->c_str(), &after), 0);
  // The same inode shows the directory was not removed and made again.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0750u);
  std::ifstream in(*dir + "/config.dat");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "cached");
  // Only the one "svc" folder exists under base_, and the second call logged nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 1);
  EXPECT_TRUE(log.lines().empty());
}

// Whatever the service id, its folder is exactly one level below
// TarvoRUM/v1 and the purpose folder one level below that.
TEST_F(TVKFileSystemTest, ServiceIdIsOneComponentAndCannotEscape) {
  // The ids include separators, an embedded NUL (built with an explicit length of 3 so it is
  // kept), dot components, traversal sequences, an empty id, percent forms, and an id shaped like
  // another service's purpose folder.
  const std::string ids[] = {"/",      "\\",        std::string("a\0b", 3), ".",  "..",
                             "../..",  "../../etc", "a/../../../b",         "",   "..\\..",
                             "/abs",   "%2E%2E",    "%",                    "...", "svc/Cache"};
  std::set<std::string> dirs;
  for (const std::string& id : ids) {
    SCOPED_TRACE(testing::PrintToString(id));
    auto dir = TVKFileSystem::cacheDirectoryURL(id);
    ASSERT_TRUE(dir.has_value());
    fs::path p(*dir);
    EXPECT_EQ(p.filename(), "Cache");
    EXPECT_EQ(p.parent_path().parent_path(), fs::path(base_));
    std::string component = p.parent_path().filename();
    // The folder name must equal plat::EncodePathComponent of the id, so the check ties the layout
    // to that function rather than to one fixed encoding.
    EXPECT_EQ(plat::EncodePathComponent(id), component);
    EXPECT_NE(component, ".");
    EXPECT_NE(component, "..");
    EXPECT_TRUE(fs::is_directory(p));
    // canonical resolves dot components and links, so any component that escaped base_ would give
    // a different path here.
    EXPECT_EQ(fs::canonical(p), fs::path(base_) / component / "Cache");
    dirs.insert(*dir);
  }
  // Fifteen distinct ids must give fifteen distinct folders, so the encoding cannot merge two ids.
  EXPECT_EQ(dirs.size(), std::size(ids)) << "different ids must get different folders";
  // Nothing was created anywhere but below TarvoRUM/v1.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ + "/data"), fs::directory_iterator()), 1);
  // Each level above base_ holds exactly one entry, so no id created anything beside the tree.
  EXPECT_EQ(std::distance(fs::directory_iterator(support_), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(support_ + "/TarvoRUM"), fs::directory_iterator()), 1);
  for (const auto& e : fs::directory_iterator(base_)) {
    SCOPED_TRACE(e.path().string());
    std::vector<fs::path> children(fs::directory_iterator(e.path()), fs::directory_iterator());
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].filename(), "Cache");
  }
}

TEST_F(TVKFileSystemTest, OrdinaryIdsAreKeptByteForByte) {
  for (const char* id : {"my-service_01", "a.b.c", "Service With Spaces", "\xc3\xa9t\xc3\xa9"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(TVKFileSystem::directoryURL(id, "Cache", false), base_ + "/" + id + "/Cache");
  }
}

TEST_F(TVKFileSystemTest, CreationFailureIsLoggedAndThePathStillAnswered) {
  ASSERT_TRUE(TVKFileSystem::rootDirectory().has_value());
  // Once the root exists, a regular file named TarvoRUM blocks creation of every folder below it.
  std::ofstream(support_ + "/TarvoRUM") << "a file in the way";
  LogCapture log;
  auto dir = TVKFileSystem::cacheDirectoryURL("svc");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, base_ + "/svc/Cache");
  // The path is still answered but does not exist, and exactly one warning from directoryURL is
  // logged.
  EXPECT_FALSE(fs::exists(*dir));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[TarvoRUM] [WARN   ] [rum] [FileSystem] <directoryURL> create directory error: ", 0), 0u)
      << lines[0];
}

TEST_F(TVKFileSystemTest, NoRootWhenTheSupportFolderCannotBeMade) {
  // Here the parent of the data root is a regular file, so the support folder cannot be made; the
  // root, and therefore every service path, is then nullopt.
  plat::SetFolderRootsForTesting(tmp_ + "/blocked/data", tmp_ + "/cache");
  std::ofstream(tmp_ + "/blocked") << "file";
  EXPECT_FALSE(TVKFileSystem::rootDirectory().has_value());
  EXPECT_FALSE(TVKFileSystem::cacheDirectoryURL("svc").has_value());
}

}  // namespace
