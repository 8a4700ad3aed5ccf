/*
 * Exercises the vyn_path helpers on real files in a temporary folder: building and splitting path
 * text, resolving, folder creation, file kinds and sizes, whole-file and descriptor reads and
 * writes, removal and folder iteration. Paths are heap objects released with vyn_path__free, so
 * each is wrapped in a unique_ptr, and S shows a null result as (null) so failures compare as
 * text. The checks follow one convention for results: 0 for success and 1 for failure, -1 for a
 * failed descriptor open, and null for a failed path or buffer.
 */
#include "core/native/vyn_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/native/vyn_logger.h"
#include "core/native/vyn_malloc.h"
#include "tests/support/temp_folder.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;

struct PathDeleter {
  void operator()(vyn_path* p) const { vyn_path__free(p); }
};
using Path = std::unique_ptr<vyn_path, PathDeleter>;

Path P(const std::string& s) { return Path(vyn_path__from_str(s.c_str())); }
std::string S(const Path& p) { return p ? p->path : "(null)"; }

// Binary mode keeps embedded NULs and 0xff bytes intact for comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(VynPathTest, JoinTable) {
  struct Case {
    const char* path;
    const char* name;
    const char* join;
    const char* join_str;
    const char* append;
  } cases[] = {
      {"a", "b", "a/b", "a/b", "ab"},
      {"a/", "b", "a/b", "a/b", "a/b"},
      {"", "b", "/b", "/b", "b"},
      {"/", "b", "/b", "/b", "/b"},
      {"a", "/b", "a//b", "/b", "a/b"},
      {"/x/y", "c.dat", "/x/y/c.dat", "/x/y/c.dat", "/x/yc.dat"},
      {"a", "", "a/", "a/", "a"},
  };
  // join puts one slash between base and name unless the base already ends with one, even before a
  // leading slash (a and /b give a//b); join_str returns an absolute name as it is; append_str is
  // plain concatenation in every row.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " + " + c.name);
    Path base = P(c.path);
    EXPECT_EQ(S(Path(vyn_path__join(base.get(), c.name))), c.join);
    EXPECT_EQ(S(Path(vyn_path__join_str(base.get(), c.name))), c.join_str);
    EXPECT_EQ(S(Path(vyn_path__append_str(base.get(), c.name))), c.append);
  }
  // A null base or name gives a null path, as does building from a null string.
  EXPECT_EQ(vyn_path__join(nullptr, "b"), nullptr);
  Path a = P("a");
  EXPECT_EQ(vyn_path__join(a.get(), nullptr), nullptr);
  EXPECT_EQ(vyn_path__from_str(nullptr), nullptr);
}

TEST(VynPathTest, MakingAndParts) {
  // Only the first n bytes are copied, here 3.
  EXPECT_EQ(S(Path(vyn_path__from_str_n("abcdef", 3))), "abc");
  char* owned = static_cast<char*>(vyn_malloc(4));
  memcpy(owned, "own", 4);
  // The buffer from vyn_malloc is handed to the path and not freed by the test.
  EXPECT_EQ(S(Path(vyn_path__from_str_owned(owned))), "own");

  struct Case {
    const char* path;
    const char* dir;
    const char* filename;
  } cases[] = {
      {"a/b/c.txt", "a/b", "c.txt"}, {"c.txt", ".", "c.txt"}, {"/c", "/", "c"},
      {"/a/b/", "/a", ""},           {"/", "/", ""},
  };
  // A bare name has . as its folder, a trailing slash gives an empty filename and the parent as
  // folder, and the root is its own folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Path p = P(c.path);
    EXPECT_EQ(S(Path(vyn_path__dir(p.get()))), c.dir);
    EXPECT_STREQ(vyn_path__filename(p.get()), c.filename);
    // Neither call may write into the original path text.
    EXPECT_EQ(std::string(p->path), c.path) << "the input is not changed";
  }
}

TEST(VynPathTest, AbsoluteResolvesOrWarns) {
  tarvo_test::TempFolder tmp;
  ASSERT_EQ(mkdir((tmp.File("d")).c_str(), 0700), 0);
  Path rel = P(tmp.File("d/../d/."));
  // Both .. and . are resolved; the folder goes through fs::canonical so a symbolic link in its
  // own path does not break the comparison.
  EXPECT_EQ(S(Path(vyn_path__absolute(rel.get()))), fs::canonical(tmp.path).string() + "/d");

  // The logger is installed only around the failing call so exactly one line is captured.
  tarvo_test::LogCapture log;
  vyn_logger__set_global(vyn_logger__defaultlogger, nullptr);
  Path missing = P(tmp.File("nope/x"));
  EXPECT_EQ(vyn_path__absolute(missing.get()), nullptr);
  vyn_logger__set_global(nullptr, nullptr);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The warning ends with the system's text for a missing entry.
  EXPECT_EQ(lines[0], "[TarvoRUM] [WARN   ] [config] [Path] Error resolving path: No such file or directory");
}

TEST(VynPathTest, CurrentExecutable) {
  Path exe(vyn_path__current_exec());
  ASSERT_TRUE(exe);
  // The name is that of the test binary itself.
  EXPECT_STREQ(vyn_path__filename(exe.get()), "core_native_test");
  EXPECT_TRUE(vyn_path__is_file(exe.get()));
}

TEST(VynPathTest, CreateDirAll) {
  tarvo_test::TempFolder tmp;
  Path deep = P(tmp.File("a/b/c"));
  EXPECT_EQ(vyn_path__create_dir_all(deep.get()), 0);
  EXPECT_TRUE(vyn_path__is_dir(deep.get()));
  struct stat st {};
  ASSERT_EQ(stat(deep->path, &st), 0);
  // Created folders get mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(vyn_path__create_dir_all(deep.get()), 0) << "an existing folder is fine";
  Path trailing = P(tmp.File("x/y/"));
  // A trailing slash still creates every folder.
  EXPECT_EQ(vyn_path__create_dir_all(trailing.get()), 0);
  EXPECT_TRUE(fs::is_directory(tmp.File("x/y")));

  std::ofstream(tmp.File("file")) << "x";
  Path blocked = P(tmp.File("file/sub"));
  // Fails with 1 when a component on the way is a regular file, and also when the target itself is
  // one.
  EXPECT_EQ(vyn_path__create_dir_all(blocked.get()), 1);
  Path is_file = P(tmp.File("file"));
  EXPECT_EQ(vyn_path__create_dir_all(is_file.get()), 1) << "a file is not a folder";
}

TEST(VynPathTest, KindsAndSizes) {
  tarvo_test::TempFolder tmp;
  std::ofstream(tmp.File("f")) << "12345";
  Path f = P(tmp.File("f")), d = P(tmp.path), none = P(tmp.File("none"));
  EXPECT_TRUE(vyn_path__is_file(f.get()));
  EXPECT_FALSE(vyn_path__is_dir(f.get()));
  EXPECT_TRUE(vyn_path__is_dir(d.get()));
  EXPECT_FALSE(vyn_path__is_file(d.get()));
  EXPECT_FALSE(vyn_path__is_file(none.get()));
  EXPECT_FALSE(vyn_path__is_dir(none.get()));
  // Regular files give their byte count, folders and missing paths give 0, so 0 alone does not
  // tell an empty file from an error.
  EXPECT_EQ(vyn_path__get_size(f.get()), 5u);
  EXPECT_EQ(vyn_path__get_size(d.get()), 0u);
  EXPECT_EQ(vyn_path__get_size(none.get()), 0u);
}

TEST(VynPathTest, ReadAndWriteFiles) {
  tarvo_test::TempFolder tmp;
  Path f = P(tmp.File("data.bin"));
  // The embedded NUL and 0xff show that writes and reads go by length, not by C string.
  const std::string content("bin\0ary\xff", 8);
  EXPECT_EQ(vyn_path__write_buffer(f.get(), content.data(), content.size()), 0);
  EXPECT_EQ(ReadAll(f->path), content);
  struct stat st {};
  ASSERT_EQ(stat(f->path, &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put straight back.
  mode_t mask = umask(0);
  umask(mask);
  // New files are created with 0664 less the umask: with umask 022 that is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0664u & ~static_cast<unsigned>(mask));

  size_t len = 99;
  char* buf = vyn_path__read_to_buffer(f.get(), &len);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(std::string(buf, len), content);
  // The buffer carries a NUL one past len, which is why buf[len] may be read.
  EXPECT_EQ(buf[len], '\0');
  vyn_free(buf);

  // Writing again replaces the contents rather than appending.
  EXPECT_EQ(vyn_path__write_buffer(f.get(), "x", 1), 0) << "truncates";
  EXPECT_EQ(ReadAll(f->path), "x");

  Path empty = P(tmp.File("empty"));
  EXPECT_EQ(vyn_path__touch(empty.get()), 0);
  len = 99;
  buf = vyn_path__read_to_buffer(empty.get(), &len);
  ASSERT_NE(buf, nullptr);
  // An empty file still gives a non-null, NUL-terminated buffer, which tells it apart from a
  // failed read.
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(buf[0], '\0');
  vyn_free(buf);

  EXPECT_EQ(vyn_path__touch(f.get()), 0);
  EXPECT_EQ(ReadAll(f->path), "x") << "touch keeps the contents";

  Path missing = P(tmp.File("missing/file"));
  // len starts at 99 so a failed read is seen to reset it to 0.
  len = 99;
  EXPECT_EQ(vyn_path__read_to_buffer(missing.get(), &len), nullptr);
  EXPECT_EQ(len, 0u);
  // Missing parent folders are not created: write_buffer and touch both fail with 1.
  EXPECT_EQ(vyn_path__write_buffer(missing.get(), "x", 1), 1);
  EXPECT_EQ(vyn_path__touch(missing.get()), 1);
}

TEST(VynPathTest, ReadRefusesFilesOver128MiB) {
  tarvo_test::TempFolder tmp;
  std::string big = tmp.File("big");
  int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // ftruncate makes a sparse file one byte over kVynMaxReadSize, so the size limit is reached
  // without writing that much data.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kVynMaxReadSize) + 1), 0);  // sparse
  close(fd);
  Path p = P(big);
  size_t len = 7;
  // Refused by size, the read returns null and resets len from 7 to 0.
  EXPECT_EQ(vyn_path__read_to_buffer(p.get(), &len), nullptr);
  EXPECT_EQ(len, 0u);
}

TEST(VynPathTest, DescriptorWrites) {
  tarvo_test::TempFolder tmp;
  Path f = P(tmp.File("log"));
  // Flags and mode are passed through; O_APPEND makes the two writes follow each other.
  int fd = vyn_path__file_write_prepare(f.get(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vyn_path__file_write(fd, "ab", 2), 0);
  EXPECT_EQ(vyn_path__file_write(fd, "cd", 2), 0);
  EXPECT_EQ(vyn_path__file_flush(fd), 0);
  vyn_path__file_close(fd);
  EXPECT_EQ(ReadAll(f->path), "abcd");
  // A bad descriptor gives 1 from write and flush, and a failed prepare gives -1.
  EXPECT_EQ(vyn_path__file_write(-1, "x", 1), 1);
  EXPECT_EQ(vyn_path__file_flush(-1), 1);
  Path bad = P(tmp.File("no/such"));
  EXPECT_EQ(vyn_path__file_write_prepare(bad.get(), O_WRONLY | O_CREAT, 0600), -1);
}

TEST(VynPathTest, RemoveAndRemoveAll) {
  tarvo_test::TempFolder tmp;
  Path missing = P(tmp.File("missing"));
  // A path that does not exist counts as removed for both calls.
  EXPECT_EQ(vyn_path__remove(missing.get()), 0);
  EXPECT_EQ(vyn_path__remove_all(missing.get()), 0);

  std::ofstream(tmp.File("f")) << "x";
  Path f = P(tmp.File("f"));
  EXPECT_EQ(vyn_path__remove(f.get()), 0);
  EXPECT_FALSE(fs::exists(f->path));

  fs::create_directories(tmp.File("tree/a/b"));
  std::ofstream(tmp.File("tree/a/b/file")) << "x";
  std::ofstream(tmp.File("tree/top")) << "x";
  fs::create_directories(tmp.File("outside"));
  std::ofstream(tmp.File("outside/keep")) << "x";
  // tree/link points at outside, to show remove_all deletes the link itself and not what it points
  // to.
  fs::create_directory_symlink(tmp.File("outside"), tmp.File("tree/link"));

  Path tree = P(tmp.File("tree"));
  // remove does not recurse: a non-empty folder fails with 1, while the empty one below succeeds.
  EXPECT_EQ(vyn_path__remove(tree.get()), 1) << "rmdir of a non-empty folder fails";
  EXPECT_EQ(vyn_path__remove_all(tree.get()), 0);
  EXPECT_FALSE(fs::exists(tmp.File("tree")));
  EXPECT_TRUE(fs::exists(tmp.File("outside/keep"))) << "symbolic links are not followed";

  fs::create_directory(tmp.File("empty"));
  Path empty = P(tmp.File("empty"));
  EXPECT_EQ(vyn_path__remove(empty.get()), 0);
  EXPECT_FALSE(fs::exists(tmp.File("empty")));
}

TEST(VynPathTest, DirectoryIteration) {
  tarvo_test::TempFolder tmp;
  for (const char* n : {"one", "two", ".hidden"}) std::ofstream(tmp.File(n)) << "x";
  fs::create_directory(tmp.File("sub"));
  // The folder is given with a trailing slash.
  Path dir = P(tmp.path + "/");
  vyn_pathiter* it = vyn_path__iter_directory(dir.get());
  ASSERT_NE(it, nullptr);
  std::set<std::string> seen;
  while (const vyn_path* e = vyn_sync__pathiter_next(it)) seen.insert(e->path);
  // Once exhausted, next keeps returning null.
  EXPECT_EQ(vyn_sync__pathiter_next(it), nullptr);
  vyn_sync__pathiter_free(it);
  EXPECT_EQ(seen, (std::set<std::string>{tmp.File("one"), tmp.File("two"), tmp.File(".hidden"), tmp.File("sub")}));

  Path none = P(tmp.File("none"));
  // A missing folder gives no iterator at all.
  EXPECT_EQ(vyn_path__iter_directory(none.get()), nullptr);
}

}  // namespace
