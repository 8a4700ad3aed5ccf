// What the allocation logger's databases need from the engine around them:
// their files, their private memory, their log line, the engine's error code
// and the way to switch the engine off when a file cannot grow.
//
// Every function here may be called on the engine's writer thread while the
// allocation hook is installed: memory comes from the engine's private
// allocator, files and mappings go through the descriptor layer of
// Platform/system.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace memdb {

// The longest path (with its terminating NUL) a database file may have.
inline constexpr size_t kMaxPathBytes = 1024;

// Joins `folder` and `name` with one "/" (none added when the folder ends in
// one) into `out` (`capacity` bytes). False, with `out` empty, when the path
// does not fit: a path is never cut.
bool JoinPath(const char* folder, const char* name, char* out, size_t capacity);
// Opens folder/name for reading and writing, creating it with mode 0700:
// the descriptor, or a negative errno value (-ENAMETOOLONG for a path that
// does not fit in kMaxPathBytes).
int OpenFile(const char* folder, const char* name);
// Removes folder/name (not following a link): 0 or a negative errno value.
int RemoveFile(const char* folder, const char* name);

// Where OpenFile and RemoveFile find the files: by default folder/name on
// disk. A test or fuzz target may keep them elsewhere (in memory) with a
// store of its own; a store's descriptors take fstat, ftruncate and shared
// mappings as a file's do.
class FileStore {
 public:
  virtual ~FileStore() = default;
  // folder/name for reading and writing, made empty when absent: a
  // descriptor the caller closes, or a negative errno value.
  virtual int Open(const char* folder, const char* name) = 0;
  // Removes folder/name: 0 or a negative errno value.
  virtual int Remove(const char* folder, const char* name) = 0;
};
// Tests only: the store of every later OpenFile and RemoveFile (nullptr: the
// folders on disk). Costs those calls one atomic load otherwise.
void SetFileStoreForTesting(FileStore* store);

// The engine's private allocator.
void* Alloc(size_t size);
void* Calloc(size_t count, size_t size);
void* Realloc(void* block, size_t size);
void Free(void* block);
// Large zero-filled tables: private pages fresh from the system, which are
// zero already (only the pages a table uses ever cost memory, and nothing
// is cleared), or nullptr. Given back with Unmap(block, size).
void* MapZeroed(size_t size);

// The size of an open file: 0, or a negative errno value.
int FileSize(int fd, uint64_t* size);
// Sets the size of an open file (Platform's raw::Truncate): 0, or a
// negative errno value.
int Truncate(int fd, uint64_t size);

// Mappings of the databases' files (see Platform/system/mapped_file.h).
void* MapShared(int fd, uint64_t offset, size_t length, bool writable, int* error);
void Unmap(void* address, size_t length);
// Sets the open file `fd` to `file_size` bytes and maps its `length` bytes
// at `offset` for reading and writing: the mapping, or null when the file
// cannot take the size or the mapping cannot be made; the engine is then
// disabled (DisableEngine) with a log line that starts with `what`.
void* GrowAndMap(int fd, const char* what, uint64_t file_size, uint64_t offset, size_t length);

// Tests only: FileSize (-EIO), MapShared (-ENOMEM) or Truncate (-EFBIG)
// fails for every descriptor of a file named `name` (in any folder), as if
// the system had refused; nullptr ends it. Costs those calls one atomic
// load otherwise.
enum class FailingCall { kFileSize, kMapShared, kTruncate };
void FailCallOnFileForTesting(FailingCall call, const char* name);

// The engine's log line ("INFO: " and the message).
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text of a negative errno value.
const char* ErrorText(int negative_errno);

// The code of the database that failed to open (0 = none).
void SetErrCode(int code);
int ErrCode();

// A file could not grow: the engine stops logging. The engine installs the
// function that disables it; until then nothing is called.
using DisableHandler = void (*)();
void SetDisableHandler(DisableHandler handler);
void DisableEngine();

}  // namespace memdb
