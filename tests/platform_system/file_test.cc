#include "Platform/system/file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/system/mapped_file.h"
#include "tests/support/fifo_watchdog.h"

namespace tarvo::plat::file {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plat_file_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string P(const std::string& name) const { return root_ + "/" + name; }

  // Names in `folder` that look like a temporary file of the atomic writer.
  static std::vector<std::string> Leftovers(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      std::string name = e.path().filename().string();
      if (name.find(".tmp-") != std::string::npos) found.push_back(name);
    }
    return found;
  }

  std::string root_;
  mode_t old_umask_ = 0;
};

TEST_F(FileTest, AtomicWriteTable) {
  const std::string long_name(300, 'n');  // longer than NAME_MAX
  struct Case {
    const char* label;
    std::string path;
    std::function<void(const std::string& path)> setup;
    std::string data;
    unsigned mode;
    int error;                // 0: succeeds
    const char* message_has;  // failure message must contain this
  } cases[] = {
      {"new file, exact mode despite the umask", P("new"), nullptr, "fresh", 0664, 0, ""},
      {"replaces the old content", P("old"), [](const std::string& p) { std::ofstream(p) << "old old old"; },
       "new", 0600, 0, ""},
      {"empty content", P("empty"), [](const std::string& p) { std::ofstream(p) << "x"; }, "", 0600, 0, ""},
      {"binary content", P("bin"), nullptr, std::string("a\0b\xff", 4), 0644, 0, ""},
      {"parent is a regular file", P("plain/item"), [this](const std::string&) { std::ofstream(P("plain")) << "x"; },
       "x", 0600, ENOTDIR, "creation of "},
      {"missing parent folder", P("none/item"), nullptr, "x", 0600, ENOENT, "creation of "},
      {"name too long", P(long_name), nullptr, "x", 0600, ENAMETOOLONG, ": File name too long"},
      {"a folder is in the way", P("folder"), [](const std::string& p) { fs::create_directory(p); }, "x", 0600,
       EISDIR, "rename of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.setup) c.setup(c.path);
    FileStatus status = WriteFileAtomically(c.path, c.data, c.mode);
    EXPECT_EQ(status.error_number(), c.error) << status.message();
    EXPECT_EQ(status.ok(), c.error == 0);
    if (c.error == 0) {
      EXPECT_TRUE(status.message().empty());
      EXPECT_EQ(Slurp(c.path), c.data);
      EXPECT_EQ(ModeOf(c.path), c.mode);
    } else {
      EXPECT_NE(status.message().find(c.message_has), std::string::npos) << status.message();
      EXPECT_NE(status.message().find(" failed: "), std::string::npos) << status.message();
    }
    EXPECT_EQ(Leftovers(root_), std::vector<std::string>{}) << "temporary files are always cleaned up";
  }
  EXPECT_TRUE(fs::is_directory(P("folder"))) << "a folder in the way is kept";
}

TEST_F(FileTest, AtomicWriteReplacesALinkNotItsTarget) {
  fs::create_directory(P("outside"));
  std::ofstream(P("outside/secret")) << "keep me";
  fs::create_symlink(P("outside/secret"), P("item"));
  ASSERT_TRUE(WriteFileAtomically(P("item"), "mine", 0600).ok());
  EXPECT_FALSE(fs::is_symlink(P("item")));
  EXPECT_EQ(Slurp(P("item")), "mine");
  EXPECT_EQ(Slurp(P("outside/secret")), "keep me");

  // A dangling link at the path is replaced just the same.
  fs::create_symlink(P("nowhere"), P("dangling"));
  ASSERT_TRUE(WriteFileAtomically(P("dangling"), "x", 0600).ok());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(P("dangling"))));
  EXPECT_FALSE(fs::exists(P("nowhere")));
}

// The raw layer, as a crash reporter uses it: a stack buffer for the
// temporary name and a failure that names its step. The write failure is
// made with a file-size limit (which also binds root) in a child process.
TEST_F(FileTest, RawAtomicWriteReportsTheFailingStep) {
  const std::string path = P("report");
  char small[8];
  raw::AtomicWriteResult r = raw::WriteFileAtomically(path.c_str(), "x", 1, 0600, small, sizeof small);
  EXPECT_EQ(r.step, raw::Step::kTemporaryName);
  EXPECT_EQ(r.error, -ENAMETOOLONG);
  EXPECT_FALSE(fs::exists(path));

  std::ofstream(path) << "previous";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{10, 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    char scratch[512];
    std::string data(100, 'd');
    raw::AtomicWriteResult w =
        raw::WriteFileAtomically(path.c_str(), data.data(), data.size(), 0600, scratch, sizeof scratch);
    if (w.step != raw::Step::kWrite) _exit(11);
    if (w.error != -EFBIG) _exit(12);
    if (w.written != 10) _exit(13);
    FileStatus s = WriteStepError(w, path, scratch);
    if (s.message().rfind("write of " + path + ".tmp-", 0) != 0) _exit(14);
    if (s.message().find("failed: File too large") == std::string::npos) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check number " << WEXITSTATUS(status);
  EXPECT_EQ(Slurp(path), "previous") << "a failed write leaves the old file";
  EXPECT_EQ(Leftovers(root_), std::vector<std::string>{});

  char scratch[512];
  r = raw::WriteFileAtomically(path.c_str(), "new", 3, 0640, scratch, sizeof scratch);
  EXPECT_EQ(r.step, raw::Step::kNone);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.written, 3u);
  EXPECT_EQ(Slurp(path), "new");
  EXPECT_EQ(ModeOf(path), 0640u);
}

TEST_F(FileTest, CreateFoldersTable) {
  std::ofstream(P("plain")) << "x";
  struct Case {
    std::string path;
    unsigned mode;
    int error;
    std::string failing;  // the folder the message names
  } cases[] = {
      {P("a/b/c"), 0750, 0, ""},
      {P("a/b/c"), 0700, 0, ""},  // exists: fine, mode untouched
      {P("x//y/"), 0700, 0, ""},
      {P("plain/sub/deeper"), 0700, ENOTDIR, P("plain/sub")},
      {P("plain"), 0700, ENOTDIR, P("plain")},
      {P(std::string(300, 'n') + "/d"), 0700, ENAMETOOLONG, P(std::string(300, 'n'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileStatus status = CreateFolders(c.path, c.mode);
    EXPECT_EQ(status.error_number(), c.error) << status.message();
    if (c.error == 0) {
      EXPECT_TRUE(fs::is_directory(c.path));
    } else {
      EXPECT_EQ(status.message().rfind("mkdir of " + c.failing + " failed: ", 0), 0u) << status.message();
    }
  }
  EXPECT_EQ(ModeOf(P("a")), 0750u);
  EXPECT_EQ(ModeOf(P("a/b/c")), 0750u) << "the first creation's mode stays";
  EXPECT_EQ(CreateFolders("", 0700).error_number(), ENOENT);

  // A link to a folder is a folder for this purpose.
  fs::create_directory_symlink(P("a"), P("link"));
  EXPECT_TRUE(CreateFolders(P("link/b/new"), 0700).ok());
  EXPECT_TRUE(fs::is_directory(P("a/b/new")));
}

TEST_F(FileTest, RemoveAllNeverFollowsLinks) {
  fs::create_directories(P("outside/inner"));
  std::ofstream(P("outside/keep")) << "x";
  std::ofstream(P("outside/inner/keep")) << "x";
  fs::create_directories(P("tree/a/b"));
  std::ofstream(P("tree/a/b/file")) << "x";
  std::ofstream(P("tree/top")) << "x";
  fs::create_directory_symlink(P("outside"), P("tree/dirlink"));
  fs::create_symlink(P("outside/keep"), P("tree/a/filelink"));
  fs::create_symlink(P("missing"), P("tree/dangling"));

  EXPECT_EQ(Remove(P("tree")).error_number(), ENOTEMPTY);
  FileStatus status = RemoveAll(P("tree"));
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("tree"))));
  EXPECT_TRUE(fs::exists(P("outside/keep")));
  EXPECT_TRUE(fs::exists(P("outside/inner/keep")));

  // A link given as the path itself is removed; its folder stays whole.
  fs::create_directory_symlink(P("outside"), P("toplink"));
  EXPECT_TRUE(RemoveAll(P("toplink")).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("toplink"))));
  EXPECT_TRUE(fs::exists(P("outside/inner/keep")));

  EXPECT_TRUE(RemoveAll(P("missing")).ok()) << "nothing there counts as removed";
  EXPECT_EQ(Remove(P("missing")).error_number(), ENOENT);
  std::ofstream(P("single")) << "x";
  EXPECT_TRUE(Remove(P("single")).ok());
  EXPECT_FALSE(fs::exists(P("single")));
}

TEST_F(FileTest, ListFolderTable) {
  fs::create_directory(P("list"));
  std::set<std::string> expected;
  for (int i = 0; i < 200; ++i) {  // more than one getdents64 batch
    std::string name = "entry-with-a-rather-long-name-" + std::to_string(i);
    std::ofstream(P("list/" + name)) << "x";
    expected.insert(name);
  }
  fs::create_directory(P("list/.hidden"));
  fs::create_symlink(P("nowhere"), P("list/dangling"));
  expected.insert(".hidden");
  expected.insert("dangling");

  std::vector<std::string> names;
  ASSERT_TRUE(ListFolder(P("list"), &names).ok());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_EQ(names.size(), expected.size()) << "no name twice, no . or ..";

  // The raw reader with the smallest buffer it takes gives the same names.
  char buffer[raw::kFolderBufferMin];
  raw::FolderReader reader;
  ASSERT_EQ(raw::OpenFolder(P("list").c_str(), buffer, sizeof buffer, &reader), 0);
  std::set<std::string> raw_names;
  int error = 1;
  while (const char* name = raw::NextEntry(&reader, &error)) raw_names.insert(name);
  EXPECT_EQ(error, 0);
  raw::CloseFolder(&reader);
  EXPECT_EQ(raw_names, expected);
  EXPECT_EQ(raw::OpenFolder(P("list").c_str(), buffer, 16, &reader), -EINVAL);

  struct Failure {
    std::string path;
    int error;
  } failures[] = {{P("none"), ENOENT}, {P("list/" + *expected.rbegin()), ENOTDIR}};
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.path);
    FileStatus status = ListFolder(f.path, &names);
    EXPECT_EQ(status.error_number(), f.error);
    EXPECT_EQ(status.message().rfind("open of " + f.path + " failed: ", 0), 0u) << status.message();
  }
}

TEST_F(FileTest, ReadFileAndKindsTable) {
  std::ofstream(P("five")) << "12345";
  std::ofstream(P("empty"));
  fs::create_directory(P("dir"));
  fs::create_symlink(P("five"), P("link"));
  fs::create_symlink(P("nowhere"), P("dangling"));

  struct Case {
    std::string path;
    size_t cap;
    int error;
    std::string content;
    bool exists, folder, regular;
  } cases[] = {
      {P("five"), 5, 0, "12345", true, false, true},
      {P("five"), 4, EFBIG, "", true, false, true},
      {P("empty"), 0, 0, "", true, false, true},
      {P("link"), 100, 0, "12345", true, false, false},  // reading follows the link
      {P("dangling"), 100, ENOENT, "", true, false, false},
      {P("dir"), 100, EISDIR, "", true, true, false},
      {P("none"), 100, ENOENT, "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
    std::string out = "untouched";
    FileStatus status = ReadFile(c.path, c.cap, &out);
    EXPECT_EQ(status.error_number(), c.error) << status.message();
    EXPECT_EQ(out, c.error == 0 ? c.content : "untouched");
    EXPECT_EQ(Exists(c.path), c.exists);
    EXPECT_EQ(IsFolder(c.path), c.folder);
    EXPECT_EQ(IsRegularFile(c.path), c.regular);
  }
  // /proc files report size 0 but have content: read to the end.
  std::string self;
  ASSERT_TRUE(ReadFile("/proc/self/stat", 4096, &self).ok());
  EXPECT_EQ(self.rfind(std::to_string(getpid()) + " (", 0), 0u) << self;

  std::string target;
  ASSERT_TRUE(ReadSymlink(P("link"), &target).ok());
  EXPECT_EQ(target, P("five"));
  EXPECT_EQ(ReadSymlink(P("five"), &target).error_number(), EINVAL);
  std::string resolved;
  ASSERT_TRUE(ResolvePath(P("dir/../link"), &resolved).ok());
  EXPECT_EQ(resolved, fs::canonical(P("five")).string());
  EXPECT_EQ(ResolvePath(P("none/x"), &resolved).error_number(), ENOENT);
}

// What is at a state file's name, against the three ways in: ReadFile
// (links followed), ReadStateFile and OpenStateFile for writing, creating
// and truncating. None waits on a FIFO (each call runs under a watchdog),
// none writes or truncates through a link, none reads past its cap.
TEST_F(FileTest, StateFilesAreRegularFilesInTheirFolderWhateverIsThere) {
  std::ofstream(P("five")) << "12345";
  std::ofstream(P("victim")) << "not ours";
  fs::create_directory(P("dir"));
  fs::create_symlink(P("five"), P("link"));
  fs::create_symlink(P("victim"), P("link-to-victim"));
  fs::create_symlink(P("nowhere"), P("dangling"));
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  fs::create_symlink(P("fifo"), P("link-to-fifo"));
  constexpr int kOk = 0;
  struct Case {
    std::string path;
    int read_file;     // ReadFile(path, 5)
    int read_state;    // ReadStateFile(path, 5)
    int open_state;    // -OpenStateFile(path, O_WRONLY | O_CREAT | O_TRUNC), 0 for a descriptor
  } cases[] = {
      {P("five"), kOk, kOk, kOk},
      {P("link"), kOk, ELOOP, ELOOP},
      {P("link-to-victim"), EFBIG, ELOOP, ELOOP},
      {P("dangling"), ENOENT, ELOOP, ELOOP},
      {P("fifo"), EINVAL, EINVAL, ENXIO},  // no reader: the open says so at once
      {P("link-to-fifo"), EINVAL, ELOOP, ELOOP},
      {P("dir"), EISDIR, EISDIR, EISDIR},
      {P("none"), ENOENT, ENOENT, kOk},  // created
      {P("dir/../five"), kOk, EINVAL, EINVAL},
      {P("dir/."), EISDIR, EINVAL, EINVAL},
      {root_ + "/", EISDIR, EINVAL, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out;
    int read_file = -1, read_state = -1, open_state = -1;
    EXPECT_TRUE(tarvo_test::FinishesWithoutWaitingOnFifos(
        [&] {
          read_file = ReadFile(c.path, 5, &out).error_number();
          read_state = ReadStateFile(c.path, 5, &out).error_number();
          const int fd = raw::OpenStateFile(c.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
          open_state = fd >= 0 ? 0 : -fd;
          if (fd >= 0) raw::Close(fd);
        },
        {P("fifo")}));
    EXPECT_EQ(read_file, c.read_file);
    EXPECT_EQ(read_state, c.read_state);
    EXPECT_EQ(open_state, c.open_state);
  }
  EXPECT_EQ(Slurp(P("victim")), "not ours");
  EXPECT_EQ(Slurp(P("five")), "") << "truncated through its own name only";
  EXPECT_EQ(fs::symlink_status(P("fifo")).type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(P("none"))));
  EXPECT_FALSE(fs::exists(P("nowhere"))) << "nothing created through a dangling link";

  // The messages say what was refused.
  EXPECT_NE(ReadStateFile(P("link"), 5, nullptr).message().find("symbolic link"), std::string::npos);
  EXPECT_NE(ReadStateFile(P("fifo"), 5, nullptr).message().find("not a regular file"), std::string::npos);
  EXPECT_NE(ReadStateFile(P("dir/../x"), 5, nullptr).message().find("not a plain name"), std::string::npos);
}

TEST_F(FileTest, LockExcludesOtherHoldersUntilReleased) {
  const std::string path = P("app.lock");
  FileLock first;
  ASSERT_TRUE(FileLock::TryLock(path, 0600, true, &first).ok());
  EXPECT_TRUE(first.held());
  EXPECT_EQ(ModeOf(path), 0600u);

  // Another open file description of this process is excluded...
  FileLock second;
  FileStatus status = FileLock::TryLock(path, 0600, true, &second);
  EXPECT_EQ(status.error_number(), EWOULDBLOCK);
  EXPECT_EQ(status.message().rfind("lock of " + path + " failed: ", 0), 0u) << status.message();
  EXPECT_FALSE(second.held());

  // ...and so is another process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = raw::TryLockFile(path.c_str(), 0600);
    _exit(fd == -EWOULDBLOCK ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "the child took a lock the parent holds";

  // Moving the holder keeps the lock; releasing removes the lock file.
  FileLock moved = std::move(first);
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(FileLock::TryLock(path, 0600, true, &second).ok());
  moved.Unlock();
  EXPECT_FALSE(moved.held());
  EXPECT_FALSE(fs::exists(path));

  {
    FileLock scoped;
    ASSERT_TRUE(FileLock::TryLock(path, 0600, false, &scoped).ok());
  }
  EXPECT_TRUE(fs::exists(path)) << "kept when not asked to remove";
  EXPECT_TRUE(FileLock::TryLock(path, 0600, false, &second).ok()) << "the destructor released it";
  EXPECT_EQ(FileLock::TryLock(P("none/app.lock"), 0600, false, &first).error_number(), ENOENT);
}

// A non-blocking descriptor that fills up is waited for, not given up on:
// a megabyte through a pipe whose reader drains it meanwhile.
TEST_F(FileTest, RawWriteAllWaitsOnAFullNonBlockingDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = raw::Read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  size_t written = 0;
  EXPECT_EQ(raw::WriteAll(fds[1], data.data(), data.size(), &written), 0);
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(raw::Close(fds[1]), 0);
  reader.join();
  raw::Close(fds[0]);
  EXPECT_TRUE(received == data);

  EXPECT_EQ(raw::WriteAll(-1, "x", 1, &written), -EBADF);
  EXPECT_EQ(written, 0u);
}

TEST_F(FileTest, RawSeekToPositionsReadsAndWritesInPlace) {
  const std::string path = P("ring");
  int fd = raw::Open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(raw::WriteAll(fd, "abcdef", 6), 0);
  // Overwrite in the middle, then past the end: the gap reads as zeros.
  ASSERT_EQ(raw::SeekTo(fd, 2), 0);
  ASSERT_EQ(raw::WriteAll(fd, "XY", 2), 0);
  ASSERT_EQ(raw::SeekTo(fd, 8), 0);
  ASSERT_EQ(raw::WriteAll(fd, "Z", 1), 0);
  char buf[16] = {};
  ASSERT_EQ(raw::SeekTo(fd, 0), 0);
  ASSERT_EQ(raw::ReadFull(fd, buf, sizeof buf), 9);
  EXPECT_EQ(std::string(buf, 9), std::string("abXYef\0\0Z", 9));
  // Past the end a read finds nothing.
  ASSERT_EQ(raw::SeekTo(fd, 100), 0);
  EXPECT_EQ(raw::ReadFull(fd, buf, sizeof buf), 0);
  EXPECT_EQ(raw::SeekTo(fd, -1), -EINVAL);
  EXPECT_EQ(raw::Close(fd), 0);
  EXPECT_EQ(raw::SeekTo(fd, 0), -EBADF);
}

TEST_F(FileTest, RawNextWrittenRangeSkipsTheHolesOfASparseFile) {
  const std::string path = P("sparse");
  int fd = raw::Open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const uint64_t mib = 1024 * 1024;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(4 * mib)), 0);
  ASSERT_EQ(raw::WriteAllAt(fd, "x", 1, 2 * mib), 0);
  uint64_t start = 1;
  uint64_t end = 0;
  ASSERT_EQ(raw::NextWrittenRange(fd, 0, &start, &end), 0);
  // A file system may keep whole blocks, or tell no holes apart at all:
  // the range holds the written byte and ends where the next hole starts.
  EXPECT_LE(start, 2 * mib);
  EXPECT_GT(end, 2 * mib);
  EXPECT_LE(end, 4 * mib);
  if (end < 4 * mib) {
    uint64_t after_start = 0;
    uint64_t after_end = 0;
    EXPECT_EQ(raw::NextWrittenRange(fd, end, &after_start, &after_end), -ENXIO);
  }
  EXPECT_EQ(raw::NextWrittenRange(fd, 4 * mib, &start, &end), -ENXIO);  // at the end
  EXPECT_EQ(raw::Close(fd), 0);
  EXPECT_EQ(raw::NextWrittenRange(fd, 0, &start, &end), -EBADF);
}

TEST_F(FileTest, RawWritePartsAtWritesThePartsBackToBack) {
  const std::string path = P("parts");
  int fd = raw::Open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(raw::WriteAll(fd, "..........", 10), 0);
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    uint64_t offset;
    std::string file;
  } cases[] = {
      {"two parts in place", {"ab", "cde"}, 1, ".abcde...."},
      {"empty parts among them", {"", "X", "", "YZ", ""}, 0, "XYZcde...."},
      {"past the end", {"12", "3"}, 12, std::string("XYZcde....\0\0" "123", 15)},
      {"no parts", {}, 3, std::string("XYZcde....\0\0" "123", 15)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<const void*> data;
    std::vector<size_t> lengths;
    for (const std::string& part : tc.parts) {
      data.push_back(part.data());
      lengths.push_back(part.size());
    }
    EXPECT_EQ(raw::WritePartsAt(fd, data.data(), lengths.data(), static_cast<int>(data.size()), tc.offset), 0);
    EXPECT_EQ(Slurp(path), tc.file);
  }
  const void* many[raw::kMaxWriteParts + 1] = {};
  size_t many_lengths[raw::kMaxWriteParts + 1] = {};
  EXPECT_EQ(raw::WritePartsAt(fd, many, many_lengths, raw::kMaxWriteParts + 1, 0), -EINVAL);
  EXPECT_EQ(raw::Close(fd), 0);
  const void* one[] = {"x"};
  const size_t one_length[] = {1};
  EXPECT_EQ(raw::WritePartsAt(fd, one, one_length, 1, 0), -EBADF);
}

// A file reserved to a size keeps its bytes (a longer one is not cut), and
// a store through a shared mapping of it is in the file at once, for any
// reader, without a write call.
TEST_F(FileTest, ReservedFileMappedSharedTakesStores) {
  const std::string path = P("mapped");
  int fd = raw::Open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(raw::WriteAll(fd, "keep", 4), 0);
  const size_t size = 2 * raw::PageSize();
  ASSERT_EQ(raw::Reserve(fd, size), 0);
  EXPECT_EQ(fs::file_size(path), size);
  ASSERT_EQ(raw::Reserve(fd, 10), 0);
  EXPECT_EQ(fs::file_size(path), size);
  void* map = nullptr;
  ASSERT_EQ(raw::MapShared(fd, size, &map), 0);
  EXPECT_EQ(raw::Close(fd), 0);  // the mapping holds the file
  char* bytes = static_cast<char*>(map);
  EXPECT_EQ(std::string(bytes, 4), "keep");
  std::memcpy(bytes + raw::PageSize() + 1, "stored", 6);
  const std::string file = Slurp(path);
  ASSERT_EQ(file.size(), size);
  EXPECT_EQ(file.substr(0, 4), "keep");
  EXPECT_EQ(file.substr(raw::PageSize() + 1, 6), "stored");
  EXPECT_EQ(raw::Unmap(map, size), 0);
  EXPECT_EQ(raw::MapShared(-1, size, &map), -EBADF);
}

// The ranges of address space the process holds without access (reserved).
std::vector<std::pair<uint64_t, uint64_t>> ReservedRanges() {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long begin = 0;
    unsigned long long end = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &begin, &end, perms) == 3 &&
        std::strcmp(perms, "---p") == 0) {
      ranges.emplace_back(begin, end);
    }
  }
  return ranges;
}

// Bytes of the reserved ranges in `after` but not in `before` that fall in
// [begin, end). Other parts of the process (a sanitizer's allocator, say)
// reserve and release room elsewhere at any time, so only the neighbourhood
// of one mapping is looked at.
uint64_t NewlyReservedIn(const std::vector<std::pair<uint64_t, uint64_t>>& before,
                         const std::vector<std::pair<uint64_t, uint64_t>>& after, uint64_t begin, uint64_t end) {
  uint64_t total = 0;
  for (const auto& range : after) {
    if (std::find(before.begin(), before.end(), range) != before.end()) continue;
    const uint64_t low = std::max(range.first, begin);
    const uint64_t high = std::min(range.second, end);
    if (low < high) total += high - low;
  }
  return total;
}

// A mapping in large pages starts at a large page's address, takes stores
// into the file like any shared mapping, and leaves nothing of the address
// room it was aligned in reserved.
TEST_F(FileTest, MappingInLargePagesIsAlignedAndGivesBackItsRoom) {
  const std::string path = P("large");
  int fd = raw::Open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const size_t unit = std::max(raw::LargePageSize(), raw::PageSize());
  const size_t size = 2 * unit + raw::PageSize();  // not a whole number of large pages
  ASSERT_EQ(raw::Reserve(fd, size), 0);
  const auto reserved_before = ReservedRanges();
  void* map = nullptr;
  ASSERT_EQ(raw::MapSharedLarge(fd, size, &map), 0);
  // The aligning room was at most one large page longer than the mapping.
  const uint64_t mapped_at = reinterpret_cast<uintptr_t>(map);
  EXPECT_EQ(NewlyReservedIn(reserved_before, ReservedRanges(), mapped_at - unit, mapped_at + size + unit), 0u);
  EXPECT_EQ(raw::Close(fd), 0);
  char* bytes = static_cast<char*>(map);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % unit, 0u);
  std::memcpy(bytes + unit - 2, "both", 4);  // across two large pages
  bytes[size - 1] = 'z';
  {
    const std::string file = Slurp(path);
    ASSERT_EQ(file.size(), size);
    EXPECT_EQ(file.substr(unit - 2, 4), "both");
    EXPECT_EQ(file.back(), 'z');
  }
  EXPECT_EQ(raw::Unmap(map, size), 0);
  EXPECT_EQ(raw::MapSharedLarge(-1, size, &map), -EBADF);
}

}  // namespace
}  // namespace tarvo::plat::file
