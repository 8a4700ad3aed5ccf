// Start with allocation logging on: the memory-statistics plugin runs
// before start, with the allocator hook library preloaded, so every
// allocation of start's threads (the main thread scanning the loaded
// images, the configuration thread's transfer) takes its stack. Start must
// finish every time; a child that does not finish within its time limit
// hung. And the scan of the loaded images allocates nothing while it holds
// the loader's lock (inside dl_iterate_phdr), where a stack walk of the
// allocation hook would wait for that lock's other users. (Not built in
// sanitizer trees, whose runtimes replace malloc themselves.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "Platform/alloc/alloc_hook.h"
#include "Platform/keychain/keychain.h"
#include "Platform/loader/loader.h"
#include "Platform/threads/unwinder.h"
#include "Platform/system/folders.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"
#include "monitor/memory/tvk_zarn_memory_logging.h"
#include "tarvo/TarvoRUMSDK.h"
#include "tarvo/zarn/TVKZarnMemoryStatPlugin.h"
#include "tests/support/child_entry.h"
#include "tests/support/elf_symbols.h"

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

// The stacks of the allocations made on one thread while `g_watching` is
// set, kept in room made in advance (the logger runs inside the hook).
constexpr int kKeptStacks = 4096;
constexpr int kKeptFrames = 24;
std::atomic<bool> g_watching{false};
std::atomic<pid_t> g_watched{0};
uintptr_t g_stacks[kKeptStacks][kKeptFrames];
size_t g_depths[kKeptStacks];
std::atomic<int> g_kept{0};

void KeepAllocationStack(uint32_t type, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uint32_t) {
  if (!g_watching.load() || (type & plat::alloc::kHeapAllocation) == 0) return;
  if (gettid() != g_watched.load()) return;
  const int at = g_kept.fetch_add(1);
  if (at >= kKeptStacks) return;
  g_depths[at] = plat::threads::BacktraceCurrentThread(g_stacks[at], kKeptFrames, 0);
}

std::string FunctionAt(uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(address - 1), &info) == 0 || info.dli_fname == nullptr) return {};
  return tarvo_test::FunctionAt(info.dli_fname, address - 1 - reinterpret_cast<uintptr_t>(info.dli_fbase));
}

// Exits with 0 when allocations were seen during the scans and none of them
// was made inside dl_iterate_phdr; prints the offending stacks otherwise.
TARVO_CHILD_ENTRY(ScanImagesUnderTheHook) {
  if (!plat::alloc::SetLogger(&KeepAllocationStack)) return 10;
  g_watched = gettid();
  g_watching = true;
  for (int i = 0; i < 3; ++i) {
    if (plat::loader::Images().empty()) return 11;
  }
  g_watching = false;
  (void)plat::alloc::SetLogger(nullptr);  // the answer below needs no more events
  const int kept = std::min(g_kept.load(), kKeptStacks);
  if (kept == 0) return 12;  // the scan allocates outside the lock: the logger must have seen it
  int inside = 0;
  for (int i = 0; i < kept; ++i) {
    bool in_loader = false;
    for (size_t f = 0; f < g_depths[i]; ++f) in_loader = in_loader || FunctionAt(g_stacks[i][f]) == "dl_iterate_phdr";
    if (!in_loader) continue;
    ++inside;
    std::fprintf(stderr, "allocation inside dl_iterate_phdr:\n");
    for (size_t f = 0; f < g_depths[i]; ++f) std::fprintf(stderr, "  %s\n", FunctionAt(g_stacks[i][f]).c_str());
  }
  return inside == 0 ? 0 : 13;
}

TEST(StartWithAllocationLoggingTest, ScanningTheLoadedImagesAllocatesNothingInsideTheLoadersLock) {
  const std::string log = std::filesystem::temp_directory_path() / ("tarvo-scan-" + std::to_string(getpid()) + ".log");
  const int status = tarvo_test::RunChildEntryWithin(
      60, "ScanImagesUnderTheHook", {std::string("LD_PRELOAD=") + TARVO_ALLOC_HOOK_PATH}, log);
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << output;
  std::filesystem::remove(log);
}

}  // namespace
