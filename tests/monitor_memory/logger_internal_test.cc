// Engine support of the allocation logger: the thread word and its ignore
// flag, the private allocator's flag discipline, the mapping table, the
// file helpers and the log line.
#include "monitor/memory/tvk_zarn_logger_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitor/shared/TVKZarnAdapter.h"
#include "tests/support/temp_folder.h"

namespace {

using tarvo_test::TempFolder;

// Uses lstat, so a symbolic link counts as existing even when its target is gone, and the link
// itself is checked rather than what it points to.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(LoggerInternalTest, WordKeepsKernelIdAndIgnoreBits) {
  // The low 32 bits of the word must equal the kernel thread id from gettid, and the high 32 bits
  // hold the ignore value.
  const uint64_t tid = static_cast<uint64_t>(syscall(SYS_gettid));
  struct Case {
    unsigned value;
    uint64_t high_bits;
    bool ignoring;
  } cases[] = {{1, 1, true}, {0, 0, false}, {3, 3, true}, {2, 2, false}, {0x1ff, 0xff, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    set_curr_thread_ignore_logging(c.value);
    const uint64_t word = current_thread_info_for_logging();
    EXPECT_EQ(word & 0xffffffffu, tid);
    EXPECT_EQ(word >> 32, c.high_bits);
    EXPECT_EQ(is_thread_ignoring_logging(), c.ignoring);
    // current_thread_id returns the whole word, ignore bits included, not just the kernel id.
    EXPECT_EQ(current_thread_id(), word);
  }
  // Resets the value so later tests on this thread start out not ignoring.
  set_curr_thread_ignore_logging(0);
}

// An agent thread that leaves itself out sets its ignore value once; no
// call of the engine's support may change it behind its back.
TEST(LoggerInternalTest, PrivateCallsAndTheLogLineRestoreTheValueTheyFound) {
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"log line", [] { log_internal(__FILE__, __LINE__, __func__, "line %d", 1); }},
      {"malloc", [] { inter_free(inter_malloc(40)); }},
      {"calloc", [] { inter_free(inter_calloc(4, 10)); }},
      {"realloc", [] { inter_free(inter_realloc(inter_malloc(8), 4000)); }},
      {"mmap", [] {
         void* m = inter_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         ASSERT_NE(m, MAP_FAILED);
         EXPECT_EQ(inter_munmap(m, 4096), 0);
       }},
  };
  for (const auto& [name, call] : calls) {
    // Presets 0 to 3 cover bit 0 both set and clear, with and without bit 1. The check below
    // demands the exact preset back, not merely the same ignore bit.
    for (unsigned preset : {0u, 1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(name) + " value " + std::to_string(preset));
      set_curr_thread_ignore_logging(preset);
      call();
      // Compares the full high word, so a call that leaves bit 0 intact but clears bit 1 still
      // fails.
      EXPECT_EQ(current_thread_info_for_logging() >> 32, preset);
    }
  }
  set_curr_thread_ignore_logging(0);
}

TEST(LoggerInternalTest, ZoneCountsItsBytes) {
  // The counts are measured against a starting figure because other blocks of the zone may already
  // be live. After the free, the count must return exactly to that figure.
  const size_t before = inter_malloc_zone_statistics();
  void* block = inter_malloc(100000);
  ASSERT_NE(block, nullptr);
  EXPECT_GE(inter_malloc_zone_statistics(), before + 100000);
  block = inter_realloc(block, 300000);
  ASSERT_NE(block, nullptr);
  EXPECT_GE(inter_malloc_zone_statistics(), before + 300000);
  inter_free(block);
  EXPECT_EQ(inter_malloc_zone_statistics(), before);
}

TEST(LoggerInternalTest, MappingTableNotesAtMost32) {
  const int base = inter_mmap_noted_count();
  // The table must be empty here; a mapping left noted by an earlier test on this process would
  // break the counts below.
  ASSERT_EQ(base, 0);
  std::vector<void*> maps;
  // Makes 33 mappings, one more than the table notes.
  for (int i = 0; i < 33; ++i) {
    void* m = inter_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    maps.push_back(m);
  }
  EXPECT_EQ(inter_mmap_noted_count(), 32);
  // The 33rd is not noted, and unmapping it still unmaps it.
  EXPECT_EQ(inter_munmap(maps[32], 4096), 0);
  EXPECT_EQ(inter_mmap_noted_count(), 32);
  unsigned char residency;
  // mincore fails on a range with no mapping, which shows the un-noted 33rd mapping really went
  // away.
  EXPECT_EQ(mincore(maps[32], 4096, &residency), -1);
  // Unmapping entries 0 to 30 leaves only maps[31] noted.
  for (int i = 0; i < 31; ++i) EXPECT_EQ(inter_munmap(maps[i], 4096), 0);
  EXPECT_EQ(inter_mmap_noted_count(), 1);
  // A failed unmap is answered (and logged); the table keeps the pair.
  EXPECT_EQ(inter_munmap(reinterpret_cast<char*>(maps[31]) + 1, 4096), -1);
  EXPECT_EQ(inter_mmap_noted_count(), 1);
  EXPECT_EQ(inter_munmap(maps[31], 4096), 0);
  EXPECT_EQ(inter_mmap_noted_count(), 0);
}

TEST(LoggerInternalTest, OpenFileJoinsWithOneSlashAndRefusesLongPaths) {
  TempFolder dir;
  struct Case {
    std::string folder;
    const char* name;
    int result_sign;  // 1: a descriptor, -1: an error
  } cases[] = {
      {dir.path, "a.dat", 1},
      {dir.path + "/", "b.dat", 1},
      {dir.path + "/" + std::string(1000, 'x'), "c.dat", -1},
      {dir.path + "/missing", "d.dat", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " + " + c.name);
    // A folder with a trailing slash and one without it must both give dir/name. An over-long
    // folder or a missing one gives a negative result.
    const int fd = open_file(c.folder.c_str(), c.name);
    if (c.result_sign > 0) {
      ASSERT_GE(fd, 0);
      close(fd);
      struct stat st;
      ASSERT_EQ(stat((dir.path + "/" + c.name).c_str(), &st), 0);
      // umask(umask(0)) reads the current mask and puts it back. The file must carry 0700 less the
      // mask.
      EXPECT_EQ(st.st_mode & 0777, 0700u & ~static_cast<unsigned>(umask(umask(0))));
      EXPECT_EQ(remove_file(c.folder.c_str(), c.name), 0);
      EXPECT_FALSE(Exists(dir.path + "/" + c.name));
    } else {
      EXPECT_LT(fd, 0);
    }
  }
  const std::string long_folder = dir.path + "/" + std::string(1000, 'y');
  // The refusal is the negated errno, not -1, and remove_file refuses the same way.
  EXPECT_EQ(open_file(long_folder.c_str(), "name.dat"), -ENAMETOOLONG);
  EXPECT_EQ(remove_file(long_folder.c_str(), "name.dat"), -ENAMETOOLONG);
}

TEST(LoggerInternalTest, RemoveFolderDoesNotFollowLinks) {
  TempFolder outside;
  TempFolder dir;
  const std::string keep = outside.path + "/keep.dat";
  close(open(keep.c_str(), O_CREAT | O_WRONLY, 0600));
  const std::string tree = dir.path + "/record";
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
  close(open((tree + "/sub/file.dat").c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(symlink(outside.path.c_str(), (tree + "/link").c_str()), 0);
  // Links at two depths point outside the tree. Removing the tree must delete the links themselves
  // and leave keep.dat in place.
  ASSERT_EQ(symlink(outside.path.c_str(), (tree + "/sub/link2").c_str()), 0);

  EXPECT_EQ(remove_folder(tree.c_str()), 0);
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(Exists(keep));

  const std::string too_long = "/tmp/" + std::string(1020, 'z');
  // A path of more than a thousand characters is refused with -ENAMETOOLONG before anything is
  // removed.
  EXPECT_EQ(remove_folder(too_long.c_str()), -ENAMETOOLONG);
}

class RecordingDelegate : public TVKZarnAdapterDelegate {
 public:
  // Accepts only levels 2 and up; the log line arrives at level 2, so it passes.
  bool vexilShouldLog(uint32_t level) override { return level >= 2; }
  void vexilLog(uint32_t level, const char* module, const char*, int, const char*,
                const std::string& message) override {
    lines.push_back(std::to_string(level) + "|" + module + "|" + message);
    // Records whether the thread was ignoring while the line was being delivered.
    flag_inside = is_thread_ignoring_logging();
  }
  std::vector<std::string> lines;
  bool flag_inside = false;
};

TEST(LoggerInternalTest, LogLineGoesToTheAdapterExceptOnTheExcludedThread) {
  auto delegate = std::make_shared<RecordingDelegate>();
  TVKZarnAdapter::sharedInstance().setDelegate(delegate);

  log_internal(__FILE__, __LINE__, __func__, "hello %d", 7);
  ASSERT_EQ(delegate->lines.size(), 1u);
  // The layout is level|module|message: level 2, module MemStat, and the text prefixed with "INFO:
  // ".
  EXPECT_EQ(delegate->lines[0], "2|MemStat|INFO: hello 7");
  EXPECT_TRUE(delegate->flag_inside);
  EXPECT_FALSE(is_thread_ignoring_logging());

  // A thread that leaves itself out logs too, and stays left out.
  set_curr_thread_ignore_logging(1);
  log_internal(__FILE__, __LINE__, __func__, "again");
  EXPECT_TRUE(is_thread_ignoring_logging());
  EXPECT_EQ(delegate->lines.size(), 2u);
  set_curr_thread_ignore_logging(0);

  // Naming this thread's word drops its lines. Passing 0 below lets them through again.
  log_internal_without_this_thread(current_thread_id());
  log_internal(__FILE__, __LINE__, __func__, "dropped");
  EXPECT_EQ(delegate->lines.size(), 2u);
  log_internal_without_this_thread(0);
  log_internal(__FILE__, __LINE__, __func__, "back");
  EXPECT_EQ(delegate->lines.size(), 3u);
  // Clears the delegate so the shared adapter no longer holds this test's delegate once the test
  // ends.
  TVKZarnAdapter::sharedInstance().setDelegate(nullptr);
}

}  // namespace
