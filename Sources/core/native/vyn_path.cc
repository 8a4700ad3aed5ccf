#include "core/native/vyn_path.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/native/vyn_logger.h"
#include "core/native/vyn_malloc.h"

namespace {

constexpr size_t kMaxAbsolutePath = 1024;

vyn_path* FromBytes(const char* bytes, size_t len) {
  char* copy = static_cast<char*>(vyn_malloc(len + 1));
  if (!copy) return nullptr;
  if (len) memcpy(copy, bytes, len);
  copy[len] = '\0';
  return vyn_path__from_str_owned(copy);
}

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

bool Valid(const vyn_path* p) { return p && p->path; }

bool Retry(ssize_t n) { return n < 0 && (errno == EINTR || errno == EAGAIN); }

int RemoveAllAt(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : 1;
  if (S_ISDIR(st.st_mode)) {
    vyn_path* dir = vyn_path__from_str(path);
    vyn_pathiter* it = vyn_path__iter_directory(dir);
    int result = it ? 0 : 1;
    if (it) {
      while (const vyn_path* entry = vyn_sync__pathiter_next(it)) {
        if (RemoveAllAt(entry->path) != 0) result = 1;
      }
      vyn_sync__pathiter_free(it);
    }
    vyn_path__free(dir);
    if (rmdir(path) != 0 && errno != ENOENT) result = 1;
    return result;
  }
  return unlink(path) == 0 || errno == ENOENT ? 0 : 1;
}

}  // namespace

vyn_path* vyn_path__from_str(const char* text) { return text ? FromBytes(text, strlen(text)) : nullptr; }

vyn_path* vyn_path__from_str_n(const char* bytes, size_t len) {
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
  bool has_slash = len > 0 && path->path[len - 1] == '/';
  return Concat(path->path, has_slash ? "" : "/", name);
}

vyn_path* vyn_path__join_str(const vyn_path* path, const char* name) {
  if (!Valid(path) || !name) return nullptr;
  if (name[0] == '/') return vyn_path__from_str(name);
  return vyn_path__join(path, name);
}

vyn_path* vyn_path__append_str(const vyn_path* path, const char* text) {
  if (!Valid(path) || !text) return nullptr;
  return Concat(path->path, "", text);
}

vyn_path* vyn_path__dir(const vyn_path* path) {
  if (!Valid(path)) return nullptr;
  vyn_path* copy = vyn_path__from_str(path->path);
  if (!copy) return nullptr;
  vyn_path* out = vyn_path__from_str(dirname(copy->path));
  vyn_path__free(copy);
  return out;
}

const char* vyn_path__filename(const vyn_path* path) {
  if (!Valid(path)) return nullptr;
  const char* slash = strrchr(path->path, '/');
  return slash ? slash + 1 : path->path;
}

vyn_path* vyn_path__absolute(const vyn_path* path) {
  if (!Valid(path)) return nullptr;
  char* resolved = realpath(path->path, nullptr);
  if (!resolved || strlen(resolved) >= kMaxAbsolutePath) {
    int err = resolved ? ENAMETOOLONG : errno;
    free(resolved);
    VYN_LOG(VYN_LOG_WARN, "[Path] Error resolving path: %s", strerror(err));
    return nullptr;
  }
  vyn_path* out = vyn_path__from_str(resolved);
  free(resolved);
  return out;
}

vyn_path* vyn_path__current_exec(void) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return nullptr;
  return FromBytes(buf, static_cast<size_t>(n));
}

int vyn_path__create_dir_all(const vyn_path* path) {
  if (!Valid(path) || path->path[0] == '\0') return 1;
  vyn_path* copy = vyn_path__from_str(path->path);
  if (!copy) return 1;
  char* p = copy->path;
  size_t len = strlen(p);
  int result = 0;
  for (size_t i = 1; i <= len && result == 0; ++i) {
    if (i < len && p[i] != '/') continue;
    char saved = p[i];
    p[i] = '\0';  // the prefix up to this "/"
    if (mkdir(p, 0700) != 0 && errno != EEXIST && errno != EINVAL) result = 1;
    p[i] = saved;
  }
  vyn_path__free(copy);
  if (result != 0) return 1;
  return vyn_path__is_dir(path) ? 0 : 1;
}

bool vyn_path__is_dir(const vyn_path* path) {
  struct stat st {};
  return Valid(path) && stat(path->path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool vyn_path__is_file(const vyn_path* path) {
  struct stat st {};
  return Valid(path) && stat(path->path, &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t vyn_path__get_size(const vyn_path* path) {
  struct stat st {};
  if (!Valid(path) || stat(path->path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

char* vyn_path__read_to_buffer(const vyn_path* path, size_t* out_len) {
  if (out_len) *out_len = 0;
  if (!Valid(path)) return nullptr;
  int fd = open(path->path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > kVynMaxReadSize) {
    close(fd);
    return nullptr;
  }
  // The size is a hint: read until the end, in case the file grew.
  size_t cap = static_cast<size_t>(st.st_size) + 1;
  size_t len = 0;
  char* buf = static_cast<char*>(vyn_malloc(cap + 1));
  bool ok = buf != nullptr;
  while (ok) {
    if (len == cap) {
      if (cap > kVynMaxReadSize) {
        ok = false;
        break;
      }
      size_t next = cap * 2 > kVynMaxReadSize + 1 ? kVynMaxReadSize + 1 : cap * 2;
      char* grown = static_cast<char*>(vyn_realloc(buf, next + 1));
      if (!grown) {
        ok = false;
        break;
      }
      buf = grown;
      cap = next;
    }
    ssize_t n = read(fd, buf + len, cap - len);
    if (Retry(n)) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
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
  const char* p = static_cast<const char*>(bytes);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, p + done, len - done);
    if (Retry(n)) continue;
    if (n <= 0) return 1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int vyn_path__write_buffer(const vyn_path* path, const void* bytes, size_t len) {
  if (!Valid(path)) return 1;
  int fd = open(path->path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return 1;
  int rc = vyn_path__file_write(fd, bytes, len);
  if (close(fd) != 0 && rc == 0 && errno != EINTR) rc = 1;
  return rc;
}

int vyn_path__touch(const vyn_path* path) {
  if (!Valid(path)) return 1;
  int fd = open(path->path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
  if (fd < 0) return 1;
  close(fd);
  return 0;
}

int vyn_path__file_write_prepare(const vyn_path* path, int flags, mode_t mode) {
  if (!Valid(path)) return -1;
  return open(path->path, flags | O_CLOEXEC, mode);
}

int vyn_path__file_flush(int fd) { return fd >= 0 && fsync(fd) == 0 ? 0 : 1; }

void vyn_path__file_close(int fd) {
  if (fd >= 0) close(fd);
}

int vyn_path__remove(const vyn_path* path) {
  if (!Valid(path)) return 1;
  struct stat st {};
  if (lstat(path->path, &st) != 0) return errno == ENOENT ? 0 : 1;
  int rc = S_ISDIR(st.st_mode) ? rmdir(path->path) : unlink(path->path);
  return rc == 0 || errno == ENOENT ? 0 : 1;
}

int vyn_path__remove_all(const vyn_path* path) {
  if (!Valid(path)) return 1;
  return RemoveAllAt(path->path);
}

vyn_pathiter* vyn_path__iter_directory(const vyn_path* path) {
  if (!Valid(path)) return nullptr;
  DIR* handle = opendir(path->path);
  if (!handle) return nullptr;
  vyn_pathiter* it = static_cast<vyn_pathiter*>(vyn_malloc(sizeof(vyn_pathiter)));
  vyn_path* dir = vyn_path__from_str(path->path);
  if (!it || !dir) {
    vyn_free(it);
    vyn_path__free(dir);
    closedir(handle);
    return nullptr;
  }
  it->dir = dir;
  it->current = nullptr;
  it->handle = handle;
  return it;
}

const vyn_path* vyn_sync__pathiter_next(vyn_pathiter* iter) {
  if (!iter || !iter->handle) return nullptr;
  vyn_path__free(iter->current);
  iter->current = nullptr;
  while (dirent* entry = readdir(iter->handle)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    iter->current = vyn_path__join_str(iter->dir, entry->d_name);
    return iter->current;
  }
  return nullptr;
}

void vyn_sync__pathiter_free(vyn_pathiter* iter) {
  if (!iter) return;
  if (iter->handle) closedir(iter->handle);
  vyn_path__free(iter->current);
  vyn_path__free(iter->dir);
  vyn_free(iter);
}

vyn_filelock* vyn_path__filelock_new(vyn_path* path) {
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
  if (lock->locked) return true;
  int fd = open(lock->path->path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return false;
  }
  // The file may have been unlinked (by an unlocking holder) between our
  // open and flock: the lock then guards a file nobody else can find.
  struct stat opened {}, named {};
  if (fstat(fd, &opened) != 0 || stat(lock->path->path, &named) != 0 ||
      opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
    close(fd);
    return false;
  }
  lock->fd = fd;
  lock->locked = true;
  return true;
}

void vyn_path__filelock_unlock(vyn_filelock* lock) {
  if (!lock || !lock->locked) return;
  if (Valid(lock->path)) unlink(lock->path->path);
  flock(lock->fd, LOCK_UN);
  close(lock->fd);
  lock->fd = -1;
  lock->locked = false;
}

void vyn_path__filelock_free(vyn_filelock* lock) {
  if (!lock) return;
  vyn_path__filelock_unlock(lock);
  vyn_path__free(lock->path);
  vyn_free(lock);
}
