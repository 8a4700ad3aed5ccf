// Files and folders: the one place where the agent, its tools and the rest
// of the platform layer touch the file system.
//
// Two layers:
//
//  * plat::file::raw - descriptor-level functions on `const char*` paths and
//    caller-provided buffers. They are ASYNC-SIGNAL-SAFE: they allocate
//    nothing, take no lock, throw nothing, keep no state but one atomic
//    counter, and make only system calls that signal-safety(7) lists, plus
//    flock(2) and getdents64(2), which are plain system calls without
//    user-space state. A crash reporter may call them from a signal handler
//    and an allocation logger from inside malloc. Every failure is answered
//    as a negative errno value (0 or a count on success); EINTR is retried
//    inside, in one place (file.cc), so no caller sees it.
//
//  * plat::file - the std::string layer on top, for ordinary code. A failure
//    is a FileStatus whose message names the operation, the path and the
//    system's error text, e.g. "fsync of /a/b.tmp-7-0 failed: Input/output
//    error".
//
// Every descriptor this layer opens is close-on-exec.
//
// Thread safety: every function may be called from any thread. Nothing here
// serialises writers of the same path; callers that need that hold their
// own lock (or a FileLock across processes).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::plat::file {

// ---------------------------------------------------------------------------
// Async-signal-safe layer.
// ---------------------------------------------------------------------------
namespace raw {

// "Relative to the current folder" for the `dir_fd` arguments.
inline constexpr int kCurrentFolder = AT_FDCWD;

// open(2) with O_CLOEXEC added: the descriptor, or -errno.
int Open(const char* path, int flags, unsigned mode = 0, int dir_fd = kCurrentFolder);
// close(2), NOT retried on EINTR (Linux has released the descriptor by
// then; a retry could close a descriptor another thread just opened).
// 0 or -errno.
int Close(int fd);

// Writes all `len` bytes. A non-blocking descriptor that is full is waited
// for with poll(2). 0 or -errno; `written` (may be null) gets the number of
// bytes written, also on failure.
int WriteAll(int fd, const void* data, size_t len, size_t* written = nullptr);
// One read(2): the bytes read (0 at end of file) or -errno.
ssize_t Read(int fd, void* buffer, size_t len);
// Reads until `len` bytes were read or the file ended: the count or -errno.
ssize_t ReadFull(int fd, void* buffer, size_t len);
// pwrite(2) of all `len` bytes at `offset` (the descriptor's position is
// not used or moved): 0 or -errno.
int WriteAllAt(int fd, const void* data, size_t len, uint64_t offset);
// pwritev(2) of `count` parts (at most kMaxWriteParts) back to back at
// `offset`: one call where WriteAllAt() would take one per part. 0 or
// -errno (-EINVAL for too many parts).
inline constexpr int kMaxWriteParts = 8;
int WritePartsAt(int fd, const void* const* parts, const size_t* lengths, int count, uint64_t offset);
// fsync(2): 0 or -errno.
int Sync(int fd);
// fdatasync(2): the file's data reaches the disk (metadata only as far as
// reading the data needs it). 0 or -errno.
int SyncData(int fd);
// lseek(2) to `offset` from the start: 0 or -errno. A position past the end
// is allowed; a write there leaves a hole that reads as zeros.
int SeekTo(int fd, int64_t offset);
// The first stretch of written bytes of a possibly sparse file at or after
// `offset`: [*start, *end), *end being where the next hole or the end of
// the file begins (lseek(2) SEEK_DATA / SEEK_HOLE; moves the file
// position). A file system that does not tell holes apart answers the
// whole rest of the file. 0; -ENXIO when nothing is written at or after
// `offset` (only holes, or past the end); or -errno.
int NextWrittenRange(int fd, uint64_t offset, uint64_t* start, uint64_t* end);

// The one way to open a state file of the agent (a file it keeps in its
// own folders: records, marks, databases, caches). Never waits and never
// lands anywhere but the regular file named by `path`:
//  - the last component is a plain name (not empty, "." or ".."), and no
//    component of `path` is "..", so the file is where the caller composed
//    it, inside the folder it named: -EINVAL otherwise;
//  - a symbolic link there is not followed (O_NOFOLLOW): -ELOOP, and with
//    O_CREAT or O_TRUNC nothing is created or truncated through it;
//  - the open does not block (O_NONBLOCK: a FIFO with no writer or reader
//    would wait forever), and anything but a regular file is closed again:
//    -EISDIR for a folder, kNotRegularFile for a FIFO, socket or device.
// `flags` are open(2)'s (access mode, O_CREAT, O_TRUNC, O_APPEND, O_EXCL,
// O_DSYNC...); O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are added. Answers the
// descriptor or -errno.
inline constexpr int kNotRegularFile = -EINVAL;
int OpenStateFile(const char* path, int flags, unsigned mode = 0600);
// Whether `path` ends in a plain name and has no ".." component (the
// first check of OpenStateFile()).
bool IsPlainStatePath(const char* path);

enum class Kind : uint8_t { kRegular, kFolder, kSymlink, kOther };
struct Info {
  Kind kind = Kind::kOther;
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  unsigned mode = 0;  // permission bits only
  uint32_t owner = 0;  // user id
  // Seconds since the epoch of the last access, data change and status
  // change.
  int64_t access_time = 0;
  int64_t modify_time = 0;
  int64_t change_time = 0;
};
// lstat(2): a final symbolic link is described, not followed. 0 or -errno.
int StatNoFollow(const char* path, Info* out, int dir_fd = kCurrentFolder);
// stat(2): symbolic links are followed. 0 or -errno.
int Stat(const char* path, Info* out);
// fstat(2). 0 or -errno.
int StatFd(int fd, Info* out);

// mkdir(2): 0 or -errno (-EEXIST when anything is at the path).
int MakeFolder(const char* path, unsigned mode);
// Makes every missing folder along `path` with `mode` (umask applies).
// `scratch` must hold strlen(path) + 1 bytes. 0 when `path` is a folder (or
// a link to one) afterwards; -ENOTDIR when something else is in the way;
// otherwise the first failing mkdir's -errno. On failure `scratch` names
// the folder that could not be made.
int MakeFolders(const char* path, unsigned mode, char* scratch, size_t scratch_len);
// Removes `path` itself without following it: rmdir(2) for a folder (which
// must be empty), unlink(2) for anything else, a symbolic link included.
// 0 or -errno (-ENOENT when nothing is there).
int Remove(const char* path, int dir_fd = kCurrentFolder);
// rename(2): 0 or -errno.
int Rename(const char* from, const char* to);
// renameat2(2) with RENAME_NOREPLACE: renames `from` to `to` only when
// nothing is at `to` (-EEXIST otherwise, and nothing changes); -EINVAL or
// -ENOSYS where the file system or kernel cannot tell. 0 or -errno.
int RenameNoReplace(const char* from, const char* to);
// fsync(2) of the folder holding `path` (needed for a rename to be durable).
// `scratch` must hold strlen(path) + 1 bytes. 0 or -errno.
int SyncParentFolder(const char* path, char* scratch, size_t scratch_len);

// The atomic write: `path` ends up holding exactly `data` with permission
// bits exactly `mode`, or keeps what it held. Steps: create a new temporary
// file "<path>.tmp-<pid>-<n>" (O_EXCL, so never an existing file or link),
// write all, fchmod, fsync, close, rename over `path`, fsync the folder. A
// symbolic link at `path` is replaced by the file; its target is untouched.
// On failure the temporary file is removed.
enum class Step : uint8_t {
  kNone,            // success
  kTemporaryName,   // scratch too small, or the name is too long
  kCreate,          // open of the temporary file
  kWrite,
  kChmod,
  kSync,            // fsync of the temporary file
  kClose,
  kRename,
  kSyncFolder,      // fsync of the folder (the new content is in place)
};
struct AtomicWriteResult {
  int error = 0;            // 0 or -errno
  Step step = Step::kNone;  // the step that failed
  size_t written = 0;       // bytes written to the temporary file
};
// Bytes a temporary name adds to the path (with the terminating NUL).
inline constexpr size_t kTemporaryNameExtra = 48;
// `scratch` must hold strlen(path) + kTemporaryNameExtra bytes; it receives
// the temporary file's name (valid after any step from kCreate on) and, when
// kSyncFolder failed, the folder's name.
AtomicWriteResult WriteFileAtomically(const char* path, const void* data, size_t len, unsigned mode,
                                      char* scratch, size_t scratch_len);

// Exclusive advisory lock on a lock file (flock(2), so it excludes other
// open file descriptions, in this process too). Opens the file, creating it
// with `mode`, and takes the lock without waiting. The lock is only kept
// when the file at `path` is still the one opened: a holder may have
// removed it on unlock meanwhile, and a lock on a removed file guards
// nothing. Answers the held descriptor, or -errno: -EWOULDBLOCK when
// another holder has it, -ESTALE when the file was replaced meanwhile.
int TryLockFile(const char* path, unsigned mode);
// Releases a lock from TryLockFile: removes `remove_path` first (when not
// null, so a waiting locker cannot lock the old file), then unlocks and
// closes `fd`.
void UnlockFile(int fd, const char* remove_path);

// Reads a folder's entry names with getdents64(2) into a caller's buffer.
struct FolderReader {
  int fd = -1;
  char* buffer = nullptr;
  size_t capacity = 0;
  size_t position = 0;
  size_t end = 0;
};
// At least this many bytes of buffer are needed (one entry of a long name).
inline constexpr size_t kFolderBufferMin = 512;
// Opens the folder for reading (not following a final symbolic link when
// `no_follow`); 0 or -errno (-EINVAL when the buffer is too small).
int OpenFolder(const char* path, char* buffer, size_t capacity, FolderReader* reader,
               bool no_follow = false, int dir_fd = kCurrentFolder);
// The next entry's name ("." and ".." skipped), valid until the next call;
// nullptr at the end or on failure (then *error, when given, is -errno,
// else 0).
const char* NextEntry(FolderReader* reader, int* error = nullptr);
void CloseFolder(FolderReader* reader);

}  // namespace raw

// ---------------------------------------------------------------------------
// std::string layer.
// ---------------------------------------------------------------------------

// The outcome of a file operation: ok, or the errno value and a message
// "<operation> of <path> failed: <strerror>".
class [[nodiscard]] FileStatus {
 public:
  static FileStatus Ok() { return FileStatus(); }
  static FileStatus Error(int error_number, std::string_view operation, std::string_view path);
  // The same with `reason` in place of the system's error text.
  static FileStatus Error(int error_number, std::string_view operation, std::string_view path,
                          std::string_view reason);

  bool ok() const { return error_number_ == 0; }
  // The positive errno value, 0 when ok.
  int error_number() const { return error_number_; }
  // Empty when ok.
  const std::string& message() const { return message_; }

 private:
  int error_number_ = 0;
  std::string message_;
};

// See raw::WriteFileAtomically; `mode` is the file's exact permission bits.
FileStatus WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode);
// The status of a raw::WriteFileAtomically() result: which step failed on
// which file ("fsync of <path>.tmp-7-0 failed: ..."). `scratch` is the
// buffer that call was given.
FileStatus WriteStepError(const raw::AtomicWriteResult& result, std::string_view path, const char* scratch);

// Reads the whole file (links followed), up to its end even when it grew or
// reports size 0 (/proc). The open never blocks and only a regular file is
// read (a FIFO, socket or device: EINVAL, "not a regular file"; a folder:
// EISDIR). A file larger than `max_size` is not read: EFBIG. `out` is only
// changed on success.
FileStatus ReadFile(const std::string& path, size_t max_size, std::string* out);
// The one way to read a state file of the agent: as ReadFile(), but opened
// with OpenStateFile() (a link at `path` is not followed: ELOOP; a path
// climbing with ".." is refused: EINVAL). `max_size` is the cap of the
// file's kind: the most its writer ever writes.
FileStatus ReadStateFile(const std::string& path, size_t max_size, std::string* out);
// The status of a failed OpenStateFile() of `path` (`rc` < 0): the message
// names a link, a file that is not regular or a refused path.
FileStatus OpenStateFileError(int rc, std::string_view path);

// Makes `path` and every missing parent with `mode`; ok when `path` is a
// folder afterwards.
FileStatus CreateFolders(const std::string& path, unsigned mode);

// Removes `path` itself (see raw::Remove); ENOENT when nothing is there.
FileStatus Remove(const std::string& path);
// Removes `path` and, when it is a folder, everything in it, depth first.
// Symbolic links are removed, never followed (entries are opened relative
// to their folder's descriptor with O_NOFOLLOW, so a folder swapped for a
// link meanwhile is not entered). Nothing at `path` counts as removed. Every
// entry that can be removed is; the status reports the first failure.
FileStatus RemoveAll(const std::string& path);

// The entry names of a folder ("." and ".." left out), in the order the
// file system gives them.
FileStatus ListFolder(const std::string& path, std::vector<std::string>* names);

// Removes the temporary files WriteFileAtomically() left next to `path`
// when a process ended between creating and renaming one (kill -9): every
// "<path>.tmp-<pid>-<n>" that is not a folder, of a process that no longer
// runs. This process's own and those of running processes are left alone,
// since they may be writing. `removed` (may be null) gets the count; the
// status reports the first failure.
FileStatus RemoveStaleTemporaries(const std::string& path, size_t* removed = nullptr);

// Whether anything (a dangling link too) is at `path`; links not followed.
[[nodiscard]] bool Exists(const std::string& path);
// Whether `path` itself is a folder / a regular file (links not followed).
[[nodiscard]] bool IsFolder(const std::string& path);
[[nodiscard]] bool IsRegularFile(const std::string& path);

// The absolute path with every link, "." and ".." resolved (realpath(3)).
FileStatus ResolvePath(const std::string& path, std::string* out);
// The target text of a symbolic link (readlink(2)).
FileStatus ReadSymlink(const std::string& path, std::string* out);

// An exclusive advisory lock held on a lock file; see raw::TryLockFile.
// Released (and, when asked for, the lock file removed) by Unlock() or the
// destructor. Move-only; belongs to one thread at a time.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the lock without waiting. `remove_on_unlock` removes the lock file
  // when the lock is released. EWOULDBLOCK when someone else holds it.
  static FileStatus TryLock(const std::string& path, unsigned mode, bool remove_on_unlock, FileLock* out);

  bool held() const { return fd_ >= 0; }
  void Unlock();

 private:
  int fd_ = -1;
  bool remove_on_unlock_ = false;
  std::string path_;
};

}  // namespace tarvo::plat::file
