// Start with allocation logging on: the memory-statistics plugin runs
// before start, with the allocator hook library preloaded, so every
// allocation of start's threads (the main thread scanning the loaded
// images, the configuration thread's transfer) takes its stack. Start must
// finish every time; a child that does not finish within its time limit
// hung. (Not built in sanitizer trees, whose runtimes replace malloc
// themselves.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "Platform/keychain/keychain.h"
#include "Platform/system/folders.h"
#include "monitor/lag/TVKZarnPathUtil.h"
#include "monitor/memory/tvk_zarn_memory_logging.h"
#include "tarvo/TarvoRUMSDK.h"
#include "tarvo/zarn/TVKZarnMemoryStatPlugin.h"
#include "tests/support/child_entry.h"

namespace {

constexpr char kRootEnv[] = "TARVO_START_LOGGING_ROOT";

TARVO_CHILD_ENTRY(StartWithAllocationLogging) {
  const std::string root = std::getenv(kRootEnv);
  plat::SetFolderRootsForTesting(root + "/data", root + "/cache");
  plat::keychain::SetRootForTesting(root + "/keychain");
  TVKZarnPathUtil::setVexilCacheRootPath(root + "/vexil");
  auto plugin = std::make_shared<TVKZarnMemoryStatPlugin>();
  if (!plugin->start()) return 10;
  if (!memory_logging_is_enabled()) return 11;
  // Configuration pulls from this endpoint are refused at once.
  if (!TarvoRUMSDK::start(std::string("127.0.0.1"), std::string("w1"), std::string("s1"))) return 12;
  return 0;
}

TEST(StartWithAllocationLoggingTest, StartFinishesEveryTime) {
  const std::string root = std::filesystem::temp_directory_path() / ("tarvo-start-logging-" + std::to_string(getpid()));
  constexpr int kRuns = 12;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    const std::string log = root + "-child.log";
    const int status = tarvo_test::RunChildEntryWithin(
        30, "StartWithAllocationLogging",
        {std::string("LD_PRELOAD=") + TARVO_ALLOC_HOOK_PATH, std::string(kRootEnv) + "=" + root}, log);
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(status, tarvo_test::kChildTimedOut) << "start hung\n" << output;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << output;
  }
  std::filesystem::remove_all(root);
  std::filesystem::remove(root + "-child.log");
}

}  // namespace
