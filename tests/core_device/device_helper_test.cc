#include "core/device/TVKDeviceHelper.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Platform/keychain/keychain.h"
#include "Platform/ui/device.h"
#include "tests/support/child_entry.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr const char* kChildOut = "TARVO_DEVICE_ID_CHILD_OUT";
constexpr const char* kChildRoot = "TARVO_DEVICE_ID_CHILD_ROOT";

// The second process of GeneratedOnceAndReadBackByASecondProcess: reads the
// device id from the parent's keychain folder and writes it to a file.
TARVO_CHILD_ENTRY(ReadDeviceId) {
  const char* out = std::getenv(kChildOut);
  const char* root = std::getenv(kChildRoot);
  if (!out || !root) return 2;
  plat::keychain::SetRootForTesting(std::string(root));
  std::ofstream file(out);
  file << TVKDeviceHelper::deviceId();
  return file ? 0 : 1;
}

class DeviceHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvo-device-XXXXXX";
    root_ = mkdtemp(tmpl);
    plat::keychain::SetRootForTesting(root_);
    TVKDeviceHelper::ResetCachesForTesting();
  }
  void TearDown() override {
    plat::keychain::SetRootForTesting(std::nullopt);
    plat::SetIdentifierForVendor(std::nullopt);
    plat::SetMainScreen({});
    TVKDeviceHelper::ResetCachesForTesting();
    fs::remove_all(root_);
  }
  std::string root_;
};

TEST_F(DeviceHelperTest, GeneratedOnceAndReadBackByASecondProcess) {
  const std::string id = TVKDeviceHelper::deviceId();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
  TVKDeviceHelper::ResetCachesForTesting();
  EXPECT_EQ(TVKDeviceHelper::deviceId(), id) << "a restart reads the stored id";

  const std::string out = root_ + "/child.txt";
  std::string self = fs::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), nullptr};
  std::vector<std::string> env_store = {tarvo_test::ChildEntryEnvironment("ReadDeviceId"),
                                        std::string(kChildOut) + "=" + out, std::string(kChildRoot) + "=" + root_};
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string child_id;
  std::ifstream(out) >> child_id;
  EXPECT_EQ(child_id, id);
}

TEST_F(DeviceHelperTest, VendorIdentifierWithoutHyphensWhenAvailable) {
  plat::SetIdentifierForVendor("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  EXPECT_EQ(TVKDeviceHelper::deviceId(), "0A1B2C3D4E5F60718293A4B5C6D7E8F9");
}

TEST_F(DeviceHelperTest, SetDeviceIdReplacesTheStoredIdAndIgnoresEmpty) {
  const std::string generated = TVKDeviceHelper::deviceId();
  TVKDeviceHelper::setDeviceId(std::string());
  TVKDeviceHelper::setDeviceId(std::nullopt);
  EXPECT_EQ(TVKDeviceHelper::deviceId(), generated);
  TVKDeviceHelper::setDeviceId(std::string("host-id-1"));
  EXPECT_EQ(TVKDeviceHelper::deviceId(), "host-id-1");
  TVKDeviceHelper::ResetCachesForTesting();
  EXPECT_EQ(TVKDeviceHelper::deviceId(), "host-id-1") << "the host's id is stored";
}

TEST_F(DeviceHelperTest, ScreenResolutionInPixelsComputedOnce) {
  plat::SetMainScreen({390, 844, 3});
  EXPECT_EQ(TVKDeviceHelper::screenResolution(), "1170x2532");
  plat::SetMainScreen({844, 390, 3});
  EXPECT_EQ(TVKDeviceHelper::screenResolution(), "1170x2532");
}

TEST_F(DeviceHelperTest, ModelAndProcessorFacts) {
  EXPECT_FALSE(TVKDeviceHelper::modelIdentifier().empty());
  // On Linux the machine code names itself.
  EXPECT_EQ(TVKDeviceHelper::modelName(), TVKDeviceHelper::modelIdentifier());
  EXPECT_FALSE(TVKDeviceHelper::cpuArch().empty());
  EXPECT_GE(TVKDeviceHelper::cpuCount(), 1);
  EXPECT_EQ(TVKDeviceHelper::getSysInfo(3), TVKDeviceHelper::cpuCount());
  EXPECT_GT(TVKDeviceHelper::getSysInfo(24), 0);
  EXPECT_EQ(TVKDeviceHelper::getSysInfo(999), 0);

  // A busy thread shows up in the process's CPU use.
  TVKDeviceHelper::appCpuUsage();
  volatile double sink = 0;
  for (int i = 0; i < 30000000; ++i) sink = sink + i * 0.5;
  float usage = TVKDeviceHelper::appCpuUsage();
  EXPECT_GT(usage, 1.0f);
  float system = TVKDeviceHelper::cpuUsage();
  EXPECT_GE(system, 0.0f);
  EXPECT_LE(system, 100.0f);
}

}  // namespace
