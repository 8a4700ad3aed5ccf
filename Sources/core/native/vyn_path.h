// Paths and file access of the native configuration client: the vyn_path
// record and thin adapters over the platform's file layer
// (Platform/system/file.h).
//
// A vyn_path owns one NUL-terminated path string (malloc'd). Functions that
// answer a vyn_path* answer a new one the caller frees with vyn_path__free,
// or nullptr when an input is null or an allocation fails. Functions that
// answer int answer 0 on success and 1 on failure. File writes and reads
// loop until done; EINTR is retried, and a write to a full non-blocking
// descriptor waits until it can go on.
//
// Thread safety: the functions keep no state; a vyn_path, an iterator or a
// file lock belongs to one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct vyn_path {
  char* path;
};

vyn_path* vyn_path__from_str(const char* text);
vyn_path* vyn_path__from_str_n(const char* bytes, size_t len);
// Takes `owned` over (malloc'd); frees it when the record cannot be made.
vyn_path* vyn_path__from_str_owned(char* owned);
void vyn_path__free(vyn_path* path);

// path + "/" + name; no "/" is added when the path already ends with one
// ("a/" + "b" = "a/b"); an empty path gives "/" + name.
vyn_path* vyn_path__join(const vyn_path* path, const char* name);
// vyn_path__join, except that a name starting with "/" is answered alone.
vyn_path* vyn_path__join_str(const vyn_path* path, const char* name);
// path + text, nothing in between.
vyn_path* vyn_path__append_str(const vyn_path* path, const char* text);

// The directory part (dirname(3): "a/b" -> "a", "a" -> ".", "/a" -> "/").
vyn_path* vyn_path__dir(const vyn_path* path);
// The text after the last "/" (all of it when there is none); points into
// `path`, not a new path. nullptr for a null path.
const char* vyn_path__filename(const vyn_path* path);
// The resolved absolute path (at most 1024 bytes); nullptr and WARN
// "[Path] Error resolving path: %s" when it cannot be resolved.
vyn_path* vyn_path__absolute(const vyn_path* path);
// The running executable's path (/proc/self/exe).
vyn_path* vyn_path__current_exec(void);

// Makes every folder along the path (mode 0700). An existing folder is
// fine; the answer is 0 only when the path is a folder afterwards.
[[nodiscard]] int vyn_path__create_dir_all(const vyn_path* path);
bool vyn_path__is_dir(const vyn_path* path);
bool vyn_path__is_file(const vyn_path* path);
// Size of a regular file, 0 otherwise.
uint64_t vyn_path__get_size(const vyn_path* path);

// The largest file vyn_path__read_to_buffer reads: 128 MiB.
inline constexpr size_t kVynMaxReadSize = 134217728;
// The whole file in a new malloc'd buffer followed by a zero byte (length in
// *out_len, which may be null); nullptr when it cannot be opened or read or
// is larger than kVynMaxReadSize. An empty file gives an empty buffer.
char* vyn_path__read_to_buffer(const vyn_path* path, size_t* out_len);
// Creates or truncates the file (mode 0664) and writes all bytes.
[[nodiscard]] int vyn_path__write_buffer(const vyn_path* path, const void* bytes, size_t len);
// Creates the file (mode 0664) when missing; leaves its contents alone.
[[nodiscard]] int vyn_path__touch(const vyn_path* path);

// The file layer's state-file open (a link, FIFO or folder at the path is
// refused, nothing waits) with the given flags and mode; -1 on failure.
// The other functions here open their files the same way.
[[nodiscard]] int vyn_path__file_write_prepare(const vyn_path* path, int flags, mode_t mode);
// 0 when every byte was written, else 1.
[[nodiscard]] int vyn_path__file_write(int fd, const void* bytes, size_t len);
// fsync(2); 0 or 1.
[[nodiscard]] int vyn_path__file_flush(int fd);
void vyn_path__file_close(int fd);

// Removes a folder (rmdir) or anything else (unlink); a missing path counts
// as removed.
[[nodiscard]] int vyn_path__remove(const vyn_path* path);
// Removes a folder with everything in it, depth first (symbolic links are
// removed, never followed), then the path itself.
[[nodiscard]] int vyn_path__remove_all(const vyn_path* path);

// Iterates a folder's entries, "." and ".." skipped.
struct vyn_pathiter_state;  // the open folder (private to vyn_path.cc)
struct vyn_pathiter {
  vyn_path* dir;      // the folder (a copy)
  vyn_path* current;  // full path of the current entry, or nullptr
  vyn_pathiter_state* handle;
};
// nullptr when the folder cannot be opened.
vyn_pathiter* vyn_path__iter_directory(const vyn_path* path);
// The next entry's full path (owned by the iterator, replaced by the next
// call), or nullptr at the end.
const vyn_path* vyn_sync__pathiter_next(vyn_pathiter* iter);
void vyn_sync__pathiter_free(vyn_pathiter* iter);

// An exclusive advisory lock held on a lock file (flock(2)).
struct vyn_filelock {
  vyn_path* path;
  int fd;  // -1 unless locked
  bool locked;
};
// Takes `path` over; nullptr (and the path freed) when allocation fails.
vyn_filelock* vyn_path__filelock_new(vyn_path* path);
// Opens (creating it, mode 0666) the lock file, takes the lock
// without waiting, and holds it only when the file at the path is still
// the one opened (it may have been removed and recreated meanwhile).
// True when held (also when this lock already held it).
[[nodiscard]] bool vyn_path__filelock_try_lock(vyn_filelock* lock);
// Removes the lock file, releases the lock and closes the descriptor.
void vyn_path__filelock_unlock(vyn_filelock* lock);
// Unlocks and frees (nullptr is ignored).
void vyn_path__filelock_free(vyn_filelock* lock);
