/*
 * Wraps a malloc'd path string in a vyn_path record and makes new paths by copying, joining and
 * appending. File work goes to the platform's raw file layer: stat checks, whole-file reads and
 * writes, folder creation and removal, a folder iterator and a lock file. Every new string passes
 * through vyn_path__from_str_owned, which frees the string when the record cannot be allocated.
 * The iterator keeps its open folder reader in a private state block, and the lock keeps its path
 * so unlock can hand its text to the file layer.
 */
#include "core/native/vyn_path.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <string.h>

#include <string>

#include "Platform/foundation/path.h"
#include "Platform/system/file.h"
#include "core/native/vyn_logger.h"
#include "core/native/vyn_malloc.h"

namespace raw = plat::file::raw;

// The folder reader of an iterator and its buffer.
struct vyn_pathiter_state {
  // Filled by raw::OpenFolder, which also receives buffer and its size; both live in one malloc'd
  // block freed by vyn_sync__pathiter_free.
  raw::FolderReader reader;
  char buffer[8192];
};

namespace {

// Resolved paths of 1024 bytes or more are refused, so an absolute path holds at most 1023
// characters plus the zero byte.
constexpr size_t kMaxAbsolutePath = 1024;

vyn_path* FromBytes(const char* bytes, size_t len) {
  char* copy = static_cast<char*>(vyn_malloc(len + 1));
  if (!copy) return nullptr;
  if (len) memcpy(copy, bytes, len);
  copy[len] = '\0';
  return vyn_path__from_str_owned(copy);
}

// All three inputs must be NUL-terminated; the result is one allocation of their summed lengths
// plus the zero byte, e.g. "a", "/", "b" gives "a/b".
vyn_path* Concat(const char* a, const char* sep, const char* b) {
  size_t la = strlen(a), ls = strlen(sep), lb = strlen(b);
  char* out = static_cast<char*>(vyn_malloc(la + ls + lb + 1));
  if (!out) return nullptr;
  memcpy(out, a, la);
  memcpy(out + la, sep, ls);
  memcpy(out + la + ls, b, lb);
  out[la + ls + lb] = '\0';
  return vyn_path__from_str_owned(out);
}

// A record with a null string counts as invalid, so the public functions treat it like a null
// record.
bool Valid(const vyn_path* p) { return p && p->path; }

bool IsKind(const vyn_path* path, raw::Kind kind) {
  raw::Info info;
  return Valid(path) && raw::Stat(path->path, &info) == 0 && info.kind == kind;
}

}  // namespace

vyn_path* vyn_path__from_str(const char* text) { return text ? FromBytes(text, strlen(text)) : nullptr; }

vyn_path* vyn_path__from_str_n(const char* bytes, size_t len) {
  // strnlen stops at the first zero byte within len, so ("ab\0cd", 5) gives "ab", and so does
  // ("abcd", 2).
  return bytes ? FromBytes(bytes, strnlen(bytes, len)) : nullptr;
}

vyn_path* vyn_path__from_str_owned(char* owned) {
  if (!owned) return nullptr;
  vyn_path* p = static_cast<vyn_path*>(vyn_malloc(sizeof(vyn_path)));
  if (!p) {
    vyn_free(owned);
    return nullptr;
  }
  p->path = owned;
  return p;
}

void vyn_path__free(vyn_path* path) {
  if (!path) return;
  vyn_free(path->path);
  vyn_free(path);
}

vyn_path* vyn_path__join(const vyn_path* path, const char* name) {
  if (!Valid(path) || !name) return nullptr;
  size_t len = strlen(path->path);
  // Only the last byte is checked, so "a//" joined with "b" gives "a//b".
  bool has_slash = len > 0 && path->path[len - 1] == '/';
  return Concat(path->path, has_slash ? "" : "/", name);
}

vyn_path* vyn_path__join_str(const vyn_path* path, const char* name) {
  if (!Valid(path) || !name) return nullptr;
  // An absolute name replaces the base: base "/x" with name "/y" gives "/y".
  if (name[0] == '/') return vyn_path__from_str(name);
  return vyn_path__join(path, name);
}

vyn_path* vyn_path__append_str(const vyn_path* path, const char* text) {
  if (!Valid(path) || !text) return nullptr;
  return Concat(path->path, "", text);
}

vyn_path* vyn_path__dir(const vyn_path* path) {
  if (!Valid(path)) return nullptr;
  // dirname may modify its argument and may answer a pointer into it, so it works on a copy, and
  // its answer is copied before that copy is freed.
  vyn_path* copy = vyn_path__from_str(path->path);
  if (!copy) return nullptr;
  vyn_path* out = vyn_path__from_str(dirname(copy->path));
  vyn_path__free(copy);
  return out;
}

const char* vyn_path__filename(const vyn_path* path) {
  if (!Valid(path)) return nullptr;
  return plat::LastPathComponent(path->path);
}

vyn_path* vyn_path__absolute(const vyn_path* path) {
  if (!Valid(path)) return nullptr;
  std::string resolved;
  plat::file::FileStatus status = plat::file::ResolvePath(path->path, &resolved);
  // A resolution that succeeded but is too long is logged with ENAMETOOLONG; any other failure
  // logs the status's own error number.
  if (!status.ok() || resolved.size() >= kMaxAbsolutePath) {
    int err = status.ok() ? ENAMETOOLONG : status.error_number();
    VYN_LOG(VYN_LOG_WARN, "[Path] Error resolving path: %s", strerror(err));
    return nullptr;
  }
  return FromBytes(resolved.data(), resolved.size());
}

vyn_path* vyn_path__current_exec(void) {
  std::string exe;
  if (!plat::file::ReadSymlink("/proc/self/exe", &exe).ok() || exe.empty()) return nullptr;
  return FromBytes(exe.data(), exe.size());
}

int vyn_path__create_dir_all(const vyn_path* path) {
  if (!Valid(path) || path->path[0] == '\0') return 1;
  // The scratch buffer, one byte longer than the path, is passed to raw::MakeFolders with its
  // size; an empty path answers 1 before anything is made.
  char* scratch = static_cast<char*>(vyn_malloc(strlen(path->path) + 1));
  if (!scratch) return 1;
  int rc = raw::MakeFolders(path->path, 0700, scratch, strlen(path->path) + 1);
  vyn_free(scratch);
  return rc == 0 ? 0 : 1;
}

bool vyn_path__is_dir(const vyn_path* path) { return IsKind(path, raw::Kind::kFolder); }

bool vyn_path__is_file(const vyn_path* path) { return IsKind(path, raw::Kind::kRegular); }

uint64_t vyn_path__get_size(const vyn_path* path) {
  raw::Info info;
  // 0 covers a missing path, a non-regular file and an empty file alike.
  if (!Valid(path) || raw::Stat(path->path, &info) != 0 || info.kind != raw::Kind::kRegular) return 0;
  return info.size;
}

char* vyn_path__read_to_buffer(const vyn_path* path, size_t* out_len) {
  if (out_len) *out_len = 0;
  if (!Valid(path)) return nullptr;
  int fd = raw::OpenStateFile(path->path, O_RDONLY);
  if (fd < 0) return nullptr;
  raw::Info info;
  // Files already over the limit by their stat size are refused before any allocation.
  if (raw::StatFd(fd, &info) != 0 || info.size > kVynMaxReadSize) {
    raw::Close(fd);
    return nullptr;
  }
  // The size is a hint: read until the end, in case the file grew.
  size_t cap = static_cast<size_t>(info.size) + 1;
  // cap is one more than the stat size so the read that finds the end has room without a
  // reallocation; e.g. a 10-byte file gets cap 11 and a 12-byte buffer, reads 10, then a read of 0
  // ends the loop.
  size_t len = 0;
  // The byte beyond cap holds the terminating zero, so buf[len] stays in bounds after every growth
  // as well.
  char* buf = static_cast<char*>(vyn_malloc(cap + 1));
  bool ok = buf != nullptr;
  while (ok) {
    if (len == cap) {
      if (cap > kVynMaxReadSize) {
        ok = false;
        break;
      }
      // Growth doubles but stops at kVynMaxReadSize + 1, so one byte past the limit can be read to
      // show the file is too large; a full buffer at that cap ends the loop with failure.
      size_t next = cap * 2 > kVynMaxReadSize + 1 ? kVynMaxReadSize + 1 : cap * 2;
      char* grown = static_cast<char*>(vyn_realloc(buf, next + 1));
      if (!grown) {
        ok = false;
        break;
      }
      buf = grown;
      cap = next;
    }
    ssize_t n = raw::Read(fd, buf + len, cap - len);
    if (n < 0) ok = false;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  raw::Close(fd);
  // Even when every read succeeded, more than kVynMaxReadSize bytes are refused and the buffer
  // freed.
  if (!ok || len > kVynMaxReadSize) {
    vyn_free(buf);
    return nullptr;
  }
  buf[len] = '\0';
  if (out_len) *out_len = len;
  return buf;
}

int vyn_path__file_write(int fd, const void* bytes, size_t len) {
  if (fd < 0 || (!bytes && len)) return 1;
  return raw::WriteAll(fd, bytes, len) == 0 ? 0 : 1;
}

int vyn_path__write_buffer(const vyn_path* path, const void* bytes, size_t len) {
  if (!Valid(path)) return 1;
  int fd = raw::OpenStateFile(path->path, O_WRONLY | O_CREAT | O_TRUNC, 0664);
  if (fd < 0) return 1;
  int rc = vyn_path__file_write(fd, bytes, len);
  // A failing close turns an otherwise successful write into failure.
  if (raw::Close(fd) != 0) rc = 1;
  return rc;
}

int vyn_path__touch(const vyn_path* path) {
  if (!Valid(path)) return 1;
  // O_APPEND with no write keeps existing contents; the close result is ignored.
  int fd = raw::OpenStateFile(path->path, O_WRONLY | O_CREAT | O_APPEND, 0664);
  if (fd < 0) return 1;
  raw::Close(fd);
  return 0;
}

int vyn_path__file_write_prepare(const vyn_path* path, int flags, mode_t mode) {
  if (!Valid(path)) return -1;
  int fd = raw::OpenStateFile(path->path, flags, mode);
  return fd < 0 ? -1 : fd;
}

int vyn_path__file_flush(int fd) { return fd >= 0 && raw::Sync(fd) == 0 ? 0 : 1; }

void vyn_path__file_close(int fd) {
  if (fd >= 0) raw::Close(fd);
}

int vyn_path__remove(const vyn_path* path) {
  if (!Valid(path)) return 1;
  int rc = raw::Remove(path->path);
  // raw::Remove answers a negative errno, so -ENOENT (nothing there) counts as success.
  return rc == 0 || rc == -ENOENT ? 0 : 1;
}

int vyn_path__remove_all(const vyn_path* path) {
  if (!Valid(path)) return 1;
  return plat::file::RemoveAll(path->path).ok() ? 0 : 1;
}

vyn_pathiter* vyn_path__iter_directory(const vyn_path* path) {
  if (!Valid(path)) return nullptr;
  // The folder is opened first; if the iterator or its copy of the folder path cannot be allocated
  // afterwards, the folder is closed and everything made so far is freed.
  vyn_pathiter_state* handle = static_cast<vyn_pathiter_state*>(vyn_malloc(sizeof(vyn_pathiter_state)));
  if (!handle) return nullptr;
  if (raw::OpenFolder(path->path, handle->buffer, sizeof handle->buffer, &handle->reader) != 0) {
    vyn_free(handle);
    return nullptr;
  }
  vyn_pathiter* it = static_cast<vyn_pathiter*>(vyn_malloc(sizeof(vyn_pathiter)));
  vyn_path* dir = vyn_path__from_str(path->path);
  if (!it || !dir) {
    vyn_free(it);
    vyn_path__free(dir);
    raw::CloseFolder(&handle->reader);
    vyn_free(handle);
    return nullptr;
  }
  it->dir = dir;
  it->current = nullptr;
  it->handle = handle;
  return it;
}

const vyn_path* vyn_sync__pathiter_next(vyn_pathiter* iter) {
  if (!iter || !iter->handle) return nullptr;
  // The previous entry is freed before the next is read, so a pointer from the last call must not
  // be used after this one.
  vyn_path__free(iter->current);
  iter->current = nullptr;
  if (const char* name = raw::NextEntry(&iter->handle->reader)) {
    // Each name is joined onto the folder copy; when NextEntry gives nothing, current stays
    // nullptr, marking the end.
    iter->current = vyn_path__join_str(iter->dir, name);
  }
  return iter->current;
}

void vyn_sync__pathiter_free(vyn_pathiter* iter) {
  if (!iter) return;
  // Closes the folder before freeing its state block, then frees the current entry, the folder
  // copy and the iterator.
  if (iter->handle) {
    raw::CloseFolder(&iter->handle->reader);
    vyn_free(iter->handle);
  }
  vyn_path__free(iter->current);
  vyn_path__free(iter->dir);
  vyn_free(iter);
}

vyn_filelock* vyn_path__filelock_new(vyn_path* path) {
  // Owns path from here on, even when this allocation fails.
  vyn_filelock* lock = static_cast<vyn_filelock*>(vyn_malloc(sizeof(vyn_filelock)));
  if (!lock) {
    vyn_path__free(path);
    return nullptr;
  }
  lock->path = path;
  lock->fd = -1;
  lock->locked = false;
  return lock;
}

bool vyn_path__filelock_try_lock(vyn_filelock* lock) {
  if (!lock || !Valid(lock->path)) return false;
  // A second call on a held lock succeeds without reopening the file.
  if (lock->locked) return true;
  int fd = raw::TryLockFile(lock->path->path, 0666);
  if (fd < 0) return false;
  lock->fd = fd;
  lock->locked = true;
  return true;
}

void vyn_path__filelock_unlock(vyn_filelock* lock) {
  if (!lock || !lock->locked) return;
  // The path text, or nullptr for an invalid record, goes to raw::UnlockFile along with the
  // descriptor.
  raw::UnlockFile(lock->fd, Valid(lock->path) ? lock->path->path : nullptr);
  lock->fd = -1;
  lock->locked = false;
}

void vyn_path__filelock_free(vyn_filelock* lock) {
  if (!lock) return;
  // Unlocks while lock->path is still alive, because the unlock passes its text.
  vyn_path__filelock_unlock(lock);
  vyn_path__free(lock->path);
  vyn_free(lock);
}
