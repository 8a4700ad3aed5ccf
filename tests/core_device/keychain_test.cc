#include "Platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "Platform/system/folders.h"

namespace fs = std::filesystem;

namespace {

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
  EXPECT_EQ(plat::keychain::Add("com.tarvo.rum", "svc", "other"), Status::kDuplicate);

  // "Reinstall": the application's own folder goes away; the item stays.
  auto support = plat::ApplicationSupportDirectory(true);
  ASSERT_TRUE(support.has_value());
  fs::remove_all(*support);
  std::string data;
  ASSERT_EQ(plat::keychain::Copy("com.tarvo.rum", "svc", &data), Status::kOk);
  EXPECT_EQ(data, "secret-1");

  auto root = plat::keychain::Root();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->rfind(*support, 0), std::string::npos) << "keychain inside the application folder";
  struct stat st;
  ASSERT_EQ(stat((*root + "/com.tarvo.rum/svc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((*root + "/com.tarvo.rum").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(*root + "/com.tarvo.rum/svc.tmp"));

  EXPECT_EQ(plat::keychain::Delete("com.tarvo.rum", "svc"), Status::kOk);
  EXPECT_EQ(plat::keychain::Delete("com.tarvo.rum", "svc"), Status::kNotFound);
  EXPECT_EQ(plat::keychain::Copy("com.tarvo.rum", "svc", &data), Status::kNotFound);
}

TEST_F(KeychainTest, NamesCannotEscapeTheStore) {
  plat::keychain::SetRootForTesting(root_ + "/kc");
  ASSERT_EQ(plat::keychain::Add("../..", "../../escape", "x"), plat::keychain::Status::kOk);
  EXPECT_FALSE(fs::exists(root_ + "/escape"));
  std::string data;
  EXPECT_EQ(plat::keychain::Copy("../..", "../../escape", &data), plat::keychain::Status::kOk);
  EXPECT_EQ(data, "x");
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    EXPECT_EQ(entry.path().string().rfind(root_ + "/kc", 0), 0u) << entry.path();
  }
}

}  // namespace
