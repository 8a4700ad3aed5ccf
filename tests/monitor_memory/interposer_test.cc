// The allocation logger with the allocator hook library preloaded into a
// child process: the engine starts its writer and dumping threads, real
// malloc/free/realloc calls of the child reach the writer with their
// stacks, the run's files have their header constants, preloaded types and
// image list, and each live block is one record of the allocation
// database; the report of a killed run, from its files. (Not run under AddressSanitizer,
// whose runtime replaces malloc itself.)
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cinttypes>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Platform/alloc/alloc_hook.h"
#include "engine_test_support.h"
#include <signal.h>

#include "Platform/foundation/value.h"
#include "monitor/memory/allocation_event_db.h"
#include "monitor/memory/dyld_image_info_db.h"
#include "monitor/memory/object_type_db.h"
#include "monitor/memory/summary_report.h"
#include "monitor/memory/tvk_zarn_memory_logging.h"
#include "Platform/loader/loader.h"
#include "tests/monitor_memory/memdb_file_checks.h"
#include "tests/support/loaded_plugin.h"
#include "tests/support/wait_until.h"

namespace {

using memory_test::RunChild;

std::mutex g_mu;
std::set<uint64_t> g_allocated;    // kind 1 events seen
std::set<uint64_t> g_no_stack;     // kind 1 events without a stack hash
std::set<uint64_t> g_released;     // kind 2 events seen
std::set<uint64_t> g_vm_released;  // kind 2 events of virtual memory (0x20)
std::set<uint64_t> g_annotated;    // kind 3 events (type annotations) seen
std::set<uint32_t> g_sizes;        // sizes of the kind 1 events seen

void Observe(uint8_t kind, uint64_t address, uint32_t size, uint32_t flags, uint32_t, uint8_t, uint64_t hash) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (kind == 1) {
    g_allocated.insert(address);
    g_sizes.insert(size);
    if (hash == 0) g_no_stack.insert(address);
  }
  if (kind == 2) g_released.insert(address);
  if (kind == 2 && flags == 0x20) g_vm_released.insert(address);
  if (kind == 3) g_annotated.insert(address);
}

bool Allocated(const void* block) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_allocated.count(reinterpret_cast<uint64_t>(block)) != 0;
}

bool AllocationOfSizeSeen(uint32_t size) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_sizes.count(size) != 0;
}

// Waits until the writer has applied every event that any thread wrote
// before the call. One block's allocation being seen is not enough when
// other threads wrote too: the writer applies a pass's buffers in list
// order, and the calling thread's buffer may come before theirs. So a
// second block, allocated once the first was seen, must be seen as well: a
// later pass reads it, and the pass that read the first block read, in
// every buffer, all that was written before that pass began. The blocks
// are known by sizes nothing else allocates (an address may have been
// seen before, for an earlier block); once per process.
bool WaitUntilEverythingBeforeIsApplied() {
  constexpr uint32_t kFirst = 77777;
  constexpr uint32_t kSecond = 77778;
  void* first = malloc(kFirst);
  const bool seen = tarvo_test::WaitUntil([] { return AllocationOfSizeSeen(kFirst); });
  void* second = malloc(kSecond);
  const bool then = seen && tarvo_test::WaitUntil([] { return AllocationOfSizeSeen(kSecond); });
  free(first);
  free(second);
  return then;
}

// In a child: starts logging into the folder the parent named, with the
// observer; the run's data folder into `data`. False when it cannot.
bool StartLogging(std::string* data) {
  const char* root = getenv("TVK_ENGINE_ROOT");
  if (root == nullptr) return false;
  *data = std::string(root) + "/data";
  if (mkdir(data->c_str(), 0700) != 0) return false;
  memory_logging_set_event_observer_for_testing(&Observe);
  return enable_memory_logging(root, data->c_str()) == 0;
}

// Runs a child entry with the hook library preloaded and a fresh root
// folder for its run (in `root`).
memory_test::ChildResult RunPreloaded(const char* entry, std::string* root) {
  *root = tarvo_test::MakeTempFolder("tvk-engine");
  return RunChild(entry, {std::string("LD_PRELOAD=") + TARVO_ALLOC_HOOK_PATH, "TVK_ENGINE_ROOT=" + *root});
}

// A preloaded child entry that checks everything itself: it must end well.
void ExpectPreloadedRunPasses(const char* entry) {
  std::string root;
  auto result = RunPreloaded(entry, &root);
  EXPECT_TRUE(result.ExitedWith(0)) << result.output;
  (void)remove_folder(root.c_str());
}

// The preloaded run keeps kKept of its kBlocks 17-byte blocks. Small heap
// blocks are stored without their address, so each kept block gets an
// object type named by its address, given to the record that the writer
// finds at that address: the record then tells which block it stands for.
// The child lists the kept addresses in kKeptFile of the run's root folder.
constexpr int kBlocks = 1000;
constexpr int kKept = 600;
constexpr char kKeptFile[] = "kept_blocks.txt";

TARVO_CHILD_ENTRY(InterposedRun) {
  CHILD_CHECK(plat::alloc::HookLibraryLoaded());
  memory_logging_set_event_observer_for_testing(&Observe);
  const char* root_env = getenv("TVK_ENGINE_ROOT");
  CHILD_CHECK(root_env != nullptr);
  const std::string root = root_env;
  const std::string data = root + "/data";
  CHILD_CHECK(mkdir(data.c_str(), 0700) == 0);
  CHILD_CHECK(enable_memory_logging(root.c_str(), data.c_str()) == 0);
  CHILD_CHECK(tarvo_test::WaitUntil([] { return memory_test::ThreadNames().count("Memory Logging") == 1; }));

  std::vector<void*> blocks;
  blocks.reserve(kBlocks);
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(malloc(17));
  for (int i = kKept; i < kBlocks; ++i) free(blocks[i]);
  free(nullptr);
  void* grown = realloc(nullptr, 48);   // an allocation
  void* moved = realloc(grown, 1 << 20);  // moves: release + allocation
  // A thread of its own logs through the same hook, and its end releases
  // its stack region.
  void* from_thread = nullptr;
  uint64_t worker_stack = 0;
  std::thread worker([&] {
    from_thread = malloc(4000);
    pthread_attr_t attr;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &low, &size);
      pthread_attr_destroy(&attr);
    }
    worker_stack = reinterpret_cast<uint64_t>(low);
  });
  worker.join();
  void* sentinel = malloc(333);
  CHILD_CHECK(tarvo_test::WaitUntil([&] { return Allocated(sentinel) && Allocated(from_thread); }));
  for (int i = 0; i < kKept; ++i) CHILD_CHECK(Allocated(blocks[i]));
  // Named once the writer has stored the blocks: it finds each block's
  // record by the block's address to give it the type.
  for (int i = 0; i < kKept; ++i) {
    char name[32];
    snprintf(name, sizeof(name), "%" PRIx64, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(blocks[i])));
    CHILD_CHECK(object_set_last_allocation_event_name(blocks[i], name) > kPreloadedObjectTypeCount);
  }
  CHILD_CHECK(tarvo_test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_annotated.size() == static_cast<size_t>(kKept);
  }));
  CHILD_CHECK(worker_stack != 0);
  CHILD_CHECK(tarvo_test::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_vm_released.count(worker_stack) == 1;
  }));
  CHILD_CHECK(Allocated(moved));
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Every kept block carries its stack's hash.
    for (int i = 0; i < kKept; ++i) CHILD_CHECK(g_no_stack.count(reinterpret_cast<uint64_t>(blocks[i])) == 0);
  }

  // A dump is handed over on a thread of its own.
  tvk_zarn_summary_report_param param;
  param.phone = "x86_64";
  CHILD_CHECK(memory_dump(&memory_test::HeldDump::Callback, param));
  CHILD_CHECK(tarvo_test::WaitUntil([] { return memory_test::HeldDump::calls.load() == 1; }));
  CHILD_CHECK(memory_test::ThreadNames().count("Memory Dumping") == 1);
  CHILD_CHECK(memory_test::HeldDump::thread == "Memory Dumping");
  CHILD_CHECK(memory_test::HeldDump::text.find("\"phone\": \"x86_64\"") != std::string::npos);
  memory_test::HeldDump::release.store(true);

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
  {
    std::ofstream kept(root + "/" + kKeptFile);
    for (int i = 0; i < kKept; ++i) kept << std::hex << reinterpret_cast<uintptr_t>(blocks[i]) << "\n";
    CHILD_CHECK(kept.good());
  }
  for (int i = 0; i < kKept; ++i) free(blocks[i]);
  free(moved);
  free(from_thread);
  free(sentinel);
  return 0;
}

// The files the preloaded run left: header constants and capacities, the
// preloaded type names, the image list, and one record for each kept
// 17-byte block, found by the type named after its address.
TEST(InterposerTest, PreloadedChildLogsItsLiveBlocks) {
  std::string root;
  auto result = RunPreloaded("InterposedRun", &root);
  ASSERT_TRUE(result.ExitedWith(0)) << result.output;
  const std::string data = root + "/data";

  memdb_test::CheckStackFramesFile(data + "/stack_frames_entry.dat");
  const memdb_test::TreeHeader splay = memdb_test::ReadTreeHeader(data + "/allocation_events_key221.dat");
  EXPECT_EQ(splay.capacity, 65536u);
  EXPECT_LT(splay.count, splay.capacity);
  EXPECT_GT(splay.count, 0u);  // the moved block of 1 MiB and the worker's block at least
  EXPECT_EQ(memdb_test::FileSize(data + "/allocation_events_val221.dat"), 65536u * 16u);
  const memdb_test::TreeHeader types_header = memdb_test::ReadTreeHeader(data + "/object_types.dat");
  EXPECT_EQ(types_header.capacity, 1024u);
  EXPECT_EQ(types_header.count, kPreloadedObjectTypeCount + kKept);
  EXPECT_GE(memdb_test::FileSize(data + "/object_types.dat"), 16u + 1024u * 76u);
  EXPECT_EQ(memdb_test::FileSize(data + "/image_infos.dat"), memdb_test::ExpectedImageFileSize());

  tvk_zarn_object_type_db* types = object_type_db_open_or_create(data.c_str());
  ASSERT_NE(types, nullptr);
  memdb_test::CheckPreloadedTypeNames(types);
  tvk_zarn_dyld_image_info_db* images = dyld_image_info_db_open_or_create(data.c_str());
  ASSERT_NE(images, nullptr);
  memdb_test::CheckSortedWithMainAsApp(images);
  dyld_image_info_db_close(images);

  std::set<uint64_t> kept;
  {
    std::ifstream in(root + "/" + kKeptFile);
    uint64_t address = 0;
    while (in >> std::hex >> address) kept.insert(address);
  }
  ASSERT_EQ(kept.size(), static_cast<size_t>(kKept));
  // Records whose type is not a preloaded one: one per kept block.
  std::multiset<uint64_t> recorded;
  tvk_zarn_allocation_event_db* db = allocation_event_db_open_or_create(data.c_str());
  ASSERT_NE(db, nullptr);
  allocation_event_db_enumerate(db, [&](uint64_t, const tvk_zarn_allocation_event& event) {
    if (event.object_type <= kPreloadedObjectTypeCount) return;
    EXPECT_EQ(event.size, 17u);
    EXPECT_EQ(event.type_flags, kMemoryEventHeapAlloc);
    EXPECT_NE(event.stack_identifier, 0u);
    const char* name = object_type_db_get_object_name(types, event.object_type);
    ASSERT_NE(name, nullptr) << event.object_type;
    recorded.insert(strtoull(name, nullptr, 16));
  });
  allocation_event_db_close(db);
  object_type_db_close(types);
  // As many records as kept blocks, and every kept block among them: one
  // record at each kept address.
  EXPECT_EQ(recorded.size(), static_cast<size_t>(kKept));
  std::vector<uint64_t> missing;
  for (uint64_t address : kept) {
    if (recorded.count(address) == 0) missing.push_back(address);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " kept blocks have no record, the first at 0x" << std::hex
                               << missing[0];
  (void)remove_folder(root.c_str());
}

// Run 1 logs, keeps 1000 blocks of 17 bytes and is killed; the report of
// that run, built from its files afterwards, lists them.
TARVO_CHILD_ENTRY(LogThenGetKilled) {
  std::string data;
  CHILD_CHECK(StartLogging(&data));
  std::vector<void*> blocks;
  for (int i = 0; i < 1000; ++i) blocks.push_back(malloc(17));
  void* sentinel = malloc(333);
  CHILD_CHECK(tarvo_test::WaitUntil([&] { return Allocated(sentinel); }));
  raise(SIGKILL);
  return 1;
}

TEST(InterposerTest, KilledRunIsReportedFromItsFiles) {
  std::string root;
  auto result = RunPreloaded("LogThenGetKilled", &root);
  ASSERT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGKILL) << result.output;
  tvk_zarn_summary_report_param param;
  param.phone = "x86_64";
  tvk_zarn_summary_report report = generate_summary_report((root + "/data").c_str(), param);
  ASSERT_NE(report, nullptr);
  std::optional<plat::Value> json = plat::Value::ParseJson(*report);
  ASSERT_TRUE(json.has_value()) << *report;
  // The text layout: no indentation, the elements of an array on the line
  // of its bracket (objects in it still one member a line).
  EXPECT_EQ(*report, memdb_test::InReportLayout(*report));
  EXPECT_EQ(report->find("\n "), std::string::npos);
  for (const char* line : {"{\n\"head\": {\n\"protocol_ver\": 1,\n", "\"items\": [{\n", "\"stacks\": [{\n",
                           "\"frames\": [{\n", "\n}, {\n"}) {
    EXPECT_NE(report->find(line), std::string::npos) << line;
  }
  EXPECT_EQ((*json)["head"]["protocol_ver"].AsInt(), 1);
  int64_t count = -1;
  const plat::Value& items = (*json)["items"];
  for (size_t i = 0; i < items.size(); ++i) {
    if (items.At(i)["name"].AsString() == "Malloc 32 Bytes") count = items.At(i)["count"].AsInt();
  }
  EXPECT_GE(count, 1000) << report->substr(0, 2000);
}

// Blocks passed between threads: each thread allocates blocks into a shared
// pool and frees blocks taken from it, whoever allocated them, so addresses
// come back to other threads again and again. At the end the allocation
// database holds exactly the blocks still in the pool, with their sizes.
// (Sizes 1000-1999 mark the test's blocks; nothing else of the child
// allocates those.)
TARVO_CHILD_ENTRY(BlocksPassedBetweenThreads) {
  std::string data;
  CHILD_CHECK(StartLogging(&data));
  struct Block {
    void* address;
    uint32_t size;
  };
  std::mutex mu;
  std::vector<Block> pool;
  pool.reserve(1 << 16);
  constexpr int kThreads = 4;
  constexpr int kSteps = 40000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint32_t state = 2654435761u * (t + 1);
      for (int i = 0; i < kSteps; ++i) {
        state = state * 1664525u + 1013904223u;
        if ((state >> 16) % 2 == 0) {
          const uint32_t size = 1000 + (state >> 8) % 1000;
          void* block = malloc(size);
          std::lock_guard<std::mutex> lock(mu);
          pool.push_back({block, size});
        } else {
          Block taken{nullptr, 0};
          {
            std::lock_guard<std::mutex> lock(mu);
            if (pool.empty()) continue;
            const size_t at = (state >> 4) % pool.size();
            taken = pool[at];
            pool[at] = pool.back();
            pool.pop_back();
          }
          free(taken.address);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  CHILD_CHECK(WaitUntilEverythingBeforeIsApplied());
  disable_memory_logging();
  CHILD_CHECK(tarvo_test::WaitUntil([] { return memory_logging_is_finished(); }));
  std::map<uint64_t, uint32_t> expected;
  for (const Block& block : pool) expected[reinterpret_cast<uint64_t>(block.address) & ~uint64_t{15}] = block.size;
  std::map<uint64_t, uint32_t> recorded;
  tvk_zarn_allocation_event_db* db = allocation_event_db_open_or_create(data.c_str());
  CHILD_CHECK(db != nullptr);
  allocation_event_db_enumerate(db, [&](uint64_t address, const tvk_zarn_allocation_event& event) {
    if (event.size >= 1000 && event.size < 2000) recorded[address] = event.size;
  });
  allocation_event_db_close(db);
  int live_reported_freed = 0;
  int freed_reported_live = 0;
  for (const auto& [address, size] : expected) {
    auto it = recorded.find(address);
    if (it == recorded.end() || it->second != size) ++live_reported_freed;
  }
  for (const auto& [address, size] : recorded) {
    if (expected.count(address) == 0) ++freed_reported_live;
  }
  fprintf(stderr, "%zu blocks live, %zu records; live reported freed: %d, freed reported live: %d\n",
          expected.size(), recorded.size(), live_reported_freed, freed_reported_live);
  CHILD_CHECK(live_reported_freed == 0 && freed_reported_live == 0);
  for (const Block& block : pool) free(block.address);
  return 0;
}

TEST(InterposerTest, BlocksPassedBetweenThreadsAreReportedAsTheyEnd) {
  ExpectPreloadedRunPasses("BlocksPassedBetweenThreads");
}

// A library the host loads with dlopen (not through the agent) after the
// logger started, allocating from a function of its own: the run's image
// list has it, and the report names the library's build id and the offset
// in that function for its blocks.
TARVO_CHILD_ENTRY(LibraryLoadedAfterStart) {
  std::string data;
  CHILD_CHECK(StartLogging(&data));
  void* plugin = dlopen(TARVO_LOADED_PLUGIN_PATH, RTLD_NOW);
  CHILD_CHECK(plugin != nullptr);
  auto allocate = reinterpret_cast<tarvo_test::PluginAllocateFn>(dlsym(plugin, tarvo_test::kPluginAllocate));
  CHILD_CHECK(allocate != nullptr);
  // 40 blocks of 50,000 bytes: a category of more than 1 MiB, whose stacks
  // the report lists.
  std::vector<void*> blocks;
  blocks.reserve(40);
  for (int i = 0; i < 40; ++i) blocks.push_back(allocate(50000));
  void* sentinel = malloc(333);
  CHILD_CHECK(tarvo_test::WaitUntil([&] { return Allocated(sentinel); }));
  for (void* block : blocks) CHILD_CHECK(Allocated(block));
  disable_memory_logging();
  CHILD_CHECK(tarvo_test::WaitUntil([] { return memory_logging_is_finished(); }));

  // What the library is: its header (the start of its image) and build id.
  plat::loader::Image image;
  CHILD_CHECK(plat::loader::ImageContaining(reinterpret_cast<const void*>(allocate), &image));
  const std::optional<plat::loader::ElfFacts> facts = plat::loader::ReadElfFacts(image.header);
  CHILD_CHECK(facts.has_value() && facts->build_id != nullptr && facts->build_id_size >= 16);
  char uuid[33];
  for (int i = 0; i < 16; ++i) snprintf(uuid + 2 * i, 3, "%02x", facts->build_id[i]);
  const uint64_t function = reinterpret_cast<uint64_t>(allocate) - reinterpret_cast<uint64_t>(image.header);

  tvk_zarn_dyld_image_info_db* images = dyld_image_info_db_open_or_create(data.c_str());
  CHILD_CHECK(images != nullptr);
  bool listed = false;
  for (uint32_t i = 0; i < images->count && i < kMaxImageInfos; ++i) {
    const dyld_image_info_record& record = images->images[i];
    if (strcmp(record.name, tarvo_test::kLoadedPluginFile) != 0) continue;
    fprintf(stderr, "image list: %s %s start %" PRIx64 "\n", record.name, record.uuid, record.start);
    listed = strcmp(record.uuid, uuid) == 0 && record.start == reinterpret_cast<uint64_t>(image.header);
  }
  dyld_image_info_db_close(images);
  CHILD_CHECK(listed);

  tvk_zarn_summary_report_param param;
  tvk_zarn_summary_report report = generate_summary_report(data.c_str(), param);
  CHILD_CHECK(report != nullptr);
  std::optional<plat::Value> json = plat::Value::ParseJson(*report);
  CHILD_CHECK(json.has_value());
  int64_t counted = 0;
  const plat::Value& items = (*json)["items"];
  for (size_t i = 0; i < items.size(); ++i) {
    const plat::Value& stacks = items.At(i)["stacks"];
    for (size_t k = 0; k < stacks.size(); ++k) {
      const plat::Value& innermost = stacks.At(k)["frames"].At(0);
      const uint64_t offset = static_cast<uint64_t>(innermost["offset"].AsInt());
      if (innermost["uuid"].AsString() == uuid && offset > function && offset < function + 128) {
        counted += stacks.At(k)["count"].AsInt();
      }
    }
  }
  fprintf(stderr, "blocks whose innermost frame is in the library's function: %" PRId64 "\n", counted);
  CHILD_CHECK(counted == 40);
  for (void* block : blocks) free(block);
  free(sentinel);
  return 0;
}

TEST(InterposerTest, LibraryLoadedByTheHostAfterStartIsInTheImageList) {
  ExpectPreloadedRunPasses("LibraryLoadedAfterStart");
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
