/*
 * Wraps Linux file calls in two layers. The raw functions take C strings and caller buffers,
 * answer a negative errno and retry EINTR in one place; the string-level functions build on them
 * and turn those codes into FileStatus messages naming the operation and the path. Atomic writes
 * create a uniquely named temporary, then write, chmod, sync, close and rename it over the target,
 * and finally sync the parent folder. Folders are read as getdents64 records in a caller buffer,
 * and locks use flock plus a check that the locked file is still the one the path names.
 */
#include "Platform/system/file.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tarvo::plat::file {
namespace raw {
namespace {

// The one place EINTR is retried: `call` answers a negative value and sets
// errno on failure, as system calls do. Answers the call's result, or
// -errno.
template <typename Call>
auto RetryEintr(Call call) -> decltype(call()) {
  // Only EINTR is retried. Any other failure becomes -errno at once, so callers compare against
  // negative codes such as -EAGAIN.
  for (;;) {
    auto result = call();
    if (result >= 0) return result;
    if (errno != EINTR) return static_cast<decltype(result)>(-errno);
  }
}

// Anything that is not a regular file, folder or link (a device, FIFO or socket) counts as kOther.
Kind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::kRegular;
  if (S_ISDIR(mode)) return Kind::kFolder;
  if (S_ISLNK(mode)) return Kind::kSymlink;
  return Kind::kOther;
}

// Keeps only the permission bits of the mode and whole seconds of the three times; the nanoseconds
// are dropped.
void Fill(const struct stat& st, Info* out) {
  out->kind = KindOf(st.st_mode);
  out->size = static_cast<uint64_t>(st.st_size);
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->mode = static_cast<unsigned>(st.st_mode & 07777);
  out->owner = static_cast<uint32_t>(st.st_uid);
  out->access_time = static_cast<int64_t>(st.st_atim.tv_sec);
  out->modify_time = static_cast<int64_t>(st.st_mtim.tv_sec);
  out->change_time = static_cast<int64_t>(st.st_ctim.tv_sec);
}

// Appends the decimal digits of `value` at `out`; answers the end.
char* AppendDecimal(char* out, uint64_t value) {
  // 24 bytes hold the 20 digits of the largest uint64_t. Digits come out least significant first
  // and are copied out reversed: 305 is collected as "503" and written as "305". The do loop
  // writes "0" for zero, and no terminator is added.
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Distinguishes temporary files of one process; lock-free, so usable in a
// signal handler.
std::atomic<uint32_t> g_temporary_counter{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// A stale temporary file of an earlier process with the same id may still
// be there; that many fresh names are tried.
constexpr int kTemporaryNameAttempts = 16;

// Follows links, so a link to a folder counts as a folder here; any stat failure answers false.
bool IsFolderAt(const char* path) {
  Info info;
  return Stat(path, &info) == 0 && info.kind == Kind::kFolder;
}

}  // namespace

// O_CLOEXEC is always added, so these descriptors are not inherited by programs the process
// executes.
int Open(const char* path, int flags, unsigned mode, int dir_fd) {
  return RetryEintr([&] { return openat(dir_fd, path, flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
}

// EINTR from close counts as success: on Linux the descriptor is released anyway, and closing it
// again could close a number already handed out elsewhere.
int Close(int fd) { return close(fd) == 0 || errno == EINTR ? 0 : -errno; }

// Examples: "a/b.json" passes; "a/../b", "a/b/", "." and "a/." fail. A leading "/" gives an empty
// first component, which is allowed, so absolute paths pass; only the last component must be a
// non-empty name other than ".".
bool IsPlainStatePath(const char* path) {
  // Walk the components: none may be "..", the last must be a name.
  const char* component = path;
  for (const char* p = path;; ++p) {
    if (*p == '/' || *p == '\0') {
      const size_t len = static_cast<size_t>(p - component);
      if (len == 2 && component[0] == '.' && component[1] == '.') return false;
      if (*p == '\0') return len > 0 && !(len == 1 && component[0] == '.');
      component = p + 1;
    }
  }
}

// O_NOFOLLOW makes a link in the last component fail with ELOOP, and O_NONBLOCK keeps a FIFO's
// open from waiting. The opened descriptor, not the path, is checked afterwards, so its kind is
// the kind of the file actually opened. A folder answers -EISDIR, and any other non-regular kind
// answers kNotRegularFile.
int OpenStateFile(const char* path, int flags, unsigned mode) {
  if (path == nullptr || !IsPlainStatePath(path)) return -EINVAL;
  const int fd = Open(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return fd;
  Info info;
  const int rc = StatFd(fd, &info);
  if (rc < 0 || info.kind != Kind::kRegular) {
    Close(fd);  // nothing was written through it
    if (rc < 0) return rc;
    return info.kind == Kind::kFolder ? -EISDIR : kNotRegularFile;
  }
  return fd;
}

// A non-blocking descriptor that answers EAGAIN is waited on with poll and then resumed where it
// stopped. A zero-byte write counts as -EIO, so the loop cannot spin. `written` gets the count
// even on failure, which tells the caller how far the write got.
int WriteAll(int fd, const void* data, size_t len, size_t* written) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  int result = 0;
  while (done < len) {
    ssize_t n = RetryEintr([&] { return write(fd, p + done, len - done); });
    if (n == -EAGAIN || n == -EWOULDBLOCK) {
      pollfd pfd{fd, POLLOUT, 0};
      int rc = RetryEintr([&] { return poll(&pfd, 1, -1); });
      if (rc < 0) {
        result = rc;
        break;
      }
      continue;
    }
    if (n < 0) {
      result = static_cast<int>(n);
      break;
    }
    if (n == 0) {
      result = -EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return result;
}

ssize_t Read(int fd, void* buffer, size_t len) {
  return RetryEintr([&] { return read(fd, buffer, len); });
}

// Stops early only at end of file, so a result below `len` means the file was shorter. An error
// answers the negative code, and the count already read is lost.
ssize_t ReadFull(int fd, void* buffer, size_t len) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < len) {
    ssize_t n = Read(fd, p + done, len - done);
    if (n < 0) return n;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int WriteAllAt(int fd, const void* data, size_t len, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t n = RetryEintr([&] { return pwrite(fd, p + done, len - done, static_cast<off_t>(offset + done)); });
    if (n < 0) return static_cast<int>(n);
    if (n == 0) return -EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// After a short pwritev the iovec array is advanced in place. For example, with parts of 4 and 6
// bytes and 7 written, the first part is skipped whole and the second is left at its last 3 bytes,
// written at offset + 7. Zero-length parts are stepped over without counting as a stall.
int WritePartsAt(int fd, const void* const* parts, const size_t* lengths, int count, uint64_t offset) {
  if (count < 0 || count > kMaxWriteParts) return -EINVAL;
  iovec io[kMaxWriteParts];
  for (int i = 0; i < count; ++i) io[i] = iovec{const_cast<void*>(parts[i]), lengths[i]};
  int first = 0;
  while (first < count) {
    ssize_t n = RetryEintr([&] { return pwritev(fd, io + first, count - first, static_cast<off_t>(offset)); });
    if (n < 0) return static_cast<int>(n);
    if (n == 0 && io[first].iov_len > 0) return -EIO;
    offset += static_cast<uint64_t>(n);
    // Past the parts written whole, into the one written in part.
    while (first < count && static_cast<size_t>(n) >= io[first].iov_len) {
      n -= static_cast<ssize_t>(io[first].iov_len);
      ++first;
    }
    if (first < count) {
      io[first].iov_base = static_cast<char*>(io[first].iov_base) + n;
      io[first].iov_len -= static_cast<size_t>(n);
    }
  }
  return 0;
}

int Sync(int fd) {
  return RetryEintr([&] { return fsync(fd); });
}

int SyncData(int fd) {
  return RetryEintr([&] { return fdatasync(fd); });
}

int SeekTo(int fd, int64_t offset) {
  if (offset < 0) return -EINVAL;
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? -errno : 0;
}

// SEEK_DATA moves to the first data at or after `offset`, and SEEK_HOLE moves from there to the
// next hole. An offset past the last data fails with -ENXIO.
int NextWrittenRange(int fd, uint64_t offset, uint64_t* start, uint64_t* end) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return -EINVAL;
  const off_t data = lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) return -errno;
  const off_t hole = lseek(fd, data, SEEK_HOLE);  // at worst the end of the file
  if (hole < 0) return -errno;
  *start = static_cast<uint64_t>(data);
  *end = static_cast<uint64_t>(hole);
  return 0;
}

// Describes a link itself rather than its target; `out` is written only on success.
int StatNoFollow(const char* path, Info* out, int dir_fd) {
  struct stat st {};
  int rc = RetryEintr([&] { return fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW); });
  if (rc == 0) Fill(st, out);
  return rc;
}

int Stat(const char* path, Info* out) {
  struct stat st {};
  int rc = RetryEintr([&] { return fstatat(AT_FDCWD, path, &st, 0); });
  if (rc == 0) Fill(st, out);
  return rc;
}

int StatFd(int fd, Info* out) {
  struct stat st {};
  int rc = RetryEintr([&] { return fstat(fd, &st); });
  if (rc == 0) Fill(st, out);
  return rc;
}

int MakeFolder(const char* path, unsigned mode) {
  return RetryEintr([&] { return mkdir(path, static_cast<mode_t>(mode)); });
}

// `scratch` must hold the path and its terminator. On failure it holds the prefix that could not
// be made, which the caller reports.
int MakeFolders(const char* path, unsigned mode, char* scratch, size_t scratch_len) {
  size_t len = strlen(path);
  if (len == 0) return -ENOENT;
  if (len + 1 > scratch_len) return -ENAMETOOLONG;
  memcpy(scratch, path, len + 1);
  if (IsFolderAt(path)) return 0;
  // Find the deepest prefix that is there or can be made: try the whole path
  // (without trailing slashes), then each parent in turn, until mkdir makes
  // one or finds it there. Usually that is the path itself or a near
  // parent, so a deep path under existing folders costs a few calls rather
  // than one per component.
  size_t from = 1;
  // For "/a/b/c" with only "/a" present: mkdir of "/a/b/c" gets ENOENT, then "/a/b" succeeds, so
  // `from` becomes 5 and the next loop makes only "/a/b/c". With EEXIST, `from` is the prefix's
  // end, so the next loop starts by trying that prefix again.
  for (size_t end = len; end > 0;) {
    while (end > 1 && scratch[end - 1] == '/') --end;
    const char saved = scratch[end];
    scratch[end] = '\0';
    const int rc = MakeFolder(scratch, mode);
    scratch[end] = saved;
    if (rc == 0 || rc == -EEXIST) {
      from = rc == 0 ? end + 1 : end;
      break;
    }
    size_t start = end;  // of the last component
    while (start > 0 && scratch[start - 1] != '/') --start;
    if (start <= 1) break;  // no parent left to try but the root or the working folder
    end = start - 1;
  }
  // From there on, make each prefix that ends before a "/" (the root and
  // "//" skipped), then the whole path. A prefix that cannot be made is
  // fine when it is a folder already (mkdir may say EACCES or EROFS rather
  // than EEXIST); the first that is not names the failure.
  for (size_t i = from; i <= len; ++i) {
    if (i < len && scratch[i] != '/') continue;
    if (scratch[i - 1] == '/') continue;
    char saved = scratch[i];
    scratch[i] = '\0';
    int rc = MakeFolder(scratch, mode);
    if (rc < 0 && rc != -EEXIST && !IsFolderAt(scratch)) return rc;  // scratch names the prefix
    scratch[i] = saved;
  }
  // Reached even when every mkdir succeeded or said EEXIST. An EEXIST from a file of that name
  // ends here as -ENOTDIR.
  if (IsFolderAt(path)) return 0;
  return -ENOTDIR;
}

// Chooses rmdir or unlink from lstat, so a link to a folder is removed itself and never followed.
// A folder must be empty.
int Remove(const char* path, int dir_fd) {
  Info info;
  int rc = StatNoFollow(path, &info, dir_fd);
  if (rc < 0) return rc;
  int flags = info.kind == Kind::kFolder ? AT_REMOVEDIR : 0;
  return RetryEintr([&] { return unlinkat(dir_fd, path, flags); });
}

int Rename(const char* from, const char* to) {
  return RetryEintr([&] { return rename(from, to); });
}

// Answers -EEXIST rather than replacing an existing `to`.
int RenameNoReplace(const char* from, const char* to) {
  return RetryEintr([&] { return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); });
}

// Syncing the folder makes a rename in it durable. A path without a slash syncs ".", and
// scratch_len of at least 2 leaves room for it.
int SyncParentFolder(const char* path, char* scratch, size_t scratch_len) {
  size_t len = strlen(path);
  if (len + 1 > scratch_len || scratch_len < 2) return -ENAMETOOLONG;
  memcpy(scratch, path, len + 1);
  char* slash = strrchr(scratch, '/');
  if (!slash) {
    scratch[0] = '.';
    scratch[1] = '\0';
  } else {
    slash[slash == scratch ? 1 : 0] = '\0';  // "/a" -> "/", "a/b" -> "a"
  }
  int fd = Open(scratch, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fd;
  int rc = Sync(fd);
  Close(fd);
  // Some file systems cannot sync a folder; the rename is then as durable
  // as they make it.
  return rc == -EINVAL ? 0 : rc;
}

// Each failure before the rename removes the temporary and records the step and code. After the
// rename only the folder sync can fail, and by then the new file is already in place. `scratch`
// holds the temporary name for messages, except after the folder sync, which leaves the parent
// folder's name there.
AtomicWriteResult WriteFileAtomically(const char* path, const void* data, size_t len, unsigned mode,
                                      char* scratch, size_t scratch_len) {
  AtomicWriteResult result;
  const size_t path_len = strlen(path);
  // The name built below, such as "cfg.json.tmp-4120-7", is the path, ".tmp-", the process id, a
  // dash, the counter and a terminator; scratch_len must cover the path plus kTemporaryNameExtra.
  if (path_len == 0 || scratch == nullptr || path_len + kTemporaryNameExtra > scratch_len) {
    result.error = path_len == 0 ? -ENOENT : -ENAMETOOLONG;
    result.step = Step::kTemporaryName;
    return result;
  }
  static const char kInfix[] = ".tmp-";
  const uint64_t pid = static_cast<uint64_t>(getpid());
  int fd = -EEXIST;
  // Only EEXIST leads to another attempt, each with the next counter value. Any other open
  // failure, or 16 collisions, ends in Step::kCreate.
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd == -EEXIST; ++attempt) {
    char* end = scratch;
    memcpy(end, path, path_len);
    end += path_len;
    memcpy(end, kInfix, sizeof kInfix - 1);
    end += sizeof kInfix - 1;
    end = AppendDecimal(end, pid);
    *end++ = '-';
    end = AppendDecimal(end, g_temporary_counter.fetch_add(1, std::memory_order_relaxed));
    *end = '\0';
    // Created 0600 and given `mode` once complete; O_EXCL never opens an
    // existing file or follows a link planted at the name.
    fd = Open(scratch, O_WRONLY | O_CREAT | O_EXCL, 0600);
  }
  if (fd < 0) {
    result.error = fd;
    result.step = Step::kCreate;
    return result;
  }
  // `close_fd` is false once Close has already run, so the descriptor is never closed twice.
  auto fail = [&](int error, Step step, bool close_fd) {
    if (close_fd) Close(fd);
    RetryEintr([&] { return unlink(scratch); });
    result.error = error;
    result.step = step;
    return result;
  };
  int rc = WriteAll(fd, data, len, &result.written);
  if (rc < 0) return fail(rc, Step::kWrite, true);
  rc = RetryEintr([&] { return fchmod(fd, static_cast<mode_t>(mode)); });
  if (rc < 0) return fail(rc, Step::kChmod, true);
  rc = Sync(fd);
  if (rc < 0) return fail(rc, Step::kSync, true);
  rc = Close(fd);
  if (rc < 0) return fail(rc, Step::kClose, false);
  rc = Rename(scratch, path);
  if (rc < 0) return fail(rc, Step::kRename, false);
  rc = SyncParentFolder(path, scratch, scratch_len);
  if (rc < 0) {
    result.error = rc;
    result.step = Step::kSyncFolder;
  }
  return result;
}

// Answers the locked descriptor or a negative code: flock's -EWOULDBLOCK when another descriptor
// holds the lock, or -ESTALE when the path no longer names the opened file.
int TryLockFile(const char* path, unsigned mode) {
  int fd = Open(path, O_RDWR | O_CREAT, mode);
  if (fd < 0) return fd;
  int rc = RetryEintr([&] { return flock(fd, LOCK_EX | LOCK_NB); });
  if (rc < 0) {
    Close(fd);
    return rc;
  }
  // The file may have been removed (by an unlocking holder) between the
  // open and the flock: the lock then guards a file nobody else can find.
  Info opened, named;
  if (StatFd(fd, &opened) != 0 || Stat(path, &named) != 0 || opened.inode != named.inode ||
      opened.device != named.device) {
    Close(fd);
    return -ESTALE;
  }
  return fd;
}

// The name is unlinked while the lock is still held. A process that opened the old file and then
// gets its lock sees -ESTALE from TryLockFile's inode check.
void UnlockFile(int fd, const char* remove_path) {
  if (fd < 0) return;
  if (remove_path) RetryEintr([&] { return unlink(remove_path); });
  RetryEintr([&] { return flock(fd, LOCK_UN); });
  Close(fd);
}

// The reader is reset first, so CloseFolder on it after a failure does nothing. The buffer remains
// the caller's and must outlive the reader.
int OpenFolder(const char* path, char* buffer, size_t capacity, FolderReader* reader, bool no_follow,
               int dir_fd) {
  *reader = FolderReader{};
  if (buffer == nullptr || capacity < kFolderBufferMin) return -EINVAL;
  int fd = Open(path, O_RDONLY | O_DIRECTORY | (no_follow ? O_NOFOLLOW : 0), 0, dir_fd);
  if (fd < 0) return fd;
  reader->fd = fd;
  reader->buffer = buffer;
  reader->capacity = capacity;
  return 0;
}

// Answers names one at a time from the buffer and refills it with getdents64 once it is used up;
// "." and ".." are skipped. Null means the end, or an error stored in `*error`. The name points
// into the buffer, which a later call may overwrite.
const char* NextEntry(FolderReader* reader, int* error) {
  if (error) *error = 0;
  if (reader->fd < 0) return nullptr;
  for (;;) {
    if (reader->position >= reader->end) {
      ssize_t n = RetryEintr([&] { return getdents64(reader->fd, reader->buffer, reader->capacity); });
      if (n <= 0) {
        if (n < 0 && error) *error = static_cast<int>(n);
        return nullptr;
      }
      reader->position = 0;
      reader->end = static_cast<size_t>(n);
    }
    // Records are read field by field: the caller's buffer need not be
    // aligned for struct dirent64.
    const char* record = reader->buffer + reader->position;
    unsigned short record_len = 0;
    memcpy(&record_len, record + offsetof(struct dirent64, d_reclen), sizeof record_len);
    if (record_len == 0) return nullptr;  // never written by the kernel
    reader->position += record_len;
    const char* name = record + offsetof(struct dirent64, d_name);
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    return name;
  }
}

void CloseFolder(FolderReader* reader) {
  if (reader->fd >= 0) Close(reader->fd);
  *reader = FolderReader{};
}

}  // namespace raw

// ---------------------------------------------------------------------------

namespace {

// The folder reader's buffer for the string layer.
constexpr size_t kFolderBuffer = 8192;

std::string ErrorText(int error_number) {
  char buffer[256];
  // The GNU strerror_r answers a pointer to the text (maybe not `buffer`).
  return strerror_r(error_number, buffer, sizeof buffer);
}

// A negative rc gives an error naming its errno; zero or more counts as success.
FileStatus FromRaw(int rc, std::string_view operation, std::string_view path) {
  return rc < 0 ? FileStatus::Error(-rc, operation, path) : FileStatus::Ok();
}

// Owns one descriptor and closes it at scope end; a negative value from a failed open is never
// closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) raw::Close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Removes `name`, relative to `dir_fd`, and for a folder everything below it first. Each folder is
// opened with no_follow and its descriptor is used for the recursion, so links are removed and
// never entered. Work goes on past failures, and the first failure is answered; `shown` is the
// path for messages. A name already gone counts as removed.
FileStatus RemoveAllAt(int dir_fd, const std::string& name, const std::string& shown) {
  raw::Info info;
  int rc = raw::StatNoFollow(name.c_str(), &info, dir_fd);
  if (rc == -ENOENT) return FileStatus::Ok();
  if (rc < 0) return FileStatus::Error(-rc, "lstat", shown);
  FileStatus status = FileStatus::Ok();
  if (info.kind == raw::Kind::kFolder) {
    std::vector<char> buffer(kFolderBuffer);
    raw::FolderReader reader;
    rc = raw::OpenFolder(name.c_str(), buffer.data(), buffer.size(), &reader, true, dir_fd);
    if (rc < 0) {
      status = FileStatus::Error(-rc, "open", shown);
    } else {
      // All names first: removing entries while reading the folder could
      // make the reader skip some.
      std::vector<std::string> names;
      int error = 0;
      while (const char* entry = raw::NextEntry(&reader, &error)) names.emplace_back(entry);
      if (error < 0) status = FileStatus::Error(-error, "read of folder", shown);
      for (const std::string& entry : names) {
        // reader.fd stays open during the recursion, so one descriptor is held per level of depth.
        FileStatus child = RemoveAllAt(reader.fd, entry, shown + "/" + entry);
        if (status.ok() && !child.ok()) status = std::move(child);
      }
      raw::CloseFolder(&reader);
    }
  }
  rc = raw::Remove(name.c_str(), dir_fd);
  if (rc < 0 && rc != -ENOENT && status.ok()) status = FileStatus::Error(-rc, "remove", shown);
  return status;
}

}  // namespace

// A non-positive error number is stored as EIO, so an error status never carries zero. Messages
// read "<operation> of <path> failed: <reason>".
FileStatus FileStatus::Error(int error_number, std::string_view operation, std::string_view path,
                             std::string_view reason) {
  FileStatus status;
  status.error_number_ = error_number > 0 ? error_number : EIO;
  status.message_.append(operation).append(" of ").append(path).append(" failed: ").append(reason);
  return status;
}

FileStatus FileStatus::Error(int error_number, std::string_view operation, std::string_view path) {
  FileStatus status;
  status.error_number_ = error_number > 0 ? error_number : EIO;
  status.message_.append(operation).append(" of ").append(path).append(" failed: ");
  status.message_ += ErrorText(status.error_number_);
  return status;
}

// The temporary name is used only for steps from kCreate on, when scratch holds one;
// kTemporaryName reports the target path. The last return covers a step value outside the
// enumerators.
FileStatus WriteStepError(const raw::AtomicWriteResult& r, std::string_view path, const char* scratch) {
  const int error = -r.error;
  const std::string temporary = r.step >= raw::Step::kCreate && scratch ? scratch : std::string();
  switch (r.step) {
    case raw::Step::kNone:
      return FileStatus::Ok();
    case raw::Step::kTemporaryName:
      return FileStatus::Error(error, "temporary name", path);
    case raw::Step::kCreate:
      return FileStatus::Error(error, "creation", temporary);
    case raw::Step::kWrite:
      return FileStatus::Error(error, "write", temporary);
    case raw::Step::kChmod:
      return FileStatus::Error(error, "chmod", temporary);
    case raw::Step::kSync:
      return FileStatus::Error(error, "fsync", temporary);
    case raw::Step::kClose:
      return FileStatus::Error(error, "close", temporary);
    case raw::Step::kRename:
      return FileStatus::Error(error, "rename", temporary + " to " + std::string(path));
    case raw::Step::kSyncFolder:
      return FileStatus::Error(error, "fsync", temporary);
  }
  return FileStatus::Error(error, "write", path);
}

FileStatus WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode) {
  std::vector<char> scratch(path.size() + raw::kTemporaryNameExtra);
  raw::AtomicWriteResult r =
      raw::WriteFileAtomically(path.c_str(), data.data(), data.size(), mode, scratch.data(), scratch.size());
  return WriteStepError(r, path, scratch.data());
}

namespace {

// Reads the regular file open on `fd` (see ReadFile()).
FileStatus ReadOpenFile(const Fd& fd, const std::string& path, size_t max_size, std::string* out) {
  raw::Info info;
  int rc = raw::StatFd(fd.get(), &info);
  if (rc < 0) return FileStatus::Error(-rc, "fstat", path);
  if (info.kind == raw::Kind::kFolder) return FileStatus::Error(EISDIR, "read", path);
  if (info.kind != raw::Kind::kRegular) return FileStatus::Error(EINVAL, "read", path, "not a regular file");
  if (info.size > max_size) return FileStatus::Error(EFBIG, "read", path);
  // The size is a hint: read until the end, in case the file grew. Files
  // of /proc report no size, so the first read takes a page at least.
  std::string data;
  // Example: with max_size 1 MiB, a 100-byte file starts with a 4096-byte buffer. The buffer is
  // capped at max_size + 1 bytes, so filling it to that size proves the file is too big.
  data.resize(std::min(max_size + 1, std::max<size_t>(static_cast<size_t>(info.size) + 1, 4096)));
  size_t len = 0;
  for (;;) {
    if (len == data.size()) {
      if (len > max_size) return FileStatus::Error(EFBIG, "read", path);
      data.resize(std::min(max_size + 1, data.size() * 2));
    }
    ssize_t n = raw::Read(fd.get(), data.data() + len, data.size() - len);
    if (n < 0) return FileStatus::Error(static_cast<int>(-n), "read", path);
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  if (len > max_size) return FileStatus::Error(EFBIG, "read", path);
  data.resize(len);
  if (out) *out = std::move(data);
  return FileStatus::Ok();
}

}  // namespace

// Follows links and accepts any path; only the kind of the opened file is checked.
FileStatus ReadFile(const std::string& path, size_t max_size, std::string* out) {
  // O_NONBLOCK: a FIFO's open would otherwise wait for a writer.
  Fd fd(raw::Open(path.c_str(), O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) return FileStatus::Error(-fd.get(), "open", path);
  return ReadOpenFile(fd, path, max_size, out);
}

FileStatus ReadStateFile(const std::string& path, size_t max_size, std::string* out) {
  Fd fd(raw::OpenStateFile(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return OpenStateFileError(fd.get(), path);
  return ReadOpenFile(fd, path, max_size, out);
}

// -EINVAL can come from the path check or from the open, so the path is checked again to choose
// the message.
FileStatus OpenStateFileError(int rc, std::string_view path) {
  switch (-rc) {
    case ELOOP:
      return FileStatus::Error(ELOOP, "open", path, "a symbolic link, not followed");
    case EINVAL:
      return raw::IsPlainStatePath(std::string(path).c_str())
                 ? FileStatus::Error(EINVAL, "open", path, "not a regular file")
                 : FileStatus::Error(EINVAL, "open", path, "not a plain name inside its folder");
    default:
      return FileStatus::Error(-rc, "open", path);
  }
}

// On failure the message names the prefix left in scratch, the folder that could not be made. An
// empty path leaves scratch unfilled, so it is named in words.
FileStatus CreateFolders(const std::string& path, unsigned mode) {
  std::vector<char> scratch(path.size() + 1);
  int rc = raw::MakeFolders(path.c_str(), mode, scratch.data(), scratch.size());
  if (rc == -ENOENT && path.empty()) return FileStatus::Error(ENOENT, "mkdir", "an empty path");
  return FromRaw(rc, "mkdir", scratch.data());
}

FileStatus Remove(const std::string& path) { return FromRaw(raw::Remove(path.c_str()), "remove", path); }

FileStatus RemoveAll(const std::string& path) { return RemoveAllAt(AT_FDCWD, path, path); }

// Every name is read before anything is reported, so a read error leaves *names untouched. Names
// come in the order the kernel gives them.
FileStatus ListFolder(const std::string& path, std::vector<std::string>* names) {
  std::vector<char> buffer(kFolderBuffer);
  raw::FolderReader reader;
  int rc = raw::OpenFolder(path.c_str(), buffer.data(), buffer.size(), &reader);
  if (rc < 0) return FileStatus::Error(-rc, "open", path);
  std::vector<std::string> found;
  int error = 0;
  while (const char* entry = raw::NextEntry(&reader, &error)) found.emplace_back(entry);
  raw::CloseFolder(&reader);
  if (error < 0) return FileStatus::Error(-error, "read of folder", path);
  if (names) *names = std::move(found);
  return FileStatus::Ok();
}

namespace {

// The process id in a temporary name "<name>.tmp-<pid>-<n>" of `name`, or -1
// when `entry` is not one.
long long TemporaryNameProcess(std::string_view entry, std::string_view name) {
  constexpr std::string_view kInfix = ".tmp-";
  if (entry.size() <= name.size() + kInfix.size() || entry.substr(0, name.size()) != name ||
      entry.substr(name.size(), kInfix.size()) != kInfix) {
    return -1;
  }
  std::string_view rest = entry.substr(name.size() + kInfix.size());
  auto digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return -1;
  long long pid = 0;
  for (char c : rest.substr(0, dash)) pid = pid * 10 + (c - '0');
  return pid;
}

}  // namespace

// Lists the folder of `path` and removes each temporary of that name left by a process that is no
// longer running. This process's own temporaries are skipped, and so is a folder of that name.
// Work goes on past failures, the first removal failure is answered, and `removed` counts the
// removals that succeeded.
FileStatus RemoveStaleTemporaries(const std::string& path, size_t* removed) {
  if (removed) *removed = 0;
  size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<std::string> entries;
  FileStatus status = ListFolder(folder, &entries);
  if (!status.ok()) return status;
  const long long self = static_cast<long long>(getpid());
  for (const std::string& entry : entries) {
    long long pid = TemporaryNameProcess(entry, name);
    if (pid < 0 || pid == self) continue;
    // A process that still runs (EPERM: one of another user) may be writing.
    if (pid > 0 && pid <= INT32_MAX && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    const std::string stale = folder + "/" + entry;
    raw::Info info;
    if (raw::StatNoFollow(stale.c_str(), &info) != 0 || info.kind == raw::Kind::kFolder) continue;
    int rc = raw::Remove(stale.c_str());
    if (rc == 0 && removed) ++*removed;
    if (rc < 0 && rc != -ENOENT && status.ok()) status = FileStatus::Error(-rc, "remove", stale);
  }
  return status;
}

// Does not follow links, so a link to a missing target still exists here; IsFolder and
// IsRegularFile likewise judge a link itself.
bool Exists(const std::string& path) {
  raw::Info info;
  return raw::StatNoFollow(path.c_str(), &info) == 0;
}

bool IsFolder(const std::string& path) {
  raw::Info info;
  return raw::StatNoFollow(path.c_str(), &info) == 0 && info.kind == raw::Kind::kFolder;
}

bool IsRegularFile(const std::string& path) {
  raw::Info info;
  return raw::StatNoFollow(path.c_str(), &info) == 0 && info.kind == raw::Kind::kRegular;
}

// realpath allocates its answer, which is freed after copying; it fails when any component is
// missing.
FileStatus ResolvePath(const std::string& path, std::string* out) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return FileStatus::Error(errno, "realpath", path);
  if (out) *out = resolved;
  free(resolved);
  return FileStatus::Ok();
}

// readlink does not report truncation, so a result that fills the buffer is retried with twice the
// size (256, 512, and so on), up to 65536 bytes, before ENAMETOOLONG. No terminator is added; the
// count gives the length.
FileStatus ReadSymlink(const std::string& path, std::string* out) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return FileStatus::Error(errno, "readlink", path);
    if (static_cast<size_t>(n) < buffer.size()) {
      if (out) out->assign(buffer.data(), static_cast<size_t>(n));
      return FileStatus::Ok();
    }
    if (buffer.size() >= 65536) return FileStatus::Error(ENAMETOOLONG, "readlink", path);
    buffer.resize(buffer.size() * 2);
  }
}

// The source is left at -1, so its destructor unlocks nothing.
FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      remove_on_unlock_(other.remove_on_unlock_),
      path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    fd_ = std::exchange(other.fd_, -1);
    remove_on_unlock_ = other.remove_on_unlock_;
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { Unlock(); }

// `out` is assigned only on success, which unlocks any lock it held; on failure it is untouched.
FileStatus FileLock::TryLock(const std::string& path, unsigned mode, bool remove_on_unlock, FileLock* out) {
  int fd = raw::TryLockFile(path.c_str(), mode);
  if (fd < 0) return FileStatus::Error(-fd, "lock", path);
  FileLock lock;
  lock.fd_ = fd;
  lock.remove_on_unlock_ = remove_on_unlock;
  lock.path_ = path;
  *out = std::move(lock);
  return FileStatus::Ok();
}

// fd_ becomes -1, so later calls and the destructor do nothing. With remove_on_unlock, the file is
// unlinked before the lock is dropped.
void FileLock::Unlock() {
  if (fd_ < 0) return;
  raw::UnlockFile(fd_, remove_on_unlock_ ? path_.c_str() : nullptr);
  fd_ = -1;
}

}  // namespace tarvo::plat::file
