// Names registered from several allocating threads at once: one id per
// name whichever thread registers it first, no id handed out twice, every
// name stored.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "monitor/memory/object_type_db.h"
#include "tests/monitor_memory/memdb_test_util.h"

namespace {

// Four threads each register 300 shared names and 300 names of their own, interleaved. Every
// thread must get the same id for each shared name, all 1500 names must read back, and no id may
// appear twice.
TEST(ObjectTypeDbThreadsTest, ThreadsRegisteringTheSameNamesAgreeOnTheirIds) {
  memdb_test::TempFolder folder;
  tvk_zarn_object_type_db* db = prepare_object_event_logger(folder.path.c_str());
  ASSERT_NE(db, nullptr);
  constexpr int kThreads = 4;
  constexpr int kShared = 300;
  constexpr int kOwn = 300;
  std::vector<std::vector<uint32_t>> shared_ids(kThreads, std::vector<uint32_t>(kShared));
  std::vector<std::vector<uint32_t>> own_ids(kThreads, std::vector<uint32_t>(kOwn));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value and each thread writes only row t of the result vectors, so no
    // element is written by two threads.
    threads.emplace_back([&, t] {
      int block = 0;
      for (int i = 0; i < kShared; ++i) {
        // Interleave names every thread shares with names of its own.
        std::string shared = "Shared" + std::to_string(i);
        shared_ids[t][i] = object_set_last_allocation_event_name(&block, shared.c_str());
        std::string own = "Own" + std::to_string(t) + "_" + std::to_string(i);
        own_ids[t][i] = object_set_last_allocation_event_name(&block, own.c_str());
      }
    });
  }
  // All threads are joined before any result is read, which orders their writes before the checks.
  for (std::thread& thread : threads) thread.join();
  std::set<uint32_t> ids;
  for (int i = 0; i < kShared; ++i) {
    SCOPED_TRACE(i);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(shared_ids[t][i], shared_ids[0][i]);
    EXPECT_STREQ(object_type_db_get_object_name(db, shared_ids[0][i]), ("Shared" + std::to_string(i)).c_str());
    ids.insert(shared_ids[0][i]);
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kOwn; ++i) {
      EXPECT_STREQ(object_type_db_get_object_name(db, own_ids[t][i]),
                   ("Own" + std::to_string(t) + "_" + std::to_string(i)).c_str());
      ids.insert(own_ids[t][i]);
    }
  }
  // 300 shared + 4 * 300 own = 1500 distinct ids, the lowest being the first free id, 92.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kShared + kThreads * kOwn));  // no id twice
  EXPECT_EQ(*ids.begin(), 92u);
  // 91 preloaded + 1500 = 1591 names in all.
  EXPECT_EQ(object_type_db_count(db), 91u + kShared + kThreads * kOwn);
  object_type_db_close(db);
}

}  // namespace
