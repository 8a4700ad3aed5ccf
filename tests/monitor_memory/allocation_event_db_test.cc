// The allocation event database: routing of blocks to the small-block table
// or the splay map, release and reuse of records, object types, reading the
// files of a killed run, and damaged splay-map files.
#include "monitor/memory/allocation_event_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <random>
#include <tuple>
#include <vector>

#include "monitor/memory/buffer_source.h"
#include "monitor/memory/memory_db_support.h"
#include "monitor/memory/splay_map.h"
#include "tests/monitor_memory/memdb_file_checks.h"
#include "tests/monitor_memory/memdb_test_util.h"

namespace {

using memdb_test::TempFolder;

// One enumerated record, holding the address the database reports and a copy of the stored event.
// Small-block records report address 1 instead of their own address, as the cases below expect.
struct Listed {
  uint64_t address;
  tvk_zarn_allocation_event event;
};

// Collects every record that allocation_event_db_enumerate reports, in the order it reports them.
// Each event is copied into the vector, so tests can count, index and compare records after
// further adds and deletes.
std::vector<Listed> List(tvk_zarn_allocation_event_db* db) {
  std::vector<Listed> out;
  allocation_event_db_enumerate(db, [&](uint64_t address, const tvk_zarn_allocation_event& event) {
    out.push_back({address, event});
  });
  return out;
}

// Each case adds one block with object type 7 and stack 42 to a fresh database, then checks the
// address that enumeration reports. Heap blocks of up to 128 bytes below 2^48 are listed as
// address 1. Bigger heap blocks, VM regions of any size and heap blocks above 2^48 keep their own
// address, rounded down to 16: for example, 0x55aa00005008 is listed as 0x55aa00005000.
TEST(AllocationEventDbTest, RoutesBlocksAndListsThemWithTheAddressTheyKeep) {
  struct Case {
    const char* what;
    uint64_t address;
    uint32_t flags;
    uint32_t size;
    uint64_t listed_address;  // 1: a small-block record
  } cases[] = {
      {"heap block of 17 bytes", 0x55aa00001010, kMemoryEventHeapAlloc, 17, 1},
      {"heap block of exactly 128 bytes", 0x55aa00002000, kMemoryEventHeapAlloc, 128, 1},
      {"heap block of 129 bytes", 0x55aa00003000, kMemoryEventHeapAlloc, 129, 0x55aa00003000},
      {"small virtual-memory region", 0x7f1200004000, kMemoryEventVmAlloc, 64, 0x7f1200004000},
      {"heap block above 2^48", 0x1000000000020, kMemoryEventHeapAlloc, 32, 0x1000000000020},
      {"unaligned large block rounds down to 16", 0x55aa00005008, kMemoryEventHeapAlloc, 4096, 0x55aa00005000},
  };
  // A new folder for each case keeps one case's records from showing up in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    tvk_zarn_allocation_event_db* db = allocation_event_db_open_or_create(folder.path.c_str());
    ASSERT_NE(db, nullptr);
    allocation_event_db_add(db, c.address, c.flags, 7, c.size, 42);
    std::vector<Listed> listed = List(db);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].address, c.listed_address);
    EXPECT_EQ(listed[0].event.size, c.size);
    EXPECT_EQ(listed[0].event.object_type, 7u);
    EXPECT_EQ(listed[0].event.stack_identifier, 42u);
    EXPECT_EQ(listed[0].event.type_flags, c.flags);
    allocation_event_db_close(db);
  }
}

// A new database sizes the splay map's key and value files for 65,536 nodes at once. The
// small-block pool files stay empty until the first small block arrives.
TEST(AllocationEventDbTest, NewFilesHaveTheSplayMapsCapacity) {
  TempFolder folder;
  tvk_zarn_allocation_event_db* db = allocation_event_db_open_or_create(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  // Header {root, free chain, capacity, count} and 65,536 nodes of 16 bytes;
  // records of 16 bytes per node; the pool files start empty.
  std::string keys = memdb_test::ReadBytes(folder.File("allocation_events_key221.dat"));
  // GE rather than EQ: the key file must hold at least the 16-byte header plus 65,536 nodes of 16
  // bytes, which is 1,048,592 bytes.
  ASSERT_GE(keys.size(), 16u + 65536u * 16u);
  const memdb_test::TreeHeader header = memdb_test::ReadTreeHeader(folder.File("allocation_events_key221.dat"));
  EXPECT_EQ(header.root, 0u);
  EXPECT_EQ(header.free_chain, 0u);
  EXPECT_EQ(header.capacity, 65536u);
  EXPECT_EQ(header.count, 0u);
  EXPECT_EQ(memdb_test::FileSize(folder.File("allocation_events_val221.dat")), 65536u * 16u);
  EXPECT_EQ(memdb_test::FileSize(folder.File("allocation_events_key220.dat")), 0u);
  EXPECT_EQ(memdb_test::FileSize(folder.File("allocation_events_val220.dat")), 0u);
  // The first small block takes a 16 KiB page (cut from a 1 MiB chunk of
  // pages) and a 1 MiB chunk of records; blocks 64 KiB apart need a page
  // each, and the 65th page starts a second chunk of pages.
  allocation_event_db_add(db, 0x55aa00001000, kMemoryEventHeapAlloc, 0, 17, 0);
  // After one small block, each pool file is exactly one 1 MiB chunk: pages in the key file and
  // records in the value file.
  EXPECT_EQ(memdb_test::FileSize(folder.File("allocation_events_key220.dat")), 1048576u);
  EXPECT_EQ(memdb_test::FileSize(folder.File("allocation_events_val220.dat")), 1048576u);
  // With the first block, these make 64 blocks 64 KiB apart, each needing its own 16 KiB page. 64
  // × 16,384 = 1,048,576, so they exactly fill the first chunk and the key file does not grow.
  for (uint64_t i = 1; i < 64; ++i) allocation_event_db_add(db, 0x55aa00001000 + 65536 * i, kMemoryEventHeapAlloc, 0, 17, 0);
  EXPECT_EQ(memdb_test::FileSize(folder.File("allocation_events_key220.dat")), 1048576u);
  // The 65th block needs a 65th page, so a second chunk is cut and the key file doubles to 2 MiB.
  allocation_event_db_add(db, 0x55aa00001000 + 65536 * 64, kMemoryEventHeapAlloc, 0, 17, 0);
  EXPECT_EQ(memdb_test::FileSize(folder.File("allocation_events_key220.dat")), 2u * 1048576u);
  size_t listed = 0;
  allocation_event_db_enumerate(db, [&](uint64_t, const tvk_zarn_allocation_event&) { ++listed; });
  // Every small block is still listed even though each one sits in a separate page.
  EXPECT_EQ(listed, 65u);
  allocation_event_db_close(db);
}

// The four heap addresses differ only from bit 36 upward. Each one also gets a VM region 64 KiB
// above it, so collisions are checked in the small table and in the splay map at once.
TEST(AllocationEventDbTest, AddressesAboveThirtySixBitsStayApart) {
  // Linux heap and mapping addresses differ above bit 36: no two may share
  // a record.
  TempFolder folder;
  tvk_zarn_allocation_event_db* db = allocation_event_db_open_or_create(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  const uint64_t low = 0x000000001010;
  const uint64_t addresses[] = {low, low | (uint64_t{1} << 36), low | (uint64_t{1} << 40), low | (uint64_t{0x7f} << 40)};
  // Sizes 17 to 20 tag the heap blocks and 4096 to 4099 tag the regions, so the multiset of sizes
  // shows exactly which records survive.
  for (uint32_t i = 0; i < 4; ++i) allocation_event_db_add(db, addresses[i], kMemoryEventHeapAlloc, 0, 17 + i, 0);
  for (uint32_t i = 0; i < 4; ++i) {
    allocation_event_db_add(db, addresses[i] + 0x10000, kMemoryEventVmAlloc, 0, 4096 + i, 0);
  }
  std::vector<Listed> listed = List(db);
  ASSERT_EQ(listed.size(), 8u);
  std::multiset<uint32_t> sizes;
  for (const Listed& l : listed) sizes.insert(l.event.size);
  EXPECT_EQ(sizes, (std::multiset<uint32_t>{17, 18, 19, 20, 4096, 4097, 4098, 4099}));
  // Releasing one of them leaves the others.
  allocation_event_db_del(db, addresses[2], kMemoryEventHeapFree);
  allocation_event_db_del(db, addresses[3] + 0x10000, kMemoryEventVmFree);
  sizes.clear();
  for (const Listed& l : List(db)) sizes.insert(l.event.size);
  EXPECT_EQ(sizes, (std::multiset<uint32_t>{17, 18, 20, 4096, 4097, 4098}));
  allocation_event_db_close(db);
}

TEST(AllocationEventDbTest, ReleasesReusesAndOverwritesRecords) {
  TempFolder folder;
  tvk_zarn_allocation_event_db* db = allocation_event_db_open_or_create(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  // Releasing what was never recorded changes nothing.
  allocation_event_db_add(db, 0x55aa00000100, kMemoryEventHeapAlloc, 0, 24, 1);
  // Neither address was ever added, one freed as heap and one as VM. Both deletes must leave the
  // single record untouched.
  allocation_event_db_del(db, 0x55aa00000200, kMemoryEventHeapFree);
  allocation_event_db_del(db, 0x55aa00009000, kMemoryEventVmFree);
  ASSERT_EQ(List(db).size(), 1u);
  // The same small address twice: one record with the latest values.
  allocation_event_db_add(db, 0x55aa00000100, kMemoryEventHeapAlloc, 3, 40, 2);
  std::vector<Listed> listed = List(db);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].event.size, 40u);
  EXPECT_EQ(listed[0].event.stack_identifier, 2u);
  // A freed small record is not listed, and its record is taken again
  // (the value file does not grow for a block that replaces it).
  allocation_event_db_del(db, 0x55aa00000100, kMemoryEventHeapFree);
  EXPECT_TRUE(List(db).empty());
  // The size is measured after a record has already been freed. The loop then runs 1,000
  // add/delete pairs at distinct addresses, each freed before the next add. The value file can
  // only stay at this size if freed records are reused.
  uint64_t before = memdb_test::FileSize(folder.File("allocation_events_val220.dat"));
  for (int i = 0; i < 1000; ++i) {
    allocation_event_db_add(db, 0x55aa00100000 + 16 * i, kMemoryEventHeapAlloc, 0, 16, 0);
    allocation_event_db_del(db, 0x55aa00100000 + 16 * i, kMemoryEventHeapFree);
  }
  EXPECT_EQ(memdb_test::FileSize(folder.File("allocation_events_val220.dat")), before);
  EXPECT_TRUE(List(db).empty());
  allocation_event_db_close(db);
}

// One block goes to the small table (24 bytes) and one to the splay map (5000 bytes), so both
// update functions are exercised on both kinds of storage.
TEST(AllocationEventDbTest, UpdatesObjectTypeAndStackOfKnownBlocksOnly) {
  TempFolder folder;
  tvk_zarn_allocation_event_db* db = allocation_event_db_open_or_create(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  allocation_event_db_add(db, 0x55aa00000100, kMemoryEventHeapAlloc, 0, 24, 5);
  allocation_event_db_add(db, 0x55aa00800000, kMemoryEventHeapAlloc, 0, 5000, 6);
  allocation_event_db_update_object_type(db, 0x55aa00000100, 92);
  allocation_event_db_update_object_type_and_stack_identifier(db, 0x55aa00800000, 93, 9);
  // Only blocks the database already holds are updated; an unknown address must not create a
  // record.
  allocation_event_db_update_object_type(db, 0x55aa00000300, 94);  // unknown: nothing
  std::vector<Listed> listed = List(db);
  ASSERT_EQ(listed.size(), 2u);
  // Indexes 0 and 1 rely on enumeration listing the small-block record before the splay-map one.
  // The object-type-only update kept the small block's stack 5, while the combined update replaced
  // stack 6 with 9.
  EXPECT_EQ(listed[0].event.object_type, 92u);
  EXPECT_EQ(listed[0].event.stack_identifier, 5u);
  EXPECT_EQ(listed[1].event.object_type, 93u);
  EXPECT_EQ(listed[1].event.stack_identifier, 9u);
  allocation_event_db_close(db);
}

// Runs in a child process that writes and then kills itself, so the database is never closed and
// the parent reads only what reached the files. Exit code 3 marks a failed open; 4 is reached only
// if SIGKILL did not end the process.
TARVO_CHILD_ENTRY(AllocationDbKilledRun) {
  tvk_zarn_allocation_event_db* db = allocation_event_db_open_or_create(memdb_test::ChildFolder());
  if (db == nullptr) return 3;
  // 3,000 small blocks 32 bytes apart, with the first 1,000 freed, leave 2,000 live small records.
  // The 500 regions of 4 KiB with object type 30 go to the splay map.
  for (uint64_t i = 0; i < 3000; ++i) allocation_event_db_add(db, 0x55aa00000000 + 32 * i, kMemoryEventHeapAlloc, 0, 17, 1);
  for (uint64_t i = 0; i < 1000; ++i) allocation_event_db_del(db, 0x55aa00000000 + 32 * i, kMemoryEventHeapFree);
  for (uint64_t i = 0; i < 500; ++i) allocation_event_db_add(db, 0x7f0000000000 + 4096 * i, kMemoryEventVmAlloc, 30, 4096, 2);
  raise(SIGKILL);
  return 4;
}

TEST(AllocationEventDbTest, ReadsTheLiveSetOfAKilledRun) {
  TempFolder folder;
  memdb_test::RunKilledChild("AllocationDbKilledRun", folder.path);
  tvk_zarn_allocation_event_db* db = allocation_event_db_open_or_create(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  size_t small = 0;
  size_t regions = 0;
  uint64_t last_region = 0;
  for (const Listed& l : List(db)) {
    // Address 1 marks a small-block record. Every other record is a region from the splay map, and
    // regions must come in strictly ascending address order.
    if (l.address == 1) {
      ++small;
      EXPECT_EQ(l.event.size, 17u);
    } else {
      ++regions;
      EXPECT_GT(l.address, last_region);  // ascending
      last_region = l.address;
      EXPECT_EQ(l.event.object_type, 30u);
    }
  }
  EXPECT_EQ(small, 2000u);
  EXPECT_EQ(regions, 500u);
  // The reopened map keeps working: a new region joins the old ones.
  allocation_event_db_add(db, 0x7f1000000000, kMemoryEventVmAlloc, 0, 4096, 0);
  EXPECT_EQ(List(db).size(), 2501u);
  allocation_event_db_close(db);
}

// A killed run's record file is sparse where chunks were taken but never
// filled: the records on either side of every hole are read, in file order,
// up to the last one of a file whose end is not on a page boundary.
TEST(AllocationEventDbTest, ReadsRecordsAroundTheHolesOfASparseRecordFile) {
  TempFolder folder;
  const std::string path = folder.path + "/allocation_events_val220.dat";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The size is 3 MiB plus 100 bytes, so the file's end is not on a 4 KiB boundary. ftruncate
  // leaves every byte not written below as a hole.
  const off_t size = 3 * 1024 * 1024 + 100;
  ASSERT_EQ(ftruncate(fd, size), 0);
  // Records are placed at the file start, on both sides of the first 4 KiB page edge, just below
  // the 1 MiB mark, inside the second and third MiB, and 20 bytes before the end.
  const off_t at[] = {0, 4096 - 16, 4096, 1024 * 1024 - 16, 1024 * 1024 + 64 * 1024, 2 * 1024 * 1024 + 4000,
                      size - 20};
  for (size_t i = 0; i < sizeof(at) / sizeof(at[0]); ++i) {
    // Stack identifiers 1 to 7 number the records. The expected list therefore checks both that
    // each record is found and that records come back in file order.
    const tvk_zarn_allocation_event record{static_cast<uint32_t>(i + 1), 32, 0, kMemoryEventHeapAlloc};
    ASSERT_EQ(pwrite(fd, &record, sizeof(record), at[i]), static_cast<ssize_t>(sizeof(record)));
  }
  close(fd);
  tvk_zarn_allocation_event_db* db = allocation_event_db_open_or_create(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  std::vector<uint32_t> stacks;
  for (const Listed& l : List(db)) stacks.push_back(l.event.stack_identifier);
  EXPECT_EQ(stacks, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  allocation_event_db_close(db);
}

// A missing folder and a path of over 1,100 characters must each make the open return null with
// error code 40. The code is reset to 0 before each open, so a stale value cannot pass the check.
TEST(AllocationEventDbTest, OpenFailsWithCode40WhenTheFolderIsMissing) {
  TempFolder folder;
  memdb::SetErrCode(0);
  EXPECT_EQ(allocation_event_db_open_or_create((folder.path + "/missing").c_str()), nullptr);
  EXPECT_EQ(memdb::ErrCode(), 40);
  std::string long_folder = folder.path + "/" + std::string(1100, 'a');
  memdb::SetErrCode(0);
  EXPECT_EQ(allocation_event_db_open_or_create(long_folder.c_str()), nullptr);
  EXPECT_EQ(memdb::ErrCode(), 40);
}

// The databases' files in a store of the test's own (memory files by name):
// nothing reaches the folder, and what one opening wrote the next reads.
class MemoryFileStore final : public memdb::FileStore {
 public:
  // These are the store's own descriptors. Open only hands out dups of them, so closing these does
  // not close a descriptor a caller still holds.
  ~MemoryFileStore() override {
    for (auto& [name, fd] : files_) close(fd);
  }
  // The first Open of a folder/name pair creates a memfd and keeps it under that key; every Open
  // answers a dup of it. The contents therefore outlive a database closing its descriptor, and the
  // next opening reads them.
  int Open(const char* folder, const char* name) override {
    const std::string key = std::string(folder) + "/" + name;
    auto it = files_.find(key);
    if (it == files_.end()) it = files_.emplace(key, memfd_create(name, MFD_CLOEXEC)).first;
    return dup(it->second);
  }
  // An unknown name answers -ENOENT. Otherwise the kept memfd is closed and dropped, so a later
  // Open of the same name starts an empty file.
  int Remove(const char* folder, const char* name) override {
    auto it = files_.find(std::string(folder) + "/" + name);
    if (it == files_.end()) return -ENOENT;
    close(it->second);
    files_.erase(it);
    return 0;
  }
  // Public so the test can count the files the databases created.
  std::map<std::string, int> files_;
};

TEST(AllocationEventDbTest, FilesMayLiveInAStoreOtherThanTheFolder) {
  MemoryFileStore store;
  memdb::SetFileStoreForTesting(&store);
  // This folder does not exist; opening can only succeed because every file goes through the
  // store.
  const std::string folder = "/nonexistent-memdb-folder";
  tvk_zarn_allocation_event_db* db = allocation_event_db_open_or_create(folder.c_str());
  ASSERT_NE(db, nullptr);
  allocation_event_db_add(db, 0x55aa00003000, kMemoryEventHeapAlloc, 7, 4096, 42);
  allocation_event_db_add(db, 0x55aa00001010, kMemoryEventHeapAlloc, 8, 17, 43);
  allocation_event_db_close(db);
  // Four files are expected: the key and value files of the splay map (221) and of the small-block
  // pool (220).
  EXPECT_EQ(store.files_.size(), 4u);
  db = allocation_event_db_open_or_create(folder.c_str());
  ASSERT_NE(db, nullptr);
  std::set<std::tuple<uint64_t, uint32_t, uint32_t>> listed;
  for (const Listed& l : List(db)) listed.insert({l.address, l.event.size, l.event.stack_identifier});
  allocation_event_db_close(db);
  // After reopening, the small block is listed as address 1 and the 4 KiB block under its own
  // address, each with the stack it was given.
  EXPECT_EQ(listed, (std::set<std::tuple<uint64_t, uint32_t, uint32_t>>{{1, 17, 43}, {0x55aa00003000, 4096, 42}}));
  // RemoveFile goes through the store as well, so the store's file count drops to three.
  EXPECT_EQ(memdb::RemoveFile(folder.c_str(), "allocation_events_val221.dat"), 0);
  EXPECT_EQ(store.files_.size(), 3u);
  // The store is cleared first; the stat must then show that the folder was never created on disk.
  memdb::SetFileStoreForTesting(nullptr);
  struct stat st;
  EXPECT_NE(stat(folder.c_str(), &st), 0);
}

TEST(SplayMapTest, MatchesAnOrderedMapThroughInsertsRemovesAndGrowth) {
  buffer_source_memory keys;
  buffer_source_memory values;
  tvk_zarn_splay_map_simple_key map(&keys, &values, 1024);  // small growth: many growth steps
  ASSERT_TRUE(map.valid());
  std::map<uint64_t, uint32_t> reference;
  std::mt19937_64 random(7);
  // 20,000 steps drawn from a fixed seed over 6,000 keys, about a third of them removals, are
  // mirrored on a std::map. Keys repeat, so inserts over existing keys and removals of absent keys
  // both happen.
  for (int step = 0; step < 20000; ++step) {
    uint64_t key = random() % 6000;
    if (random() % 3 == 0) {
      map.remove(key);
      reference.erase(key);
    } else {
      uint32_t size = static_cast<uint32_t>(random());
      ASSERT_TRUE(map.insert(key, {0, size, 0, 2}));
      reference[key] = size;
    }
    // Every 997th step, find must agree with the reference on whether the current key is present.
    if (step % 997 == 0) {
      tvk_zarn_allocation_event* found = map.find(key);
      ASSERT_EQ(found != nullptr, reference.count(key) == 1);
    }
  }
  ASSERT_EQ(map.count(), reference.size());
  std::vector<std::pair<uint64_t, uint32_t>> walked;
  map.inter_enumerate([&](uint64_t key, const tvk_zarn_allocation_event& event) { walked.push_back({key, event.size}); });
  using Pairs = std::vector<std::pair<uint64_t, uint32_t>>;
  // inter_enumerate must visit keys in ascending order with their latest sizes, exactly as
  // std::map iterates.
  EXPECT_EQ(walked, Pairs(reference.begin(), reference.end()));
  // A sorted run of inserts (a degenerate splay tree) still walks fully.
  for (uint64_t key = 100000; key < 170000; ++key) ASSERT_TRUE(map.insert(key, {0, 1, 0, 2}));
  EXPECT_GE(map.capacity(), map.count() + 1);
  size_t visited = 0;
  map.inter_enumerate([&](uint64_t, const tvk_zarn_allocation_event&) { ++visited; });
  EXPECT_EQ(visited, reference.size() + 70000);
}

// Each case builds a three-key map in files, damages the header or nodes through the mapped key
// buffer, and reopens it. The reopened map must be valid, list at most the given number of
// records, and still insert and find.
TEST(SplayMapTest, DamagedFilesStartEmptyOrEndTheWalk) {
  using header = tvk_zarn_splay_map_simple_key::header;
  using node = tvk_zarn_splay_map_simple_key::node;
  struct Case {
    const char* what;
    void (*damage)(header*, node*);
    size_t listed_at_most;  // after reopening
  } cases[] = {
      {"root beyond the capacity", [](header* h, node*) { h->root = h->capacity + 5; }, 0},
      {"count beyond the capacity", [](header* h, node*) { h->count = 0xFFFFFFF0; }, 0},
      {"free chain beyond the capacity", [](header* h, node*) { h->free_chain = 0xFFFFFFFF; }, 0},
      {"child index beyond the capacity", [](header* h, node* n) { n[h->root].left = 0xFFFFFF; }, 3},
      {"a cycle back to the root", [](header* h, node* n) {
         // Follows left links from the root down to the leftmost node, then points that node's
         // left link back at the root.
         uint32_t at = h->root;
         while (n[at].left != 0) at = n[at].left;
         n[at].left = h->root;
       }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    {
      // The inner scope ends the first map and its buffer sources before reopening, so the second
      // map starts from what the first one left in k.dat and v.dat.
      buffer_source_file keys(folder.path.c_str(), "k.dat");
      buffer_source_file values(folder.path.c_str(), "v.dat");
      tvk_zarn_splay_map_simple_key map(&keys, &values);
      for (uint64_t key : {50, 20, 80}) ASSERT_TRUE(map.insert(key, {0, 1, 0, 2}));
      // The nodes start directly after the header in the key buffer, so h + 1 is node 0.
      auto* h = static_cast<header*>(keys.buffer());
      c.damage(h, reinterpret_cast<node*>(h + 1));
    }
    buffer_source_file keys(folder.path.c_str(), "k.dat");
    buffer_source_file values(folder.path.c_str(), "v.dat");
    tvk_zarn_splay_map_simple_key map(&keys, &values);
    ASSERT_TRUE(map.valid());
    size_t listed = 0;
    map.inter_enumerate([&](uint64_t, const tvk_zarn_allocation_event&) { ++listed; });
    // LE, not EQ: a damaged map may start empty or cut the walk short, but it must never list more
    // than the three keys it held.
    EXPECT_LE(listed, c.listed_at_most);
    // Writing and finding still work (and terminate).
    ASSERT_TRUE(map.insert(1000, {0, 9, 0, 2}));
    tvk_zarn_allocation_event* found = map.find(1000);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->size, 9u);
  }
}

}  // namespace
