// The allocation logger with the allocator hook library preloaded into a
// child process: the engine starts, real malloc/free/realloc calls of the
// child reach the writer with their stacks, and live blocks end up as
// records of the allocation database. (Not run under AddressSanitizer,
// whose runtime replaces malloc itself.)
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Platform/alloc/alloc_hook.h"
#include "engine_test_support.h"
#include "monitor/memory/allocation_event_db.h"
#include "monitor/memory/tvk_zarn_memory_logging.h"
#include "tests/support/wait_until.h"

namespace {

using memory_test::RunChild;

std::mutex g_mu;
std::set<uint64_t> g_allocated;    // kind 1 events seen
std::set<uint64_t> g_no_stack;     // kind 1 events without a stack hash
std::set<uint64_t> g_released;     // kind 2 events seen

void Observe(uint8_t kind, uint64_t address, uint32_t, uint32_t, uint32_t, uint8_t, uint64_t hash) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (kind == 1) {
    g_allocated.insert(address);
    if (hash == 0) g_no_stack.insert(address);
  }
  if (kind == 2) g_released.insert(address);
}

bool Allocated(const void* block) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_allocated.count(reinterpret_cast<uint64_t>(block)) != 0;
}

TARVO_CHILD_ENTRY(InterposedRun) {
  CHILD_CHECK(plat::alloc::HookLibraryLoaded());
  memory_logging_set_event_observer_for_testing(&Observe);
  const std::string root = memory_test::MakeTempFolder();
  const std::string data = root + "/data";
  CHILD_CHECK(mkdir(data.c_str(), 0700) == 0);
  CHILD_CHECK(enable_memory_logging(root.c_str(), data.c_str()) == 0);
  CHILD_CHECK(tarvo_test::WaitUntil([] { return memory_test::ThreadNames().count("Memory Logging") == 1; }));

  constexpr int kBlocks = 1000;
  constexpr int kKept = 600;
  std::vector<void*> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(malloc(17));
  for (int i = kKept; i < kBlocks; ++i) free(blocks[i]);
  free(nullptr);
  void* grown = realloc(nullptr, 48);   // an allocation
  void* moved = realloc(grown, 1 << 20);  // moves: release + allocation
  // A thread of its own logs through the same hook.
  void* from_thread = nullptr;
  std::thread worker([&] { from_thread = malloc(4000); });
  worker.join();
  void* sentinel = malloc(333);
  CHILD_CHECK(tarvo_test::WaitUntil([&] { return Allocated(sentinel) && Allocated(from_thread); }));
  for (int i = 0; i < kKept; ++i) CHILD_CHECK(Allocated(blocks[i]));
  CHILD_CHECK(Allocated(moved));
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Every kept block carries its stack's hash.
    for (int i = 0; i < kKept; ++i) CHILD_CHECK(g_no_stack.count(reinterpret_cast<uint64_t>(blocks[i])) == 0);
  }

  disable_memory_logging();
  CHILD_CHECK(tarvo_test::WaitUntil([] { return memory_logging_is_finished(); }));
  tvk_zarn_allocation_event_db* db = allocation_event_db_open_or_create(data.c_str());
  CHILD_CHECK(db != nullptr);
  int records = 0;
  allocation_event_db_enumerate(db, [&](uint64_t, const tvk_zarn_allocation_event& event) {
    if (event.size == 17) ++records;
  });
  allocation_event_db_close(db);
  fprintf(stderr, "17-byte records: %d\n", records);
  // The kept blocks, and at most a few 17-byte blocks of the runtime.
  CHILD_CHECK(records >= kKept && records < kKept + 16);
  for (int i = 0; i < kKept; ++i) free(blocks[i]);
  free(moved);
  free(from_thread);
  free(sentinel);
  return 0;
}

TEST(InterposerTest, PreloadedChildLogsItsLiveBlocks) {
  auto result = RunChild("InterposedRun", {std::string("LD_PRELOAD=") + TARVO_ALLOC_HOOK_PATH});
  EXPECT_TRUE(result.ExitedWith(0)) << result.output;
}

// Without a logger the hook library only forwards: the malloc family keeps
// glibc's answers (alignment, errors, reallocation semantics).
TARVO_CHILD_ENTRY(ForwardingOnly) {
  CHILD_CHECK(plat::alloc::HookLibraryLoaded());
  CHILD_CHECK(plat::alloc::CurrentLogger() == nullptr);
  void* p = nullptr;
  CHILD_CHECK(posix_memalign(&p, 64, 100) == 0 && reinterpret_cast<uintptr_t>(p) % 64 == 0);
  free(p);
  CHILD_CHECK(posix_memalign(&p, 3, 100) == EINVAL);
  void* a = aligned_alloc(256, 512);
  CHILD_CHECK(a != nullptr && reinterpret_cast<uintptr_t>(a) % 256 == 0);
  free(a);
  char* c = static_cast<char*>(calloc(10, 10));
  CHILD_CHECK(c != nullptr && c[99] == 0);
  c = static_cast<char*>(realloc(c, 1000));
  CHILD_CHECK(c != nullptr && c[50] == 0);
  CHILD_CHECK(realloc(c, 0) == nullptr);
  // Overflowing products fail (the count is opaque to the compiler).
  volatile size_t huge = SIZE_MAX / 2;
  CHILD_CHECK(calloc(huge, 4) == nullptr);
  CHILD_CHECK(reallocarray(nullptr, huge, 4) == nullptr && errno == ENOMEM);
  return 0;
}

TEST(InterposerTest, ForwardsTheMallocFamily) {
  auto result = RunChild("ForwardingOnly", {std::string("LD_PRELOAD=") + TARVO_ALLOC_HOOK_PATH});
  EXPECT_TRUE(result.ExitedWith(0)) << result.output;
}

}  // namespace
