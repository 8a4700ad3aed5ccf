/*
 * Tests the device helper against a temporary keychain folder. It covers the device id's format,
 * how the id persists across cache resets and into a second process, how stored values that are
 * not ids are replaced, the vendor id override, the screen resolution, the model-code table and
 * the processor figures. Each fixture test points the keychain root at a fresh mkdtemp folder and
 * clears the helper's caches, so every test starts as a first run with an empty store. Child
 * processes are started through the child-entry support and get their out file and keychain root
 * from two environment variables, because they do not inherit the parent's in-memory root setting.
 */
#include "core/device/TVKDeviceHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/keychain/keychain.h"
#include "Platform/ui/device.h"
#include "Platform/system/folders.h"
#include "tests/support/child_entry.h"
#include "tests/support/log_capture.h"

namespace fs = std::filesystem;

namespace {

// Names of the environment variables that carry the child's output path and keychain root. The
// parent passes both as NAME=value strings, and each child entry returns 2 when either one is
// missing.
constexpr const char* kChildOut = "TARVO_DEVICE_ID_CHILD_OUT";
constexpr const char* kChildRoot = "TARVO_DEVICE_ID_CHILD_ROOT";

// The second process of GeneratedOnceAndReadBackByASecondProcess: reads the
// device id from the parent's keychain folder and writes it to a file.
TARVO_CHILD_ENTRY(ReadDeviceId) {
  const char* out = std::getenv(kChildOut);
  const char* root = std::getenv(kChildRoot);
  // Exit code 2 marks missing setup and 1 marks a failed write. The parent accepts only 0, so
  // either failure fails the test.
  if (!out || !root) return 2;
  // A child starts with the default keychain root. Pointing it at the parent's folder is what lets
  // it read the id the parent stored.
  plat::keychain::SetRootForTesting(std::string(root));
  std::ofstream file(out);
  file << TVKDeviceHelper::deviceId();
  // The stream state after the write decides the exit code, giving 1 if the file could not be
  // opened or written.
  return file ? 0 : 1;
}

// A host that ends right after the agent made its device id: the id is
// stored all the same. Writes the id it got to the out file.
TARVO_CHILD_ENTRY(ExitRightAfterNewDeviceId) {
  const char* out = std::getenv(kChildOut);
  const char* root = std::getenv(kChildRoot);
  if (!out || !root) return 2;
  plat::keychain::SetRootForTesting(std::string(root));
  const std::string id = TVKDeviceHelper::deviceId();
  // The id goes to the out file and the entry returns straight away, with no wait for the keychain
  // write. The parent then checks that the item on disk holds the same id.
  std::ofstream(out) << id;
  return 0;
}

// Gives each test a fresh keychain root and empty helper caches, then undoes every test-only
// override so later tests see the platform defaults.
class DeviceHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvo-device-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place and returns tmpl, so root_ copies the folder
    // path before tmpl goes out of scope.
    root_ = mkdtemp(tmpl);
    plat::keychain::SetRootForTesting(root_);
    // Caches are cleared after the root is set, so the first deviceId() call reads this test's
    // empty folder and not a value cached by an earlier test.
    TVKDeviceHelper::ResetCachesForTesting();
  }
  void TearDown() override {
    // The device id's write lands in this test's folder before it goes.
    TVKDeviceHelper::ResetCachesForTesting();
    // Restores the default keychain root, vendor identifier and main screen so that no override
    // leaks into the next test.
    plat::keychain::SetRootForTesting(std::nullopt);
    plat::SetIdentifierForVendor(std::nullopt);
    plat::SetMainScreen({});
    fs::remove_all(root_);
  }
  // This test's keychain root, which also holds the child processes' output files.
  std::string root_;
};

// Checks the generated id's format. A cache reset stands in for a restart and must read the same
// id back from the store, and a separate process using the same root must read it too.
TEST_F(DeviceHelperTest, GeneratedOnceAndReadBackByASecondProcess) {
  const std::string id = TVKDeviceHelper::deviceId();
  // A generated id is exactly 32 uppercase hexadecimal characters with no hyphens.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
  TVKDeviceHelper::ResetCachesForTesting();
  EXPECT_EQ(TVKDeviceHelper::deviceId(), id) << "a restart reads the stored id";

  const std::string out = root_ + "/child.txt";
  int status = tarvo_test::RunChildEntry(
      "ReadDeviceId", {std::string(kChildOut) + "=" + out, std::string(kChildRoot) + "=" + root_});
  // status is a wait status. -1 means the child could not be run; otherwise the child must have
  // exited normally with code 0 rather than been killed by a signal.
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string child_id;
  // >> stops at the first whitespace, which takes in the whole id since an id is hex digits only.
  std::ifstream(out) >> child_id;
  EXPECT_EQ(child_id, id);
}

// The keychain write of a new id does not hold up the caller; a process
// that exits at once still leaves the id stored for its next run.
TEST_F(DeviceHelperTest, NewIdStoredWhenTheProcessExitsAtOnce) {
  const std::string out = root_ + "/child.txt";
  // The item lives at root/encoded first name/encoded key, with each part passed through
  // EncodePathComponent. That is the same layout the keychain tests plant files into.
  const std::string item = root_ + "/" + plat::EncodePathComponent("com.tarvo.rum") + "/" +
                           plat::EncodePathComponent(TVKDeviceHelper::kDeviceIdKey);
  // Repeated five times, each from an empty store, so a write that only sometimes lands before
  // exit has several chances to show.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    // Removing the item's folder makes the child start with no stored id, so it must generate and
    // store a new one.
    fs::remove_all(fs::path(item).parent_path());
    int status = tarvo_test::RunChildEntry(
        "ExitRightAfterNewDeviceId", {std::string(kChildOut) + "=" + out, std::string(kChildRoot) + "=" + root_});
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string child_id, stored;
    std::ifstream(out) >> child_id;
    // Read straight from the file rather than through the helper, so the check sees what actually
    // reached disk.
    std::ifstream(item) >> stored;
    EXPECT_TRUE(std::regex_match(child_id, std::regex("[0-9A-F]{32}"))) << child_id;
    EXPECT_EQ(stored, child_id);
  }
}

TEST_F(DeviceHelperTest, VendorIdentifierWithoutHyphensWhenAvailable) {
  // When a vendor identifier is set, the device id is that identifier with its hyphens dropped.
  // The 36 characters with four hyphens become the 32 shown.
  plat::SetIdentifierForVendor("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  EXPECT_EQ(TVKDeviceHelper::deviceId(), "0A1B2C3D4E5F60718293A4B5C6D7E8F9");
}

// An empty string and nullopt both leave the generated id in place. A non-empty host id replaces
// it at once, and it also replaces the stored copy, as the read after the cache reset shows.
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
  // The same path the helper stores its id under, so each case can plant something there before
  // the helper reads it.
  const std::string item = root_ + "/" + plat::EncodePathComponent("com.tarvo.rum") + "/" +
                           plat::EncodePathComponent(TVKDeviceHelper::kDeviceIdKey);
  // A separate file that the link cases point at. It must still hold VICTIM-ID after every case,
  // which shows the helper neither read nor wrote through a link.
  const std::string victim = root_ + "/victim";
  const std::string binary = [] {
    std::string b;
    // Bytes 0x80 through 0xFF, repeated to 300 bytes, each with the high bit set.
    for (int i = 0; i < 300; ++i) b.push_back(static_cast<char>(0x80 + i % 0x80));
    return b;
  }();
  // kKept means the stored value is used as is. kReplaced means a fresh id is generated and
  // written over the item. kPerRun means the item stays and each run makes its own id.
  enum Outcome { kKept, kReplaced, kPerRun };
  struct Case {
    const char* name;
    std::function<void()> plant;
    Outcome outcome;
    const char* log;  // part of the expected log line, or nullptr for none
  };
  // Binary mode writes the data byte for byte, so the trailing newline case stores exactly one
  // newline byte.
  auto write = [&](const std::string& data) { std::ofstream(item, std::ios::binary) << data; };
  // The length cases bracket kMaxDeviceIdLength: exactly that many bytes is kept, and one more is
  // replaced with a log line. An empty item is replaced silently, while 10 MB logs "too large"
  // instead of "is not a device id".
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
    // The item path is cleared and its folder and the victim file are rewritten for every case, so
    // no case sees what the previous one planted.
    fs::remove_all(item);
    fs::create_directories(fs::path(item).parent_path());
    std::ofstream(victim) << "VICTIM-ID";
    c.plant();
    // Clearing the caches after planting makes the next deviceId() call a first read of the
    // planted item.
    TVKDeviceHelper::ResetCachesForTesting();
    // Only lines logged from here on are counted, which covers just this case's two deviceId()
    // calls.
    tarvo_test::LogCapture log;
    const std::string id = TVKDeviceHelper::deviceId();
    // A second call in the same run must return the same id, even when the stored value could not
    // be used.
    EXPECT_EQ(TVKDeviceHelper::deviceId(), id) << "one id per run";
    if (c.log) {
      // The expected message appears exactly once across both calls, so a bad value is reported
      // once and not on every read.
      EXPECT_EQ(log.Count(c.log), 1u);
    } else {
      // Cases with no expected message must produce no helper log line at all.
      EXPECT_EQ(log.Count("[DeviceHelper]"), 0u);
    }
    std::string stored;
    // getline takes the whole first line, so anything written through a link onto that line would
    // show in the comparison.
    std::getline(std::ifstream(victim), stored);
    EXPECT_EQ(stored, "VICTIM-ID") << "a link's target was read or written";
    switch (c.outcome) {
      case kKept:
        std::ifstream(item) >> stored;
        EXPECT_EQ(id, stored) << "a stored device id is used as it is";
        break;
      case kReplaced: {
        // The new id is stored without holding up deviceId(). waitUntilStored lets the file be
        // checked only once that write has finished.
        TVKDeviceHelper::waitUntilStored();
        // At most 64 characters are printed, which keeps the failure message short if the id
        // echoed the 10 MB value.
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id.substr(0, 64);
        // symlink_status does not follow links. This passes only if the planted link or FIFO was
        // replaced by a regular file.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(item)));
        std::ifstream(item) >> stored;
        EXPECT_EQ(stored, id) << "the new id is stored";
        break;
      }
      case kPerRun: {
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
        // A folder at the item path is a read error, and it is left in place rather than deleted.
        EXPECT_TRUE(fs::is_directory(item + "/inside")) << "the unreadable item was removed";
        TVKDeviceHelper::ResetCachesForTesting();
        // With nothing readable stored, a new run after a cache reset generates a different id.
        EXPECT_NE(TVKDeviceHelper::deviceId(), id) << "the next run uses its own id";
        break;
      }
    }
  }
}

// Resolution is points times scale, width by height: 390*3 = 1170 and 844*3 = 2532. After the
// screen is swapped to 844 by 390 the answer stays 1170x2532, because the first computed value is
// kept.
TEST_F(DeviceHelperTest, ScreenResolutionInPixelsComputedOnce) {
  plat::SetMainScreen({390, 844, 3});
  EXPECT_EQ(TVKDeviceHelper::screenResolution(), "1170x2532");
  plat::SetMainScreen({844, 390, 3});
  EXPECT_EQ(TVKDeviceHelper::screenResolution(), "1170x2532");
}

// The model table holds every code of the original platform's list, in the
// list's order, with the maker's marketing names; these rows are the ones
// whose exact text matters (odd punctuation included).
TEST(DeviceModelTableTest, EveryCodeInOrderWithTheTellingNames) {
  // All 207 codes in table order. The whole vectors are compared, so both a missing code and a
  // moved code fail.
  const std::vector<std::string> expected_codes = {
      "i386", "x86_64", "arm64", "iPhone1,1", "iPhone1,2", "iPhone2,1", "iPhone3,1", "iPhone3,2", "iPhone3,3",
      "iPhone4,1", "iPhone5,1", "iPhone5,2", "iPhone5,3", "iPhone5,4", "iPhone6,1", "iPhone6,2", "iPhone7,1",
      "iPhone7,2", "iPhone8,1", "iPhone8,2", "iPhone8,4", "iPhone9,1", "iPhone9,2", "iPhone9,3", "iPhone9,4",
      "iPhone10,1", "iPhone10,2", "iPhone10,3", "iPhone10,4", "iPhone10,5", "iPhone10,6", "iPhone11,2",
      "iPhone11,4", "iPhone11,6", "iPhone11,8", "iPhone12,1", "iPhone12,3", "iPhone12,5", "iPhone12,8",
      "iPhone13,1", "iPhone13,2", "iPhone13,3", "iPhone13,4", "iPhone14,2", "iPhone14,3", "iPhone14,4",
      "iPhone14,5", "iPhone14,6", "iPhone14,7", "iPhone14,8", "iPhone15,2", "iPhone15,3", "iPhone15,4",
      "iPhone15,5", "iPhone16,1", "iPhone16,2", "iPhone17,1", "iPhone17,2", "iPhone17,3", "iPhone17,4",
      "iPod1,1", "iPod2,1", "iPod3,1", "iPod4,1", "iPod5,1", "iPod7,1", "iPod9,1", "iPad1,1", "iPad1,2",
      "iPad2,1", "iPad2,2", "iPad2,3", "iPad2,4", "iPad3,1", "iPad3,2", "iPad3,3", "iPad2,5", "iPad2,6",
      "iPad2,7", "iPad3,4", "iPad3,5", "iPad3,6", "iPad4,1", "iPad4,2", "iPad4,3", "iPad4,4", "iPad4,5",
      "iPad4,6", "iPad4,7", "iPad4,8", "iPad4,9", "iPad5,1", "iPad5,2", "iPad5,3", "iPad5,4", "iPad6,3",
      "iPad6,4", "iPad6,7", "iPad6,8", "iPad6,11", "iPad6,12", "iPad7,1", "iPad7,2", "iPad7,3", "iPad7,4",
      "iPad7,5", "iPad7,6", "iPad7,11", "iPad7,12", "iPad8,1", "iPad8,2", "iPad8,3", "iPad8,4", "iPad8,5",
      "iPad8,6", "iPad8,7", "iPad8,8", "iPad8,9", "iPad8,10", "iPad8,11", "iPad8,12", "iPad11,1", "iPad11,2",
      "iPad11,3", "iPad11,4", "iPad11,6", "iPad11,7", "iPad12,1", "iPad12,2", "iPad14,1", "iPad14,2",
      "iPad13,1", "iPad13,2", "iPad13,4", "iPad13,5", "iPad13,6", "iPad13,7", "iPad13,8", "iPad13,9",
      "iPad13,10", "iPad13,11", "iPad13,16", "iPad13,17", "iPad13,18", "iPad13,19", "iPad14,3", "iPad14,4",
      "iPad14,5", "iPad14,6", "iPad14,8", "iPad14,9", "iPad14,10", "iPad14,11", "iPad16,1", "iPad16,2",
      "iPad16,3", "iPad16,4", "iPad16,5", "iPad16,6", "Watch1,1", "Watch1,2", "Watch2,6", "Watch2,7",
      "Watch2,3", "Watch2,4", "Watch3,1", "Watch3,2", "Watch3,3", "Watch3,4", "Watch4,1", "Watch4,2",
      "Watch4,3", "Watch4,4", "Watch5,1", "Watch5,2", "Watch5,3", "Watch5,4", "Watch5,9", "Watch5,10",
      "Watch5,11", "Watch5,12", "Watch6,1", "Watch6,2", "Watch6,3", "Watch6,4", "Watch6,6", "Watch6,7",
      "Watch6,8", "Watch6,9", "Watch6,10", "Watch6,11", "Watch6,12", "Watch6,13", "Watch6,14", "Watch6,15",
      "Watch6,16", "Watch6,17", "Watch6,18", "Watch7,1", "Watch7,2", "Watch7,3", "Watch7,4", "Watch7,5",
      "Watch7,8", "Watch7,9", "Watch7,10", "Watch7,11"};
  std::vector<std::string> codes;
  for (const TVKDeviceHelper::ModelRow& row : TVKDeviceHelper::modelMap()) {
    codes.push_back(row.code);
    // Every row must carry a non-empty name.
    EXPECT_NE(std::string(row.name), "") << row.code;
  }
  // The count is asserted first, so a length mismatch stops the test before the long vector
  // comparison.
  ASSERT_EQ(codes.size(), 207u);
  EXPECT_EQ(codes, expected_codes);

  std::map<std::string, std::string> table;
  // Keyed by code for the spot checks. If a code appeared twice, the later row's name would win.
  for (const TVKDeviceHelper::ModelRow& row : TVKDeviceHelper::modelMap()) table[row.code] = row.name;
  const std::pair<const char*, const char*> telling[] = {
      {"i386", "iPhone Simulator"},
      {"x86_64", "iPhone Simulator"},
      {"arm64", "iPhone Simulator"},
      {"iPhone1,1", "iPhone"},
      {"iPhone5,2", "iPhone 5 (GSM+CDMA)"},
      {"iPhone14,2", "iPhone 13 Pro"},
      {"iPhone17,4", "iPhone 16 Plus"},
      {"iPod9,1", "7th Gen iPod"},
      {"iPad8,2", "iPad Pro 11 inch 3rd Gen (1TB, WiFi)"},
      {"Watch6,18", "Apple Watch Ultra"},
      {"Watch7,9", "Apple Watch Series 10 46mm case (GPS"},
      {"Watch7,11", "Apple Watch Series 10 46mm (GPS+Cellular)"},
  };
  for (const auto& [code, name] : telling) {
    SCOPED_TRACE(code);
    // operator[] inserts an empty name for a code the table lacks, so a missing code fails as a
    // mismatch against the empty string.
    EXPECT_EQ(table[code], name);
  }
}

// What a model code is reported as: a known device code answers its name;
// a code the table lacks, and the simulator codes (on Linux the machine's
// own code), answer themselves.
TEST(DeviceModelTableTest, ModelNameForCode) {
  // i386, x86_64 and arm64 have table rows naming a simulator, yet modelNameForCode answers them
  // with the code itself. Unknown codes, the empty string and "iphone14,2" also answer themselves,
  // because the lookup is exact.
  const std::pair<const char*, const char*> cases[] = {
      {"iPhone14,2", "iPhone 13 Pro"},
      {"iPad8,2", "iPad Pro 11 inch 3rd Gen (1TB, WiFi)"},
      {"Watch7,9", "Apple Watch Series 10 46mm case (GPS"},
      {"iPhone99,1", "iPhone99,1"},
      {"aarch64", "aarch64"},
      {"", ""},
      {"iphone14,2", "iphone14,2"},  // codes are case-sensitive
      {"x86_64", "x86_64"},
      {"arm64", "arm64"},
      {"i386", "i386"},
  };
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(TVKDeviceHelper::modelNameForCode(code), name);
  }
}

TEST_F(DeviceHelperTest, ModelAndProcessorFacts) {
  // The model identifier comes from the running machine and must not be empty.
  EXPECT_FALSE(TVKDeviceHelper::modelIdentifier().empty());
  // On Linux the machine code names itself.
  EXPECT_EQ(TVKDeviceHelper::modelName(), TVKDeviceHelper::modelIdentifier());
  EXPECT_FALSE(TVKDeviceHelper::cpuArch().empty());
  EXPECT_GE(TVKDeviceHelper::cpuCount(), 1);
  // Selector 3 must agree with cpuCount() and selector 24 must be positive. An unrecognised
  // selector such as 999 answers 0.
  EXPECT_EQ(TVKDeviceHelper::getSysInfo(3), TVKDeviceHelper::cpuCount());
  EXPECT_GT(TVKDeviceHelper::getSysInfo(24), 0);
  EXPECT_EQ(TVKDeviceHelper::getSysInfo(999), 0);

  // A busy thread shows up in the process's CPU use.
  TVKDeviceHelper::appCpuUsage();
  // The earlier appCpuUsage() result is discarded. volatile forces all 30 million additions to
  // run, so the loop really spends CPU time before the second reading.
  volatile double sink = 0;
  for (int i = 0; i < 30000000; ++i) sink = sink + i * 0.5;
  float usage = TVKDeviceHelper::appCpuUsage();
  EXPECT_GT(usage, 1.0f);
  float system = TVKDeviceHelper::cpuUsage();
  // System-wide usage must lie between 0 and 100 inclusive.
  EXPECT_GE(system, 0.0f);
  EXPECT_LE(system, 100.0f);
}

}  // namespace
