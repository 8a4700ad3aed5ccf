// The stack frames database: the file's header constants, shared nodes,
// ids of repeated stacks, full 64-bit return addresses, full bands and the
// band limit, the hash map's overflow trees, and the files of a killed run
// (also damaged ones).
#include "monitor/memory/stack_frames_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "monitor/memory/memory_db_support.h"
#include "tests/monitor_memory/memdb_file_checks.h"
#include "tests/monitor_memory/memdb_test_util.h"

namespace {

using memdb_test::TempFolder;

std::vector<uint64_t> Unwind(tvk_zarn_stack_frames_db* db, uint32_t id, uint32_t maximum = kMaxStackFrames) {
  std::vector<uint64_t> out(maximum);
  uint32_t n = 7777;
  stack_frames_db_unwind_stack(db, id, out.data(), &n, maximum);
  out.resize(n);
  return out;
}

class StackFramesDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memdb_test::EnsureSharedPool();
    db_ = stack_frames_db_open_or_create(folder_.path.c_str());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override { stack_frames_db_close(db_); }
  const backtrace_uniquing_table& Table() const { return *stack_frames_db_table(db_); }

  TempFolder folder_;
  tvk_zarn_stack_frames_db* db_ = nullptr;
};

TEST_F(StackFramesDbTest, NewFileHasTheHeaderConstantsAndOneBand) {
  const uint64_t header_bytes = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(Table().nodes_per_band, 0xFFFFFu);
  EXPECT_EQ(Table().probe_step, 22310u);
  EXPECT_EQ(Table().header_bytes, header_bytes);
  EXPECT_EQ(Table().band_count, 1u);
  EXPECT_EQ(Table().file_size, header_bytes + kStackBandBytes);
  EXPECT_EQ(Table().nodes_used, 0u);
  EXPECT_EQ(memdb_test::FileSize(folder_.File("stack_frames_entry.dat")), header_bytes + kStackBandBytes);
  // The file's first bytes are the live header record.
  memdb_test::CheckStackFramesFile(folder_.File("stack_frames_entry.dat"));
}

TEST_F(StackFramesDbTest, StacksShareOuterFramesAndUnwindInnermostFirst) {
  struct Case {
    const char* what;
    std::vector<uint64_t> frames;  // innermost first
    uint64_t hash;
    uint64_t new_nodes;
  } cases[] = {
      {"first stack", {0x401010, 0x402020, 0x403030}, 11, 3},
      {"shares two outer frames", {0x404040, 0x402020, 0x403030}, 12, 1},
      {"addresses above 36 bits kept whole", {0x7ffd12345678, 0x7f3a00001234, 0x55d5aaaa0001}, 13, 3},
      {"zero frames are skipped", {0x405050, 0, 0x403030}, 14, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t before = Table().nodes_used;
    uint32_t id = stack_frames_db_add_stack(db_, c.frames.data(), static_cast<uint32_t>(c.frames.size()), c.hash);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(Table().nodes_used - before, c.new_nodes);
    std::vector<uint64_t> expected;
    for (uint64_t pc : c.frames) {
      if (pc != 0) expected.push_back(pc);
    }
    EXPECT_EQ(Unwind(db_, id), expected);
    // Unwinding stops at the maximum asked for.
    EXPECT_EQ(Unwind(db_, id, 1), std::vector<uint64_t>{expected[0]});
  }
}

TEST_F(StackFramesDbTest, RepeatedStacksAndKnownHashesGetTheSameId) {
  std::vector<uint64_t> frames = {0x401000, 0x402000, 0x403000};
  uint32_t id = stack_frames_db_add_stack(db_, frames.data(), 3, 0x1234);
  uint64_t entered = Table().frames_entered;
  // The same hash is answered from the map: nothing is entered, even when
  // the event carries no frames.
  EXPECT_EQ(stack_frames_db_add_stack(db_, nullptr, 0, 0x1234), id);
  EXPECT_EQ(Table().frames_entered, entered);
  // The same frames under another hash find the same nodes.
  EXPECT_EQ(stack_frames_db_add_stack(db_, frames.data(), 3, 0x5678), id);
  EXPECT_EQ(Table().nodes_used, 3u);
  // An unknown hash without frames, and a stack of zeros, get no id.
  EXPECT_EQ(stack_frames_db_add_stack(db_, nullptr, 0, 0x9999), 0u);
  std::vector<uint64_t> zeros = {0, 0, 0};
  EXPECT_EQ(stack_frames_db_add_stack(db_, zeros.data(), 3, 0x4444), 0u);
  // check_stack makes the hash known.
  std::vector<uint64_t> other = {0x406000};
  stack_frames_db_check_stack(db_, other.data(), 1, 0x7777);
  EXPECT_EQ(Unwind(db_, stack_frames_db_add_stack(db_, nullptr, 0, 0x7777)), other);
}

TEST_F(StackFramesDbTest, UnwindOfNoStackOrABandBeyondTheFileAnswersNothing) {
  for (uint32_t id : {0u, 0xFFFFFu + 1, 200u * 0xFFFFF}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(Unwind(db_, id).empty());
  }
}

// Single-frame stacks whose address all hash to one slot: the 24th finds
// the 23 probed slots taken.
std::vector<uint64_t> CollidingAddresses(size_t n) {
  std::vector<uint64_t> out;
  for (uint64_t k = 1; out.size() < n; ++k) out.push_back(4 * (k * kStackNodesPerBand + 100));
  return out;
}

TEST_F(StackFramesDbTest, AFullProbeSequenceStartsANewBand) {
  std::vector<uint64_t> pcs = CollidingAddresses(24);
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < pcs.size(); ++i) ids.push_back(stack_frames_db_add_stack(db_, &pcs[i], 1, 100 + i));
  EXPECT_EQ(Table().band_count, 2u);
  EXPECT_GT(ids[23], kStackNodesPerBand);  // in the second band
  for (size_t i = 0; i < pcs.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(ids[i], 0u);
    EXPECT_EQ(Unwind(db_, ids[i]), std::vector<uint64_t>{pcs[i]});
  }
  // A stack whose outer frame is in the old band and inner frame in the new.
  std::vector<uint64_t> spanning = {0x999990, pcs[0]};
  uint32_t id = stack_frames_db_add_stack(db_, spanning.data(), 2, 500);
  EXPECT_EQ(Unwind(db_, id), spanning);
}

std::atomic<int> g_disables{0};
void CountDisable() { g_disables.fetch_add(1); }

TEST_F(StackFramesDbTest, TheBandLimitStopsLoggingInsteadOfWrapping) {
  g_disables = 0;
  memdb::SetDisableHandler(&CountDisable);
  stack_frames_db_set_band_limit_for_testing(db_, 1);
  std::vector<uint64_t> pcs = CollidingAddresses(24);
  for (size_t i = 0; i < 23; ++i) EXPECT_NE(stack_frames_db_add_stack(db_, &pcs[i], 1, 100 + i), 0u);
  EXPECT_EQ(g_disables.load(), 0);
  EXPECT_EQ(stack_frames_db_add_stack(db_, &pcs[23], 1, 200), 0u);
  EXPECT_EQ(g_disables.load(), 1);
  EXPECT_EQ(Table().band_count, 1u);
  memdb::SetDisableHandler(nullptr);
}

TEST_F(StackFramesDbTest, FifthHashOfABucketMovesTheBucketIntoItsTree) {
  // Hashes of one bucket differ by multiples of the bucket count.
  const uint64_t buckets = stack_hash_map::kBucketCount;
  std::vector<std::pair<uint64_t, uint32_t>> pairs;
  for (uint64_t i = 0; i < 40; ++i) {
    uint64_t hash = 77 + i * buckets;
    uint64_t pc = 0x500000 + 16 * i;
    uint32_t id = stack_frames_db_add_stack(db_, &pc, 1, hash);
    ASSERT_NE(id, 0u);
    pairs.push_back({hash, id});
  }
  // Every pair is still answered by its hash (found in the trunk or the
  // tree), without entering frames again.
  uint64_t entered = Table().frames_entered;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [hash, id] : pairs) {
      SCOPED_TRACE(hash);
      EXPECT_EQ(stack_frames_db_add_stack(db_, nullptr, 0, hash), id);
    }
  }
  EXPECT_EQ(Table().frames_entered, entered);
}

TEST(StackHashMapTest, OverflowTreeHoldsEveryPairAndStaysBalanced) {
  memdb_test::EnsureSharedPool();
  stack_hash_map* map = stack_hash_map::create();
  ASSERT_NE(map, nullptr);
  const uint64_t buckets = stack_hash_map::kBucketCount;
  struct Step {
    uint64_t inserted;   // pairs inserted in the bucket so far
    uint32_t tree_size;  // 0: no tree yet
  } steps[] = {{1, 0}, {4, 0}, {5, 5}, {6, 6}, {300, 300}};
  uint64_t inserted = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.inserted);
    for (; inserted < step.inserted; ++inserted) {
      // Descending and ascending hashes alternate to exercise both rotations.
      uint64_t slot = inserted % 2 == 0 ? inserted : 100000 - inserted;
      map->insert(5 + slot * buckets, static_cast<uint32_t>(inserted + 1));
    }
    EXPECT_EQ(stack_hash_map_tree_size_for_testing(map, 5), step.tree_size);
    EXPECT_EQ(step.tree_size != 0, stack_hash_map_tree_sound_for_testing(map, 5));
    for (uint64_t i = 0; i < inserted; ++i) {
      uint64_t slot = i % 2 == 0 ? i : 100000 - i;
      ASSERT_TRUE(map->exist(5 + slot * buckets)) << i;
      ASSERT_EQ(map->find(), i + 1) << i;
    }
    EXPECT_FALSE(map->exist(5 + 77777 * buckets));
  }
  map->release();
}

TARVO_CHILD_ENTRY(StackFramesKilledRun) {
  tvk_zarn_stack_frames_db* db = stack_frames_db_open_or_create(memdb_test::ChildFolder());
  if (db == nullptr) return 3;
  for (uint64_t i = 0; i < 100; ++i) {
    uint64_t frames[3] = {0x7f0000000000 + i, 0x55d500001000, 0x55d500002000};
    if (stack_frames_db_add_stack(db, frames, 3, i + 1) == 0) return 5;
  }
  raise(SIGKILL);
  return 4;
}

TEST(StackFramesDbKilledRunTest, TheNextRunUnwindsTheStacksOfAKilledRun) {
  TempFolder folder;
  memdb_test::RunKilledChild("StackFramesKilledRun", folder.path);
  tvk_zarn_stack_frames_db* db = stack_frames_db_open_or_create(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(stack_frames_db_table(db)->nodes_used, 102u);
  EXPECT_EQ(stack_frames_db_table(db)->band_count, 1u);
  // Re-entering a stack of the killed run finds its id (the nodes are in
  // the file, the hashes are not).
  size_t unwound = 0;
  for (uint64_t i = 0; i < 100; ++i) {
    uint64_t frames[3] = {0x7f0000000000 + i, 0x55d500001000, 0x55d500002000};
    uint32_t id = stack_frames_db_add_stack(db, frames, 3, 1000 + i);
    std::vector<uint64_t> expected(frames, frames + 3);
    if (Unwind(db, id) == expected) ++unwound;
  }
  EXPECT_EQ(unwound, 100u);
  EXPECT_EQ(stack_frames_db_table(db)->nodes_used, 102u);
  stack_frames_db_close(db);
}

TEST(StackFramesDbKilledRunTest, DamagedFilesAreRecreatedOrEndTheUnwind) {
  memdb_test::EnsureSharedPool();
  // A file that is not a header and whole bands starts empty.
  {
    TempFolder folder;
    memdb_test::WriteBytes(folder.File("stack_frames_entry.dat"), std::string(5000, 'x'));
    tvk_zarn_stack_frames_db* db = stack_frames_db_open_or_create(folder.path.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(stack_frames_db_table(db)->nodes_used, 0u);
    EXPECT_EQ(stack_frames_db_table(db)->band_count, 1u);
    stack_frames_db_close(db);
  }
  // A node that is its own parent (a cycle) ends after the maximum.
  TempFolder folder;
  uint32_t id = 0;
  {
    tvk_zarn_stack_frames_db* db = stack_frames_db_open_or_create(folder.path.c_str());
    ASSERT_NE(db, nullptr);
    uint64_t pc = 0x401000;
    id = stack_frames_db_add_stack(db, &pc, 1, 9);
    stack_frames_db_close(db);
  }
  std::string bytes = memdb_test::ReadBytes(folder.File("stack_frames_entry.dat"));
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  uint64_t parent = id;  // node = {address, parent}
  memcpy(&bytes[page + 16 * id + 8], &parent, sizeof(parent));
  memdb_test::WriteBytes(folder.File("stack_frames_entry.dat"), bytes);
  tvk_zarn_stack_frames_db* db = stack_frames_db_open_or_create(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  std::vector<uint64_t> frames = Unwind(db, id);
  EXPECT_EQ(frames.size(), kMaxStackFrames);
  // A parent far beyond the file's bands ends the unwind after one frame.
  stack_frames_db_close(db);
  parent = uint64_t{1} << 40;
  memcpy(&bytes[page + 16 * id + 8], &parent, sizeof(parent));
  memdb_test::WriteBytes(folder.File("stack_frames_entry.dat"), bytes);
  db = stack_frames_db_open_or_create(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Unwind(db, id), std::vector<uint64_t>{0x401000});
  stack_frames_db_close(db);
}

TEST(StackFramesDbOpenTest, OpenFailuresAnswerTheirCode) {
  TempFolder folder;
  memdb::SetErrCode(0);
  EXPECT_EQ(stack_frames_db_open_or_create((folder.path + "/missing").c_str()), nullptr);
  EXPECT_EQ(memdb::ErrCode(), 50);
  memdb::SetErrCode(0);
  EXPECT_EQ(stack_frames_db_open_or_create((folder.path + "/" + std::string(1100, 'b')).c_str()), nullptr);
  EXPECT_EQ(memdb::ErrCode(), 50);
}

}  // namespace
