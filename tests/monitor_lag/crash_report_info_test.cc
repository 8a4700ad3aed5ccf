// The crash-report form of the system information and the loaded images.
#include "monitor/report/TVKZarnCrashReportInfoUtil.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "Platform/crash/crash_reporter.h"
#include "Platform/loader/loader.h"
#include "Platform/system/bundle.h"
#include "monitor/shared/TVKZarnDeviceInfo.h"

namespace {

// Collects an object's member names into a sorted set, so two objects can be compared by their
// keys alone, in any order.
std::set<std::string> Keys(const plat::Value& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.object()) keys.insert(key);
  return keys;
}

TEST(CrashReportInfoUtilTest, ImagesAreInTheReportFormWithTheMainExecutableFirst) {
  const std::vector<plat::Value> images = TVKZarnCrashReportInfoUtil::sharedInstance().getBinaryImages();
  ASSERT_FALSE(images.empty());
  // Each image must carry exactly these seven keys, no more and no fewer.
  const std::set<std::string> seven = {"image_addr", "image_size", "image_vmaddr", "name",
                                       "uuid",       "cpu_type",   "cpu_subtype"};
  // The image id form of every report: the whole build id, lower case.
  const std::regex uuid_form("^([0-9a-f]{2})*$");
  // Set once any image's name starts with "libc.so", so the test proves the C library is among the
  // loaded images.
  bool libc = false;
  for (const plat::Value& image : images) {
    EXPECT_EQ(Keys(image), seven);
    const std::string name = image["name"].AsString();
    EXPECT_FALSE(name.empty());
    // A name holding no slash is a bare file name, not a path.
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_TRUE(std::regex_match(image["uuid"].AsString(), uuid_form)) << image["uuid"].AsString();
    EXPECT_NE(image["image_addr"].AsInt(0), 0);
    libc = libc || name.rfind("libc.so", 0) == 0;
  }
  EXPECT_TRUE(libc);

  // The first one is this program: its header, its file name, its build id.
  const plat::Value& main = images[0];
  // The main image is recognised by its address matching the loader's header for image 0.
  EXPECT_EQ(static_cast<uint64_t>(main["image_addr"].AsInt(0)),
            reinterpret_cast<uintptr_t>(plat::loader::ImageHeader(0)));
  const std::string exe = plat::MainExecutablePath();
  // The file name is the text after the last slash; with no slash, rfind gives npos and npos + 1
  // wraps to 0, keeping the whole path.
  EXPECT_EQ(main["name"].AsString(), exe.substr(exe.rfind('/') + 1));
  const auto facts = plat::loader::ReadElfFacts(plat::loader::ImageHeader(0));
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(static_cast<uint64_t>(main["image_size"].AsInt(0)), facts->text_size);
  EXPECT_GT(facts->text_size, 0u);
  EXPECT_EQ(static_cast<uint64_t>(main["image_vmaddr"].AsInt(0)), facts->text_vmaddr);
  EXPECT_EQ(main["cpu_type"].AsInt(-1), facts->machine);
  // Two hex characters per build-id byte, so a 20-byte id gives 40 characters.
  EXPECT_EQ(main["uuid"].AsString().size(), facts->build_id_size * 2);
  EXPECT_EQ(main["uuid"].AsString(), plat::loader::MainImageBuildIdText());
}

TEST(CrashReportInfoUtilTest, TheInstanceIsMadeOnceAndHandsOutCopies) {
  const TVKZarnCrashReportInfoUtil& util = TVKZarnCrashReportInfoUtil::sharedInstance();
  EXPECT_EQ(&util, &TVKZarnCrashReportInfoUtil::sharedInstance());
  std::vector<plat::Value> images = util.getBinaryImages();
  const size_t count = images.size();
  // Clearing the caller's vector must leave the instance's list at its old size, which shows each
  // call hands out its own copy.
  images.clear();
  EXPECT_EQ(util.getBinaryImages().size(), count);

  // The reporter's system information, as it was when the instance was made.
  const plat::Value& system = util.getSystemInfo();
  ASSERT_TRUE(system.is_object());
  EXPECT_FALSE(system.empty());
  // Only key sets are compared, since values such as memory may change after the instance was
  // made.
  EXPECT_EQ(Keys(system), Keys(plat::crash::CrashReporter::SystemInfo()));
}

}  // namespace
