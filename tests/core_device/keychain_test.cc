/*
 * Tests the file-backed keychain, which stores each item as a file under a root folder. It covers
 * adding, reading back, duplicate and missing items, file modes, encoding of names into path
 * components, and how reads and writes treat links, FIFOs, folders and oversized files found at an
 * item's path. The fixture redirects the application data and cache folders under a mkdtemp
 * folder, and tests that plant files also set the keychain root there. Results are checked both
 * through the returned Status codes and through the files left on disk.
 */
#include "Platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Platform/system/file.h"

#include "Platform/system/folders.h"

namespace fs = std::filesystem;

namespace {

// SetUp redirects only the folder roots. Tests that need an exact item layout set the keychain
// root themselves, and TearDown clears both overrides.
class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvo-keychain-XXXXXX";
    root_ = mkdtemp(tmpl);
    plat::SetFolderRootsForTesting(root_ + "/data", root_ + "/cache");
  }
  void TearDown() override {
    plat::keychain::SetRootForTesting(std::nullopt);
    plat::SetFolderRootsForTesting(std::nullopt, std::nullopt);
    fs::remove_all(root_);
  }
  std::string root_;
};

TEST_F(KeychainTest, ItemsLiveOutsideTheApplicationFolderWithPrivateModes) {
  using plat::keychain::Status;
  ASSERT_EQ(plat::keychain::Add("com.tarvo.rum", "svc", "secret-1"), Status::kOk);
  // Add does not overwrite. A second Add under the same names reports kDuplicate, and the later
  // Copy still returns secret-1.
  EXPECT_EQ(plat::keychain::Add("com.tarvo.rum", "svc", "other"), Status::kDuplicate);

  // "Reinstall": the application's own folder goes away; the item stays.
  auto support = plat::ApplicationSupportDirectory(true);
  ASSERT_TRUE(support.has_value());
  // Removing the application-support folder stands for a reinstall, and the Copy that follows must
  // still find the item.
  fs::remove_all(*support);
  std::string data;
  ASSERT_EQ(plat::keychain::Copy("com.tarvo.rum", "svc", &data), Status::kOk);
  EXPECT_EQ(data, "secret-1");

  auto root = plat::keychain::Root();
  ASSERT_TRUE(root.has_value());
  // rfind(x, 0) is a prefix test. npos means the keychain root does not start with the support
  // folder's path.
  EXPECT_EQ(root->rfind(*support, 0), std::string::npos) << "keychain inside the application folder";
  struct stat st;
  ASSERT_EQ(stat((*root + "/com.tarvo.rum/svc").c_str(), &st), 0);
  // The item is owner read/write only (0600), and its folder, checked next, is owner-only (0700).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((*root + "/com.tarvo.rum").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A successful Add leaves no .tmp file beside the item.
  EXPECT_FALSE(fs::exists(*root + "/com.tarvo.rum/svc.tmp"));

  EXPECT_EQ(plat::keychain::Delete("com.tarvo.rum", "svc"), Status::kOk);
  // Deleting an item that is already gone reports kNotFound, not kOk.
  EXPECT_EQ(plat::keychain::Delete("com.tarvo.rum", "svc"), Status::kNotFound);
  EXPECT_EQ(plat::keychain::Copy("com.tarvo.rum", "svc", &data), Status::kNotFound);
}

TEST_F(KeychainTest, NamesCannotEscapeTheStore) {
  plat::keychain::SetRootForTesting(root_ + "/kc");
  // Each ".." name is encoded into a single path component. The item therefore stays under
  // root_/kc, and Copy with the same names reads it back.
  ASSERT_EQ(plat::keychain::Add("../..", "../../escape", "x"), plat::keychain::Status::kOk);
  EXPECT_FALSE(fs::exists(root_ + "/escape"));
  std::string data;
  EXPECT_EQ(plat::keychain::Copy("../..", "../../escape", &data), plat::keychain::Status::kOk);
  EXPECT_EQ(data, "x");
  // Every file and folder created under the test root must lie below root_/kc.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    EXPECT_EQ(entry.path().string().rfind(root_ + "/kc", 0), 0u) << entry.path();
  }
}

}  // namespace

namespace {

// Something other than an item at an item's path: a link is never read
// through, a FIFO never waited on, a device or an oversized file never read
// into memory, and a folder (which no user, root included, can read as a
// file) is a read error, not a missing item.
TEST_F(KeychainTest, OnlyARegularFileOfBoundedSizeIsAnItem) {
  using plat::keychain::Status;
  // Each case plants one kind of object at the item path, then checks Copy's status, that the out
  // string is untouched on failure, and that the victim file keeps both its content and its mode.
  plat::keychain::SetRootForTesting(root_ + "/kc");
  const std::string folder = root_ + "/kc/" + plat::EncodePathComponent("acct");
  const std::string item = folder + "/" + plat::EncodePathComponent("svc");
  const std::string victim = root_ + "/victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
    Status expected;
    const char* data;  // expected data on kOk
  };
  // Links of any kind and a FIFO count as missing (kNotFound). A folder is kError, and more than
  // kMaxItemSize bytes is kTooLarge. Exactly kMaxItemSize bytes and an empty file both read as
  // kOk.
  const Case cases[] = {
      {"link to another file", [&] { fs::create_symlink(victim, item); }, Status::kNotFound, nullptr},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", item); }, Status::kNotFound, nullptr},
      {"dangling link", [&] { fs::create_symlink(root_ + "/nowhere", item); }, Status::kNotFound, nullptr},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(item.c_str(), 0600), 0); }, Status::kNotFound, nullptr},
      {"folder", [&] { fs::create_directory(item); }, Status::kError, nullptr},
      {"one byte over the limit",
       [&] { std::ofstream(item) << std::string(plat::keychain::kMaxItemSize + 1, 'A'); }, Status::kTooLarge, nullptr},
      {"10 MB", [&] { std::ofstream(item) << std::string(10 << 20, 'A'); }, Status::kTooLarge, nullptr},
      {"at the limit", [&] { std::ofstream(item) << std::string(plat::keychain::kMaxItemSize, 'A'); }, Status::kOk,
       "limit"},
      {"empty file", [&] { std::ofstream{item}; }, Status::kOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt per case so each plant starts from an empty item folder.
    fs::remove_all(root_ + "/kc");
    fs::create_directories(folder);
    std::ofstream(victim) << "VICTIM";
    // The victim is set to mode 0640, so a chmod applied through a link would show in the final
    // mode check.
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    c.plant();
    // A sentinel value. Copy must leave the string alone unless it returns kOk.
    std::string data = "untouched";
    EXPECT_EQ(plat::keychain::Copy("acct", "svc", &data), c.expected);
    if (c.expected != Status::kOk) {
      EXPECT_EQ(data, "untouched");
    } else if (std::string(c.data) == "limit") {
      EXPECT_EQ(data, std::string(plat::keychain::kMaxItemSize, 'A'));
    } else {
      EXPECT_EQ(data, c.data);
    }
    if (c.expected == Status::kNotFound) {
      // What the agent does with a missing item: replace it.
      EXPECT_EQ(plat::keychain::Delete("acct", "svc"), Status::kOk);
      // After Delete succeeds on the planted object, Add must create a regular file in its place
      // rather than write through what was there.
      EXPECT_EQ(plat::keychain::Add("acct", "svc", "new-id"), Status::kOk);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(item)));
      EXPECT_EQ(plat::keychain::Copy("acct", "svc", &data), Status::kOk);
      EXPECT_EQ(data, "new-id");
    }
    std::string victim_data;
    std::getline(std::ifstream(victim), victim_data);
    EXPECT_EQ(victim_data, "VICTIM") << "the link's target was written";
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
}

// A write goes to a new temporary file (O_EXCL): links planted at the
// names it will try, and at a fixed name next to the item, are skipped over,
// and their target keeps its contents and its mode.
TEST_F(KeychainTest, LinksAtTemporaryNamesAreNeverWrittenThrough) {
  using plat::keychain::Status;
  plat::keychain::SetRootForTesting(root_ + "/kc");
  const std::string folder = root_ + "/kc/" + plat::EncodePathComponent("acct");
  const std::string item = folder + "/" + plat::EncodePathComponent("svc");
  const std::string victim = root_ + "/victim";
  fs::create_directories(folder);
  std::ofstream(victim) << "VICTIM";
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Learn the next temporary name of this process from a write that fails
  // to create its temporary file (which then names it).
  const std::string probe = root_ + "/missing/probe";
  // The buffer is the path length plus kTemporaryNameExtra, which gives WriteFileAtomically room
  // to report the temporary name it tried.
  std::vector<char> scratch(probe.size() + plat::file::raw::kTemporaryNameExtra);
  // probe's parent folder does not exist, so creating the temporary file fails with -ENOENT.
  ASSERT_EQ(plat::file::raw::WriteFileAtomically(probe.c_str(), "x", 1, 0600, scratch.data(), scratch.size()).error,
            -ENOENT);
  const std::string used(scratch.data());
  // Temporary names take the form path.tmp-PID-N. N is parsed from the name the failed write
  // reported.
  const std::string prefix = probe + ".tmp-" + std::to_string(getpid()) + "-";
  ASSERT_EQ(used.rfind(prefix, 0), 0u) << used;
  const unsigned next = static_cast<unsigned>(std::stoul(used.substr(prefix.size()))) + 1;
  // Links go at the plain .tmp name beside the item and at this process's next eight temporary
  // names, starting one past the probe's number.
  std::vector<std::string> planted = {item + ".tmp"};
  for (unsigned n = next; n < next + 8; ++n) planted.push_back(item + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(n));
  for (const std::string& name : planted) fs::create_symlink(victim, name);

  ASSERT_EQ(plat::keychain::Add("acct", "svc", "device-id"), Status::kOk);
  std::string data;
  ASSERT_EQ(plat::keychain::Copy("acct", "svc", &data), Status::kOk);
  EXPECT_EQ(data, "device-id");
  std::string victim_data;
  std::getline(std::ifstream(victim), victim_data);
  EXPECT_EQ(victim_data, "VICTIM");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  for (const std::string& name : planted) {
    SCOPED_TRACE(name);
    // Each planted link must still be a link afterwards, meaning the writer moved past the name
    // rather than removing or replacing it.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(name))) << "a planted link was replaced or removed";
  }
}

}  // namespace
