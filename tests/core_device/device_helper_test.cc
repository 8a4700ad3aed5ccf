#include "core/device/TVKDeviceHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "Platform/keychain/keychain.h"
#include "Platform/ui/device.h"
#include "Platform/system/folders.h"
#include "tests/support/child_entry.h"
#include "tests/support/log_capture.h"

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
  int status = tarvo_test::RunChildEntry(
      "ReadDeviceId", {std::string(kChildOut) + "=" + out, std::string(kChildRoot) + "=" + root_});
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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

// What is stored as the device id is outside input: a stored value that is
// not a device id is replaced (with a log line); an item that cannot be read
// is kept, and each run then uses an id of its own.
TEST_F(DeviceHelperTest, StoredIdThatIsNotAnIdIsReplacedAndAnUnreadableItemKept) {
  const std::string item = root_ + "/" + plat::EncodePathComponent("com.tarvo.rum") + "/" +
                           plat::EncodePathComponent(TVKDeviceHelper::kDeviceIdKey);
  const std::string victim = root_ + "/victim";
  const std::string binary = [] {
    std::string b;
    for (int i = 0; i < 300; ++i) b.push_back(static_cast<char>(0x80 + i % 0x80));
    return b;
  }();
  enum Outcome { kKept, kReplaced, kPerRun };
  struct Case {
    const char* name;
    std::function<void()> plant;
    Outcome outcome;
    const char* log;  // part of the expected log line, or nullptr for none
  };
  auto write = [&](const std::string& data) { std::ofstream(item, std::ios::binary) << data; };
  const Case cases[] = {
      {"a device id", [&] { write("host-id-1"); }, kKept, nullptr},
      {"longest id", [&] { write(std::string(TVKDeviceHelper::kMaxDeviceIdLength, 'A')); }, kKept, nullptr},
      {"one byte too long", [&] { write(std::string(TVKDeviceHelper::kMaxDeviceIdLength + 1, 'A')); }, kReplaced,
       "is not a device id"},
      {"300 bytes of binary", [&] { write(binary); }, kReplaced, "is not a device id"},
      {"a line end", [&] { write("host-id-1\n"); }, kReplaced, "is not a device id"},
      {"empty", [&] { write(""); }, kReplaced, nullptr},
      {"10 MB", [&] { write(std::string(10 << 20, 'A')); }, kReplaced, "too large"},
      {"link to another file", [&] { fs::create_symlink(victim, item); }, kReplaced, nullptr},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", item); }, kReplaced, nullptr},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(item.c_str(), 0600), 0); }, kReplaced, nullptr},
      // A read error root cannot bypass (mode 0000 is readable by root).
      {"folder", [&] { fs::create_directories(item + "/inside"); }, kPerRun, "cannot read the stored device id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(item);
    fs::create_directories(fs::path(item).parent_path());
    std::ofstream(victim) << "VICTIM-ID";
    c.plant();
    TVKDeviceHelper::ResetCachesForTesting();
    tarvo_test::LogCapture log;
    const std::string id = TVKDeviceHelper::deviceId();
    EXPECT_EQ(TVKDeviceHelper::deviceId(), id) << "one id per run";
    if (c.log) {
      EXPECT_EQ(log.Count(c.log), 1u);
    } else {
      EXPECT_EQ(log.Count("[DeviceHelper]"), 0u);
    }
    std::string stored;
    std::getline(std::ifstream(victim), stored);
    EXPECT_EQ(stored, "VICTIM-ID") << "a link's target was read or written";
    switch (c.outcome) {
      case kKept:
        std::ifstream(item) >> stored;
        EXPECT_EQ(id, stored) << "a stored device id is used as it is";
        break;
      case kReplaced: {
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id.substr(0, 64);
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(item)));
        std::ifstream(item) >> stored;
        EXPECT_EQ(stored, id) << "the new id is stored";
        break;
      }
      case kPerRun: {
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
        EXPECT_TRUE(fs::is_directory(item + "/inside")) << "the unreadable item was removed";
        TVKDeviceHelper::ResetCachesForTesting();
        EXPECT_NE(TVKDeviceHelper::deviceId(), id) << "the next run uses its own id";
        break;
      }
    }
  }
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
