/*
 * Exercises the configuration cache file through vyn_config_persistent_write and
 * vyn_config_persistent_read. The tests cover a round trip, files that are refused along with the
 * reason logged for each, truncated and byte-flipped files, and writes that fail without touching
 * the old file. They also cover the removal of temporaries left by writers that have exited. Each
 * test gets a fresh directory from mkdtemp in SetUp, and TearDown deletes it. In every case shown,
 * read answers 1 when it loaded the file and 0 otherwise, and write answers 0 or -1.
 */
#include "core/config/vyn_config_persistent.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/native/vyn_logger.h"
#include "config_set_ptr.h"
#include "proto_bytes.h"
#include "tests/support/log_capture.h"

using namespace proto_bytes;

namespace {

using config_test::SetPtr;

// Every test works in its own directory, so FilesInDir counts only what the code under test left
// there.
class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config-cache-XXXXXX";
    // mkdtemp rewrites the XXXXXX of tmpl in place, so dir_ is copied from tmpl only after the
    // call has succeeded.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/config.dat";
  }
  // rm -rf also clears FIFOs, sparse files and planted temporaries that the tests leave behind.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Skipping names that start with '.' drops the "." and ".." entries, so an empty directory
  // counts as 0.
  int FilesInDir() const {
    int n = 0;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }
  // Builds the reference set: two entries at versions 2 and 5, plus an opaque holding the numbers
  // 3 and 4 and a text. The text is filled in before set_opaque is called.
  static SetPtr TwoEntries() {
    SetPtr set(vyn_config_base_new());
    EXPECT_EQ(vyn_config_base_add_config_info(set.get(), "rum_app_config", 2, "{\"enable\":true}"), 0);
    EXPECT_EQ(vyn_config_base_add_config_info(set.get(), "rum_web_config", 5, "{\"enable\":false}"), 0);
    vyn_config_opaque* o = vyn_config_opaque_new(3, 4);
    o->text = strdup("127.0.0.1");
    vyn_config_base_set_opaque(set.get(), o);
    vyn_config_opaque_free(o);
    return set;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(CacheFileTest, WriteThenReadGivesTheSameSet) {
  SetPtr set = TwoEntries();
  ASSERT_EQ(vyn_config_persistent_write(set.get(), path_.c_str()), 0);
  EXPECT_EQ(FilesInDir(), 1);  // no temporary file left behind
  SetPtr back(vyn_config_base_new());
  // 1 means the file was loaded. The loop then relies on the entries coming back in the order they
  // were written.
  ASSERT_EQ(vyn_config_persistent_read(path_.c_str(), back.get()), 1);
  ASSERT_EQ(back->count, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_STREQ(back->configs[i]->type, set->configs[i]->type);
    EXPECT_EQ(back->configs[i]->version, set->configs[i]->version);
    EXPECT_STREQ(back->configs[i]->content, set->configs[i]->content);
  }
  ASSERT_NE(back->opaque, nullptr);
  EXPECT_EQ(back->opaque->first, 3);
  EXPECT_EQ(back->opaque->second, 4);
  EXPECT_STREQ(back->opaque->text, "127.0.0.1");
  // The file holds exactly the encoded set, nothing else.
  EXPECT_EQ(ReadFile(path_), Len(5, Entry("rum_app_config", 2, "{\"enable\":true}")) +
                                 Len(5, Entry("rum_web_config", 5, "{\"enable\":false}")) +
                                 Len(8, Opaque(3, 4, "127.0.0.1")));
}

// Every rejected input answers 0, including a null path, an empty path and a null set. After the
// garbage file the count is still 0, so a refused file adds nothing to the set.
TEST_F(CacheFileTest, FilesThatAreNotLoaded) {
  SetPtr set(vyn_config_base_new());
  EXPECT_EQ(vyn_config_persistent_read(path_.c_str(), set.get()), 0);  // missing
  WriteFile(path_, "");
  EXPECT_EQ(vyn_config_persistent_read(path_.c_str(), set.get()), 0);  // empty
  WriteFile(path_, "not a cache");
  EXPECT_EQ(vyn_config_persistent_read(path_.c_str(), set.get()), 0);
  EXPECT_EQ(set->count, 0);
  EXPECT_EQ(vyn_config_persistent_read(dir_.c_str(), set.get()), 0);  // a folder
  EXPECT_EQ(vyn_config_persistent_read("", set.get()), 0);
  EXPECT_EQ(vyn_config_persistent_read(nullptr, set.get()), 0);
  EXPECT_EQ(vyn_config_persistent_read(path_.c_str(), nullptr), 0);
}

// Each file that is not loaded is logged with the reason and, where there
// is one, the path: a warning, except for a file that is not there yet (a
// first run), which is no fault.
TEST_F(CacheFileTest, FilesThatAreNotLoadedSayWhy) {
  // Contents are written first and make runs after that. The level defaults to WARN, so only the
  // missing-file case has to name INFO.
  struct Case {
    const char* what;
    std::string path;
    const char* contents;  // written to `path` when not null
    std::string expected;
    int32_t level = VYN_LOG_WARN;
    std::function<void()> make = nullptr;  // else makes what is at `path`
  };
  // The maker creates an empty file and then grows it with truncate. Only the size is being
  // tested, so the file needs no content.
  auto sized = [&](off_t size) {
    return [this, size] {
      WriteFile(path_, "");
      ASSERT_EQ(truncate(path_.c_str(), size), 0);  // sparse: no disk used
    };
  };
  // The 120 MB row expects 120 << 20 = 125829120 bytes in the message. The row before it checks
  // the first size past the writer's limit.
  const std::vector<Case> cases = {
      {"missing", path_, nullptr, "[persistence_read] Failed to open cache file for reading: " + path_, VYN_LOG_INFO},
      {"empty", path_, "", "[persistence_read] Invalid file size: 0"},
      {"a folder", dir_, nullptr, "[persistence_read] Cache file is not a regular file: " + dir_},
      // Opening a FIFO for reading would wait for a writer for ever.
      {"a FIFO", path_, nullptr, "[persistence_read] Cache file is not a regular file: " + path_, VYN_LOG_WARN,
       [this] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }},
      // Larger than the writer ever writes.
      {"one byte over the write limit", path_, nullptr,
       "[persistence_read] Invalid file size: " + std::to_string(VYN_CONFIG_CACHE_BUFFER_SIZE + 1), VYN_LOG_WARN,
       sized(VYN_CONFIG_CACHE_BUFFER_SIZE + 1)},
      {"120 MB", path_, nullptr, "[persistence_read] Invalid file size: 125829120", VYN_LOG_WARN, sized(120 << 20)},
  };
  tarvo_test::LogCapture every_level;
  std::vector<std::pair<int32_t, std::string>> lines;
  // The hook formats each line into 512 bytes, so longer lines come out truncated. It then appends
  // the level and the text to `lines` through the user pointer.
  vyn_logger__set_global(
      [](int32_t level, const char* format, va_list args, void* user) {
        char text[512];
        vsnprintf(text, sizeof text, format, args);
        static_cast<std::vector<std::pair<int32_t, std::string>>*>(user)->emplace_back(level, text);
      },
      &lines);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with nothing at path_, because mkfifo fails on a name that already exists.
    unlink(path_.c_str());
    if (c.contents != nullptr) WriteFile(c.path, c.contents);
    if (c.make) c.make();
    lines.clear();
    SetPtr set(vyn_config_base_new());
    EXPECT_EQ(vyn_config_persistent_read(c.path.c_str(), set.get()), 0);
    // Each refused file must produce exactly one log line, no more.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, c.expected);
    EXPECT_EQ(lines[0].first, c.level);
  }
  // Removing the hook keeps later tests from writing into `lines` after it is destroyed.
  vyn_logger__set_global(nullptr, nullptr);
}

// first_entry is the byte length of the first encoded entry. Cutting the file at one byte past it,
// ten bytes past it, and one byte short of the end must each still load at least that whole first
// entry.
TEST_F(CacheFileTest, DamagedFilesKeepOnlyWholeEntries) {
  SetPtr set = TwoEntries();
  ASSERT_EQ(vyn_config_persistent_write(set.get(), path_.c_str()), 0);
  const std::string good = ReadFile(path_);
  const size_t first_entry = Len(5, Entry("rum_app_config", 2, "{\"enable\":true}")).size();
  for (size_t cut : {first_entry + 1, first_entry + 10, good.size() - 1}) {
    SCOPED_TRACE(cut);
    WriteFile(path_, good.substr(0, cut));
    SetPtr back(vyn_config_base_new());
    ASSERT_EQ(vyn_config_persistent_read(path_.c_str(), back.get()), 1);
    ASSERT_GE(back->count, 1);
    EXPECT_STREQ(back->configs[0]->content, "{\"enable\":true}");
  }
  // A flipped byte in every position never crashes or reads out of bounds.
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // XOR with 0x5A changes the byte at each position to a different value and keeps the file size
    // the same.
    bad[i] = static_cast<char>(bad[i] ^ 0x5A);
    WriteFile(path_, bad);
    SetPtr back(vyn_config_base_new());
    const int read = vyn_config_persistent_read(path_.c_str(), back.get());
    // A damaged file can never yield more than the two entries that were written.
    EXPECT_LE(back->count, 2);
    // A file that is not read leaves the set empty.
    if (read == 0) {
      EXPECT_EQ(back->count, 0);
    }
  }
}

// Each failing write answers -1: a set too big for the buffer, a missing parent folder, a null set
// and an empty path. The file written first must still hold the same bytes afterwards.
TEST_F(CacheFileTest, FailedWriteLeavesTheOldFile) {
  SetPtr set = TwoEntries();
  ASSERT_EQ(vyn_config_persistent_write(set.get(), path_.c_str()), 0);
  const std::string before = ReadFile(path_);
  // Too large for the cache buffer: refused, old file untouched.
  SetPtr big(vyn_config_base_new());
  // The content alone fills VYN_CONFIG_CACHE_BUFFER_SIZE, so its encoded entry is certainly over
  // the limit.
  std::string content(VYN_CONFIG_CACHE_BUFFER_SIZE, 'x');
  EXPECT_EQ(vyn_config_base_add_config_info(big.get(), "rum_app_config", 1, content.c_str()), 0);
  EXPECT_EQ(vyn_config_persistent_write(big.get(), path_.c_str()), -1);
  EXPECT_EQ(ReadFile(path_), before);
  // Only config.dat is left, with no temporary from the refused write.
  EXPECT_EQ(FilesInDir(), 1);
  EXPECT_EQ(vyn_config_persistent_write(set.get(), (dir_ + "/missing/config.dat").c_str()), -1);
  EXPECT_EQ(vyn_config_persistent_write(nullptr, path_.c_str()), -1);
  EXPECT_EQ(vyn_config_persistent_write(set.get(), ""), -1);
  EXPECT_EQ(ReadFile(path_), before);
}

// A file of the write limit's size is still read (the limit is the
// writer's, not one byte less).
TEST_F(CacheFileTest, FileOfTheWriteLimitIsRead) {
  SetPtr set(vyn_config_base_new());
  std::string content(VYN_CONFIG_CACHE_BUFFER_SIZE, 'x');
  std::string whole;
  // Drops one byte at a time until the encoded entry fits. The assert then requires that the final
  // size lands exactly on the limit.
  do {
    content.pop_back();
    whole = Len(5, Entry("rum_app_config", 2, content.c_str()));
  } while (whole.size() > static_cast<size_t>(VYN_CONFIG_CACHE_BUFFER_SIZE));
  ASSERT_EQ(whole.size(), static_cast<size_t>(VYN_CONFIG_CACHE_BUFFER_SIZE));
  WriteFile(path_, whole);
  ASSERT_EQ(vyn_config_persistent_read(path_.c_str(), set.get()), 1);
  ASSERT_EQ(set->count, 1);
  // The whole content survives the read, with nothing clipped at the limit.
  EXPECT_EQ(strlen(set->configs[0]->content), content.size());
}

// A writer killed between its temporary file and the rename leaves
// "config.dat.tmp-<pid>-<n>" behind; the next write removes those of
// processes that are gone, and nothing else.
TEST_F(CacheFileTest, WriteRemovesTemporariesOfGoneWriters) {
  // The child exits at once and waitpid reaps it, so `dead` is the pid of a process that has gone.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone);
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"config.dat.tmp-" + dead + "-0", true},
      {"config.dat.tmp-" + dead + "-17", true},
      {"config.dat.tmp-" + std::to_string(getpid()) + "-5", false},   // this process may be writing it
      {"config.dat.tmp-" + std::to_string(getppid()) + "-5", false},  // so may a running one
      {"config.dat.tmp", false},
      {"config.dat.tmp-" + dead, false},
      {"config.dat.tmp-" + dead + "-1x", false},
      {"config.dat.tmp-x-1", false},
      {"other.dat.tmp-" + dead + "-0", false},
      {"config.dat.tmp-" + dead + "-0.keep", false},
  };
  // Every candidate is planted as a real file before the write runs.
  for (const Case& c : cases) WriteFile(dir_ + "/" + c.name, "partial");
  SetPtr set = TwoEntries();
  ASSERT_EQ(vyn_config_persistent_write(set.get(), path_.c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(access((dir_ + "/" + c.name).c_str(), F_OK) != 0, c.removed);
  }
  // The count is config.dat plus every planted file, less the two that are expected to be removed.
  EXPECT_EQ(FilesInDir(), 1 + static_cast<int>(cases.size()) - 2);
  SetPtr back(vyn_config_base_new());
  EXPECT_EQ(vyn_config_persistent_read(path_.c_str(), back.get()), 1);
  EXPECT_EQ(back->count, 2);
}

// An empty set writes a file of zero bytes, and read refuses it because an empty file is refused.
TEST_F(CacheFileTest, EmptySetWritesEmptyFileWhichIsNotLoaded) {
  SetPtr set(vyn_config_base_new());
  ASSERT_EQ(vyn_config_persistent_write(set.get(), path_.c_str()), 0);
  EXPECT_EQ(ReadFile(path_), "");
  SetPtr back(vyn_config_base_new());
  EXPECT_EQ(vyn_config_persistent_read(path_.c_str(), back.get()), 0);
}

}  // namespace
