// The allocation-logging engine in one process, driven through its hook
// entry points (the allocator hook library is not loaded here; the tests
// that preload it are in interposer_test.cc). The engine runs once per
// process, so every scenario is a child entry.
#include <pthread.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/alloc/alloc_hook.h"
#include "engine_test_support.h"
#include "monitor/memory/allocation_event_db.h"
#include "monitor/memory/memory_db_support.h"
#include "monitor/memory/summary_report.h"
#include "monitor/memory/tvk_zarn_memory_logging.h"
#include "monitor/memory/tvk_zarn_thread_stacks.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

using memory_test::RunChild;

struct Seen {
  uint8_t kind;
  uint32_t size;
  uint32_t flags;
  uint32_t object_type;
  uint8_t frames;
  uint64_t hash;
};

std::mutex g_seen_mu;
std::multimap<uint64_t, Seen> g_seen;

void Observe(uint8_t kind, uint64_t address, uint32_t size, uint32_t flags, uint32_t object_type, uint8_t frames,
             uint64_t hash) {
  std::lock_guard<std::mutex> lock(g_seen_mu);
  g_seen.insert({address, Seen{kind, size, flags, object_type, frames, hash}});
}

std::vector<Seen> SeenAt(uint64_t address) {
  std::lock_guard<std::mutex> lock(g_seen_mu);
  std::vector<Seen> out;
  auto [first, last] = g_seen.equal_range(address);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

bool WaitSeen(uint64_t address) {
  return tarvo_test::WaitUntil([&] { return !SeenAt(address).empty(); });
}

void Hook(uint32_t type, uintptr_t a1, uintptr_t a2, uintptr_t result) {
  __memory_event_callback(type, 0, a1, a2, result, 0);
}

// Two allocations from one call site (a loop the compiler cannot unroll
// into two sites): the same stack.
volatile int g_two = 2;
// The addresses are read from a volatile array inside the loop: with a
// condition on the index instead, an optimising build may split the loop
// into two call sites, and the two stacks would differ.
__attribute__((noinline)) void AllocateTwiceFromOneSite(uintptr_t first, uintptr_t second) {
  volatile uintptr_t addresses[2] = {first, second};
  const int count = g_two;
  for (int i = 0; i < count; ++i) {
    Hook(0x2, 64, 0, addresses[i]);
    asm volatile("" ::: "memory");
  }
}

int EnableHere(std::string* data_out = nullptr) {
  plat::alloc::TestOnlyUseInProcessSlots();
  const std::string root = tarvo_test::MakeTempFolder("tvk-engine");
  const std::string data = root + "/data";
  if (mkdir(data.c_str(), 0700) != 0) return -1;
  if (data_out != nullptr) *data_out = data;
  return enable_memory_logging(root.c_str(), data.c_str());
}

using memory_test::HeldDump;

// --- the engine's contract ---------------------------------------------------

TARVO_CHILD_ENTRY(EngineContract) {
  memory_logging_set_event_observer_for_testing(&Observe);
  std::string data;
  CHILD_CHECK(EnableHere(&data) == 0);
  CHILD_CHECK(memory_logging_is_enabled());
  CHILD_CHECK(plat::alloc::CurrentLogger() == &__memory_event_callback);
  CHILD_CHECK(tarvo_test::WaitUntil([] { return memory_test::ThreadNames().count("Memory Logging") == 1; }));
  // The writer keeps the priority of the thread that made it (see
  // docs/allocation-logging.md).
  CHILD_CHECK(memory_test::NiceOfThreadNamed("Memory Logging") == getpriority(PRIO_PROCESS, 0));
  // A second enable in the process.
  const std::string root2 = tarvo_test::MakeTempFolder("tvk-engine");
  CHILD_CHECK(enable_memory_logging(root2.c_str(), root2.c_str()) == 50);

  // Synthetic hook events: (type, first, second, result) and what reaches
  // the writer at the address.
  struct Case {
    const char* name;
    std::vector<std::array<uintptr_t, 4>> events;
    uint64_t address;
    std::vector<uint8_t> kinds;  // kinds seen at `address`
    uint32_t size;               // of the allocation seen, if any
    uint32_t object_type;
  };
  const std::vector<Case> cases = {
      // A reallocation that grows (or shrinks) in place: the block's new size
      // and the stack of the reallocation.
      {"realloc in place, right after the allocation", {{0x2, 112, 0, 0x10000}, {0x6, 0x10000, 5000, 0x10000}},
       0x10000, {1}, 5000, 0},
      {"realloc in place, other events between",
       {{0x2, 112, 0, 0x10400}, {0x2, 64, 0, 0x10500}, {0x6, 0x10400, 5000, 0x10400}}, 0x10400, {1}, 5000, 0},
      {"realloc from NULL is an allocation", {{0x6, 0, 48, 0x11000}}, 0x11000, {1}, 48, 0},
      {"free(NULL)", {{0x4, 0, 0, 0}}, 0, {}, 0, 0},
      {"failed malloc (null)", {{0x2, 32, 0, 0}}, 0, {}, 0, 0},
      {"failed malloc (all ones)", {{0x2, 32, 0, UINTPTR_MAX}}, UINTPTR_MAX, {}, 0, 0},
      {"file-backed map", {{0x10 | 0x80, 4096, 0, 0x12000}}, 0x12000, {}, 0, 0},
      {"allocator's own region (tag 5)", {{0x10 | (5u << 24), 4096, 0, 0x13000}}, 0x13000, {}, 0, 0},
      {"tagged region beyond 11 keeps its tag as type", {{0x10 | (12u << 24), 4096, 0, 0x14000}}, 0x14000, {1}, 4096, 12},
      {"alloc then release at once rolls back", {{0x2, 17, 0, 0x15000}, {0x4, 0x15000, 0, 0}}, 0x15000, {}, 0, 0},
      {"realloc that moves: old released, new allocated",
       {{0x2, 10, 0, 0x16000}, {0x2, 10, 0, 0x16100}, {0x6, 0x16000, 100, 0x17000}}, 0x17000, {1}, 100, 0},
      {"released block of a moved realloc is gone", {}, 0x16000, {}, 0, 0},
      {"virtual memory allocation and release in one buffer",
       {{0x10, 8192, 0, 0x18000}, {0x2, 1, 0, 0x18100}, {0x20, 0x18000, 8192, 0}}, 0x18000, {}, 0, 0},
  };
  for (const Case& c : cases) {
    for (const auto& e : c.events) Hook(static_cast<uint32_t>(e[0]), e[1], e[2], e[3]);
  }
  // An annotation of the block just allocated goes into its allocation.
  Hook(0x2, 24, 0, 0x19000);
  __memory_event_update_object(0x19000, 93);
  // An ignored thread adds nothing; its next event after clearing the flag
  // does (events of one thread arrive in order).
  std::thread ignored([] {
    set_curr_thread_ignore_logging(1);
    Hook(0x2, 17, 0, 0x1A000);
    set_curr_thread_ignore_logging(0);
    Hook(0x2, 19, 0, 0x1A100);
  });
  ignored.join();
  // The enabling thread has a stack record: a stack it sent once goes
  // with its hash only. A thread without a record (made before the thread
  // hook, as every thread of this process is) sends its frames each time.
  AllocateTwiceFromOneSite(0x1B000, 0x1B100);
  std::thread no_record([] { AllocateTwiceFromOneSite(0x1C000, 0x1C100); });
  no_record.join();
  Hook(0x2, 21, 0, 0x1FFFF0);  // sentinel of this thread
  CHILD_CHECK(WaitSeen(0x1FFFF0));
  CHILD_CHECK(WaitSeen(0x1A100));
  CHILD_CHECK(SeenAt(0x1A000).empty());
  CHILD_CHECK(WaitSeen(0x1C100));
  {
    auto a = SeenAt(0x1B000), b = SeenAt(0x1B100), c = SeenAt(0x1C000), d = SeenAt(0x1C100);
    CHILD_CHECK(a.size() == 1 && b.size() == 1 && c.size() == 1 && d.size() == 1);
    CHILD_CHECK(a[0].frames > 0 && a[0].hash != 0);
    CHILD_CHECK(b[0].frames == 0 && b[0].hash == a[0].hash);
    CHILD_CHECK(c[0].frames > 0 && d[0].frames == c[0].frames && d[0].hash == c[0].hash);
  }

  for (const Case& c : cases) {
    std::vector<Seen> seen = SeenAt(c.address);
    std::vector<uint8_t> kinds;
    for (const Seen& s : seen) {
      if (s.kind != 0) kinds.push_back(s.kind);
    }
    if (kinds != c.kinds) {
      fprintf(stderr, "case '%s': %zu kinds seen\n", c.name, kinds.size());
      return 1;
    }
    if (!seen.empty() && c.kinds == std::vector<uint8_t>{1}) {
      if (seen[0].size != c.size || seen[0].object_type != c.object_type) {
        fprintf(stderr, "case '%s': size %u type %u\n", c.name, seen[0].size, seen[0].object_type);
        return 1;
      }
    }
  }
  std::vector<Seen> annotated = SeenAt(0x19000);
  CHILD_CHECK(annotated.size() == 1 && annotated[0].kind == 1 && annotated[0].object_type == 93);

  // A dump: built on the writer, handed over on "Memory Dumping"; while it
  // is pending a second request is refused with its line.
  tarvo_test::LogCapture log;
  const auto logged = [&](const char* line) { return log.CountExact(std::string("[TarvoRUM] [INFO   ] [MemStat] ") + line) == 1; };
  tvk_zarn_summary_report_param param;
  param.phone = "test-phone";
  CHILD_CHECK(memory_dump(&HeldDump::Callback, param));
  CHILD_CHECK(tarvo_test::WaitUntil([] { return HeldDump::calls.load() == 1; }));
  CHILD_CHECK(memory_test::ThreadNames().count("Memory Dumping") == 1);
  CHILD_CHECK(HeldDump::thread == "Memory Dumping");
  CHILD_CHECK(HeldDump::text.find("\"protocol_ver\": 1") != std::string::npos);
  CHILD_CHECK(HeldDump::text.find("\"phone\": \"test-phone\"") != std::string::npos);
  CHILD_CHECK(!memory_dump(&HeldDump::Callback, param));
  CHILD_CHECK(logged("memory_dump_callback is not NULL"));
  HeldDump::release.store(true);
  // Once handed over, the next dump may be asked for.
  CHILD_CHECK(tarvo_test::WaitUntil([&] { return memory_dump(&HeldDump::Callback, param); }));
  CHILD_CHECK(tarvo_test::WaitUntil([] { return HeldDump::calls.load() == 2; }));

  // N live 17-byte blocks are N records of the allocation database.
  constexpr int kBlocks = 100;
  for (int i = 0; i < kBlocks; ++i) Hook(0x2, 17, 0, 0x7000000 + 0x40 * i);
  Hook(0x2, 21, 0, 0x2FFFF0);
  CHILD_CHECK(WaitSeen(0x2FFFF0));
  disable_memory_logging();
  CHILD_CHECK(!memory_logging_is_enabled());
  CHILD_CHECK(plat::alloc::CurrentLogger() == nullptr);
  CHILD_CHECK(logged("memory logging disabled due to previous errors"));
  CHILD_CHECK(!memory_dump(&HeldDump::Callback, param));
  CHILD_CHECK(logged("memory logging is disabled"));
  CHILD_CHECK(tarvo_test::WaitUntil([] { return memory_logging_is_finished(); }));
  CHILD_CHECK(logged("memory logging cleanup finished"));
  // Nothing of the run is open any more, and the files hold the blocks.
  CHILD_CHECK(memory_test::DescriptorsInto(data) == 0);
  tvk_zarn_allocation_event_db* db = allocation_event_db_open_or_create(data.c_str());
  CHILD_CHECK(db != nullptr);
  int blocks = 0;
  // Small blocks are stored without their address: count the 17-byte
  // records (the only 17-byte blocks still live in this run).
  allocation_event_db_enumerate(db, [&](uint64_t, const tvk_zarn_allocation_event& event) {
    if (event.size == 17) ++blocks;
  });
  fprintf(stderr, "17-byte records: %d\n", blocks);
  allocation_event_db_close(db);
  CHILD_CHECK(blocks == kBlocks);
  // After the tear-down the hook is harmless.
  Hook(0x2, 17, 0, 0x3FFFF0);
  Hook(0x4, 0x3FFFF0, 0, 0);
  return 0;
}

TEST(EngineContractTest, HookEventsEnableTwiceDumpIgnoredThreadAndLiveBlocks) {
  auto result = RunChild("EngineContract");
  EXPECT_TRUE(result.ExitedWith(0)) << result.output;
}

// --- one address passed between threads ----------------------------------------

// A thread that runs the steps it is given, one at a time: Run() returns
// once the step is done, so steps of several actors interleave exactly as
// a script says.
class Actor {
 public:
  Actor() : thread_([this] { Loop(); }) {}
  ~Actor() {
    Run(nullptr);
    thread_.join();
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;
  void Run(std::function<void()> step) {
    std::unique_lock<std::mutex> lock(mu_);
    step_ = std::move(step);
    quit_ = step_ == nullptr;
    posted_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !posted_; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return posted_; });
      if (quit_) {
        posted_ = false;
        cv_.notify_all();
        return;
      }
      step_();
      posted_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> step_;
  bool posted_ = false;
  bool quit_ = false;
  std::thread thread_;
};

// The records of blocks above 128 bytes (kept with their address) in a
// finished run's allocation database: address -> size.
std::map<uint64_t, uint32_t> LargeBlocksOf(const std::string& data) {
  std::map<uint64_t, uint32_t> blocks;
  tvk_zarn_allocation_event_db* db = allocation_event_db_open_or_create(data.c_str());
  if (db == nullptr) return blocks;
  allocation_event_db_enumerate(db, [&](uint64_t address, const tvk_zarn_allocation_event& event) {
    if (address != 1) blocks[address] = event.size;
  });
  allocation_event_db_close(db);
  return blocks;
}

// Waits until an event of a thread that logged nothing before has been
// applied, then stops the engine and waits for its tear-down.
bool FinishRun() {
  std::thread([] { Hook(0x2, 21, 0, 0x3FFFFF0); }).join();
  if (!WaitSeen(0x3FFFFF0)) return false;
  disable_memory_logging();
  return tarvo_test::WaitUntil([] { return memory_logging_is_finished(); });
}

TARVO_CHILD_ENTRY(OneAddressAcrossThreads) {
  memory_logging_set_event_observer_for_testing(&Observe);
  std::string data;
  CHILD_CHECK(EnableHere(&data) == 0);
  // Steps of two threads A and B about one address X (and Y, Z beside it):
  // allocate ('a', with a size), free ('f'), ('n') allocate 100 small
  // blocks elsewhere, more than fill A's event buffer, or reallocate X to
  // Y with a size: the hook library's notice before it calls the
  // allocator ('p') and its report afterwards ('r'). With the writer held,
  // every script reaches it in one pass.
  struct Step {
    int actor;  // 0: A, 1: B
    char op;
    int block;  // 0: X, 1: Y, 2: Z
    uint32_t size;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint32_t live_x;  // X's size at the end, 0: not live
  };
  const std::vector<Case> cases = {
      {"A's release right after its allocation", {{0, 'a', 0, 300}, {1, 'f', 0, 0}, {1, 'a', 0, 400}, {0, 'f', 0, 0}}, 0},
      {"A's release in the same buffer, another block between",
       {{0, 'a', 0, 300}, {0, 'a', 1, 500}, {1, 'f', 0, 0}, {1, 'a', 0, 400}, {0, 'f', 0, 0}}, 0},
      {"A's release in a later buffer",
       {{0, 'a', 0, 300}, {0, 'n', 0, 0}, {1, 'f', 0, 0}, {1, 'a', 0, 400}, {0, 'f', 0, 0}}, 0},
      {"B's buffer listed first, its allocation last",
       {{1, 'a', 2, 600}, {0, 'a', 0, 300}, {0, 'a', 1, 500}, {0, 'f', 0, 0}, {1, 'a', 0, 400}}, 400},
      {"B frees A's block, A allocates X again",
       {{0, 'a', 0, 300}, {0, 'a', 1, 500}, {1, 'f', 0, 0}, {0, 'a', 0, 700}}, 700},
      // The allocator releases X inside the reallocation, before the hook
      // library reports it: B may be given X first.
      {"A moves X away, B is given X before A's report",
       {{0, 'a', 0, 300}, {0, 'p', 0, 0}, {1, 'a', 0, 400}, {0, 'r', 1, 900}}, 400},
      // A failed reallocation reports nothing after its notice: the notice
      // served A's next event only, not A's release of X long after.
      {"A's notice comes to nothing, A frees B's X later",
       {{0, 'a', 0, 300}, {0, 'p', 0, 0}, {0, 'a', 1, 500}, {1, 'f', 0, 0}, {1, 'a', 0, 400}, {0, 'f', 0, 0}}, 0},
  };
  memory_logging_hold_writer_for_testing(true);
  uintptr_t filler = 0x6000000;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Fresh threads per case: each takes buffers of its own.
    Actor actors[2];
    const uintptr_t base = 0x50000000 + 0x100000 * i;
    for (const Step& step : cases[i].steps) {
      const uintptr_t address = base + 0x1000 * step.block;
      actors[step.actor].Run([&] {
        if (step.op == 'a') Hook(0x2, step.size, 0, address);
        if (step.op == 'f') Hook(0x4, address, 0, 0);
        if (step.op == 'p') Hook(plat::alloc::kReleaseNotice, address, 0, 0);
        if (step.op == 'r') Hook(0x6, base, step.size, address);
        if (step.op == 'n') {
          for (int k = 0; k < 100; ++k, filler += 0x40) Hook(0x2, 16, 0, filler);
        }
      });
    }
  }
  memory_logging_hold_writer_for_testing(false);
  CHILD_CHECK(FinishRun());
  const std::map<uint64_t, uint32_t> blocks = LargeBlocksOf(data);
  int failures = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const uintptr_t x = 0x50000000 + 0x100000 * i;
    const auto it = blocks.find(x);
    const uint32_t live = it == blocks.end() ? 0 : it->second;
    if (live != cases[i].live_x) {
      fprintf(stderr, "case '%s': X %s %u bytes, expected %u\n", cases[i].name, live == 0 ? "not live," : "live with",
              live, cases[i].live_x);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

// An event that happened before another one about the same address, but
// was written after the writer took the list, into a buffer the next pass
// reads, while the later event still went into a buffer of this pass.
std::atomic<int> g_stage{0};
void StepsAfterTheListWasTaken() {
  int expected = 1;
  if (!g_stage.compare_exchange_strong(expected, 2)) return;
  // B frees X (into a buffer of its own), then A allocates X again.
  std::thread([] { Hook(0x4, 0x58000000, 0, 0); }).join();
  g_stage.store(3);
  tarvo_test::WaitUntil([] { return g_stage.load() == 4; });
}

TARVO_CHILD_ENTRY(OneAddressAcrossPasses) {
  memory_logging_set_event_observer_for_testing(&Observe);
  std::string data;
  CHILD_CHECK(EnableHere(&data) == 0);
  memory_logging_set_pass_hook_for_testing(&StepsAfterTheListWasTaken);
  // Held until the hook is armed: a pass that took A's allocation before
  // would leave the list empty, and no later pass would run the hook.
  memory_logging_hold_writer_for_testing(true);
  Hook(0x2, 300, 0, 0x58000000);  // A allocates X
  g_stage.store(1);
  memory_logging_hold_writer_for_testing(false);
  CHILD_CHECK(tarvo_test::WaitUntil([] { return g_stage.load() == 3; }));
  Hook(0x2, 700, 0, 0x58000000);  // A allocates X again, after B freed it
  g_stage.store(4);
  memory_logging_set_pass_hook_for_testing(nullptr);
  CHILD_CHECK(FinishRun());
  const std::map<uint64_t, uint32_t> blocks = LargeBlocksOf(data);
  const auto it = blocks.find(0x58000000);
  fprintf(stderr, "X: %s %u\n", it == blocks.end() ? "not live" : "live", it == blocks.end() ? 0 : it->second);
  CHILD_CHECK(it != blocks.end() && it->second == 700);
  return 0;
}

TEST(EngineOrderTest, EventsAboutOneAddressKeepTheirOrderAcrossThreads) {
  for (const char* entry : {"OneAddressAcrossThreads", "OneAddressAcrossPasses"}) {
    SCOPED_TRACE(entry);
    auto result = RunChild(entry);
    EXPECT_TRUE(result.ExitedWith(0)) << result.output;
  }
}

// --- start failures ------------------------------------------------------------

TARVO_CHILD_ENTRY(EnableAnswer) {
  const char* mode = getenv("TVK_ENGINE_MODE");
  const std::string m = mode == nullptr ? "" : mode;
  if (m != "no-hook-library") plat::alloc::TestOnlyUseInProcessSlots();
  if (m == "no-pool") memory_logging_set_pool_buffer_count_for_testing(0);
  const std::string root = tarvo_test::MakeTempFolder("tvk-engine");
  const std::string data = root + "/data";
  mkdir(data.c_str(), 0700);
  // A folder or a FIFO where a database file belongs cannot be opened (a
  // database file is a regular file of its own, never waited on).
  if (m == "object-types-blocked") mkdir((data + "/object_types.dat").c_str(), 0700);
  if (m == "images-blocked") mkdir((data + "/image_infos.dat").c_str(), 0700);
  if (m == "images-pipe") mkfifo((data + "/image_infos.dat").c_str(), 0600);
  if (m == "stack-frames-blocked") mkdir((data + "/stack_frames_entry.dat").c_str(), 0700);
  if (m == "stack-frames-pipe") mkfifo((data + "/stack_frames_entry.dat").c_str(), 0600);

  // The system refuses the size or the mapping of one database file.
  using memdb::FailingCall;
  if (m == "images-no-size") memdb::FailCallOnFileForTesting(FailingCall::kFileSize, "image_infos.dat");
  if (m == "images-no-mapping") memdb::FailCallOnFileForTesting(FailingCall::kMapShared, "image_infos.dat");
  if (m == "images-no-sizing") memdb::FailCallOnFileForTesting(FailingCall::kTruncate, "image_infos.dat");
  if (m == "stack-frames-no-size") memdb::FailCallOnFileForTesting(FailingCall::kFileSize, "stack_frames_entry.dat");
  if (m == "stack-frames-no-sizing") {
    memdb::FailCallOnFileForTesting(FailingCall::kTruncate, "stack_frames_entry.dat");
  }
  if (m == "stack-frames-no-mapping") {
    memdb::FailCallOnFileForTesting(FailingCall::kMapShared, "stack_frames_entry.dat");
  }
  if (m == "no-threads") {
    // Every later thread asks for a stack larger than the address space,
    // so the writer thread cannot be made.
    pthread_attr_t attr;
    CHILD_CHECK(pthread_attr_init(&attr) == 0);
    CHILD_CHECK(pthread_attr_setstacksize(&attr, size_t{1} << 50) == 0);
    CHILD_CHECK(pthread_setattr_default_np(&attr) == 0);
    pthread_attr_destroy(&attr);
  }
  const int code = enable_memory_logging(root.c_str(), (m == "missing-folder" ? root + "/absent" : data).c_str());
  printf("code=%d\n", code);
  // A failed start leaves nothing behind: no logger, no thread hook (nor
  // the enabling thread's stack record), no open database file, logging
  // off.
  CHILD_CHECK(code != 0);
  CHILD_CHECK(!memory_logging_is_enabled());
  CHILD_CHECK(plat::alloc::CurrentLogger() == nullptr);
  plat::alloc::ThreadHook thread_hook = nullptr;
  (void)plat::alloc::SetThreadHook(nullptr, &thread_hook);
  CHILD_CHECK(thread_hook == nullptr);
  CHILD_CHECK(memory_logging_pthread_stack_info() == nullptr);
  CHILD_CHECK(memory_test::DescriptorsInto(data) == 0);
  CHILD_CHECK(memory_test::ThreadNames().count("Memory Logging") == 0);
  return code;
}

TEST(EngineStartTest, FailedStartsAnswerTheirCodeAndRollBack) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    int code;
  } cases[] = {
      {"MallocStackLogging", {"TVK_ENGINE_MODE=", "MallocStackLogging=1"}, 10},
      {"MallocStackLoggingNoCompact", {"MallocStackLoggingNoCompact="}, 10},
      {"MallocLogFile", {"MallocLogFile=/tmp/x"}, 10},
      {"OAAllocationStatisticsOutputMask", {"OAAllocationStatisticsOutputMask=1"}, 10},
      {"hook library not preloaded", {"TVK_ENGINE_MODE=no-hook-library"}, 13},
      {"buffer pool cannot be made", {"TVK_ENGINE_MODE=no-pool"}, 12},
      {"object types file cannot be opened", {"TVK_ENGINE_MODE=object-types-blocked"}, 20},
      {"writer thread cannot be made (after the thread hook)", {"TVK_ENGINE_MODE=no-threads"}, 11},
      {"image file cannot be opened", {"TVK_ENGINE_MODE=images-blocked"}, 30},
      {"image file's size unknown", {"TVK_ENGINE_MODE=images-no-size"}, 31},
      {"FIFO at the image file", {"TVK_ENGINE_MODE=images-pipe"}, 30},
      {"image file cannot be sized", {"TVK_ENGINE_MODE=images-no-sizing"}, 32},
      {"image file cannot be mapped", {"TVK_ENGINE_MODE=images-no-mapping"}, 33},
      {"stack frames file cannot be opened", {"TVK_ENGINE_MODE=stack-frames-blocked"}, 50},
      {"stack frames file's size unknown", {"TVK_ENGINE_MODE=stack-frames-no-size"}, 51},
      {"FIFO at the stack frames file", {"TVK_ENGINE_MODE=stack-frames-pipe"}, 50},
      {"stack frames file cannot be sized", {"TVK_ENGINE_MODE=stack-frames-no-sizing"}, 52},
      {"stack frames file cannot be mapped", {"TVK_ENGINE_MODE=stack-frames-no-mapping"}, 53},
      {"data folder missing", {"TVK_ENGINE_MODE=missing-folder"}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = RunChild("EnableAnswer", c.env);
    EXPECT_TRUE(result.ExitedWith(c.code)) << result.output;
  }
}

// --- tear-down while threads are inside the hook -------------------------------

TARVO_CHILD_ENTRY(DisableUnderLoad) {
  memory_logging_set_pool_buffer_count_for_testing(2);
  CHILD_CHECK(EnableHere() == 0);
  std::atomic<bool> go{true};
  std::atomic<int> after_finish{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      uintptr_t base = 0x10000000u + 0x1000000u * t;
      uint64_t i = 0;
      // Keeps allocating through the disable and the tear-down; with two
      // buffers in the pool, producers keep waiting for the writer.
      while (go.load() || after_finish.load() < 4) {
        Hook(0x2, 40, 0, base + 0x40 * (i % 4096));
        if (i % 3 == 0) Hook(0x4, base + 0x40 * ((i + 7) % 4096), 0, 0);
        ++i;
        if (!go.load() && i % 1000 == 0) after_finish.fetch_add(1);
      }
    });
  }
  CHILD_CHECK(tarvo_test::WaitUntil([] { return memory_logging_counters().buffers >= 20; }));
  disable_memory_logging();
  CHILD_CHECK(tarvo_test::WaitUntil([] { return memory_logging_is_finished(); }));
  go.store(false);
  for (auto& t : threads) t.join();
  return 0;
}

TEST(EngineTearDownTest, ThreadsInTheHookOutliveTheBuffersSafely) {
  auto result = RunChild("DisableUnderLoad");
  EXPECT_TRUE(result.ExitedWith(0)) << result.output;
}

// --- a forked child ------------------------------------------------------------

TARVO_CHILD_ENTRY(ForkWhileLogging) {
  memory_logging_set_pool_buffer_count_for_testing(2);
  CHILD_CHECK(EnableHere() == 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // No writer thread here: with the logger still on, the third buffer
    // would be waited for forever.
    if (memory_logging_is_enabled() || plat::alloc::CurrentLogger() != nullptr) _exit(2);
    for (uintptr_t i = 0; i < 20000; ++i) Hook(0x2, 40, 0, 0x20000000 + 0x40 * i);
    _exit(0);
  }
  int status = 0;
  CHILD_CHECK(waitpid(pid, &status, 0) == pid);
  CHILD_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CHILD_CHECK(memory_logging_is_enabled());
  return 0;
}

TEST(EngineForkTest, ForkedChildStopsLogging) {
  auto result = RunChild("ForkWhileLogging");
  EXPECT_TRUE(result.ExitedWith(0)) << result.output;
}

}  // namespace
