/*
 * Supplies the logger's databases with path joining, file open and removal routed through an
 * optional test store, the engine's private allocator, file sizing and shared mappings, a log
 * line, an error code and an engine-disable hook. Process-wide state lives in atomics: the error
 * code, the disable handler, the test file store and three file names whose descriptors make a
 * call fail. GrowAndMap ties the pieces together: it truncates the file to its new size, maps the
 * new range, and on either failure calls DisableEngine before logging. Each test hook costs its
 * checked calls one atomic load when unset.
 */
#include "monitor/memory/memory_db_support.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <sys/mman.h>
#include <unistd.h>

#include "Platform/foundation/path.h"
#include "Platform/system/file.h"
#include "Platform/system/mapped_file.h"
#include "monitor/memory/tvk_zarn_logger_internal.h"

namespace memdb {
namespace {

// Relaxed loads and stores are enough here: the code is read on its own, with no other data
// published alongside it.
std::atomic<int> g_err_code{0};
std::atomic<DisableHandler> g_disable_handler{nullptr};
// Each slot names a file whose descriptors make one call fail; only the pointer is stored, so the
// string must stay alive while the slot holds it.
std::atomic<const char*> g_failing_size{nullptr};
std::atomic<const char*> g_failing_map{nullptr};
std::atomic<const char*> g_failing_truncate{nullptr};
std::atomic<FileStore*> g_file_store{nullptr};

// Whether descriptor `fd` is open on a file named `name`.
bool DescriptorNames(int fd, const char* name) {
  // The descriptor is resolved through /proc/self/fd. When the link cannot be read (no /proc, or a
  // closed descriptor), the answer is false, so no call is failed. Targets longer than
  // kMaxPathBytes - 1 are cut before their last component is compared.
  char link[64];
  char target[kMaxPathBytes];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return strcmp(plat::LastPathComponent(target), name) == 0;
}

bool Failing(const std::atomic<const char*>& failing, int fd) {
  // Acquire pairs with the release store in FailCallOnFileForTesting, so a hook set on one thread
  // is seen with its name string.
  const char* name = failing.load(std::memory_order_acquire);
  return name != nullptr && DescriptorNames(fd, name);
}

}  // namespace

bool JoinPath(const char* folder, const char* name, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  if (folder == nullptr || name == nullptr) return false;
  size_t folder_len = strlen(folder);
  size_t name_len = strlen(name);
  // An empty folder also gets the slash, so ("", "a") gives "/a". Example: ("/tmp", "a.dat") needs
  // 4 + 1 + 5 = 10 bytes plus the NUL, so capacity 11; ("/tmp/", "a.dat") adds no slash.
  bool slash = folder_len == 0 || folder[folder_len - 1] != '/';
  size_t total = folder_len + (slash ? 1 : 0) + name_len;
  if (total + 1 > capacity) return false;
  memcpy(out, folder, folder_len);
  size_t at = folder_len;
  if (slash) out[at++] = '/';
  memcpy(out + at, name, name_len);
  out[total] = '\0';
  return true;
}

int OpenFile(const char* folder, const char* name) {
  if (FileStore* store = g_file_store.load(std::memory_order_acquire)) return store->Open(folder, name);
  return open_file(folder, name);
}

int RemoveFile(const char* folder, const char* name) {
  if (FileStore* store = g_file_store.load(std::memory_order_acquire)) return store->Remove(folder, name);
  return remove_file(folder, name);
}

void SetFileStoreForTesting(FileStore* store) { g_file_store.store(store, std::memory_order_release); }

void* Alloc(size_t size) { return inter_malloc(size); }
void* Calloc(size_t count, size_t size) { return inter_calloc(count, size); }
void* Realloc(void* block, size_t size) { return inter_realloc(block, size); }
void Free(void* block) { inter_free(block); }

void* MapZeroed(size_t size) {
  void* address = inter_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // MAP_FAILED is turned into nullptr so callers test a single value.
  return address == MAP_FAILED ? nullptr : address;
}

int FileSize(int fd, uint64_t* size) {
  if (Failing(g_failing_size, fd)) return -EIO;
  plat::file::raw::Info info;
  int result = plat::file::raw::StatFd(fd, &info);
  // *size is written only on success and is left untouched otherwise.
  if (result == 0) *size = info.size;
  return result;
}

int Truncate(int fd, uint64_t size) {
  if (Failing(g_failing_truncate, fd)) return -EFBIG;
  return plat::file::raw::Truncate(fd, size);
}

void* GrowAndMap(int fd, const char* what, uint64_t file_size, uint64_t offset, size_t length) {
  // The file is grown before mapping so the whole mapped range lies inside the file, because
  // touching mapped pages past its end would fault. When only the mapping fails, the file keeps
  // its new size.
  const int result = Truncate(fd, file_size);
  if (result != 0) {
    DisableEngine();
    Log("%s fail to ftruncate, %s, new_size: %llu, errno: %d", what, ErrorText(result),
        static_cast<unsigned long long>(file_size), -result);
    return nullptr;
  }
  int error = 0;
  void* area = MapShared(fd, offset, length, true, &error);
  if (area == nullptr) {
    DisableEngine();
    Log("%s fail to mmap, %s, new_size: %llu, offset: %llu, errno: %d", what, ErrorText(error),
        static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset), -error);
  }
  return area;
}

void* MapShared(int fd, uint64_t offset, size_t length, bool writable, int* error) {
  if (Failing(g_failing_map, fd)) {
    if (error != nullptr) *error = -ENOMEM;
    return nullptr;
  }
  int protection = PROT_READ | (writable ? PROT_WRITE : 0);
  // A shared mapping carries writes through to the file; mmap needs `offset` to be page-aligned.
  void* address = inter_mmap(nullptr, length, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (address == MAP_FAILED || address == nullptr) {
    // errno is read straight after the call, before anything else can change it.
    if (error != nullptr) *error = -errno;
    return nullptr;
  }
  if (error != nullptr) *error = 0;
  return address;
}

void Unmap(void* address, size_t length) {
  if (address == nullptr || length == 0) return;
  (void)inter_munmap(address, length);  // a failure is logged there
}

void Log(const char* format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  // Messages are cut at 511 bytes. The result is passed on as "%s" so that any '%' it contains is
  // not read as a format again.
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  log_internal(__FILE__, __LINE__, __func__, "%s", message);
}

const char* ErrorText(int negative_errno) { return strerror(-negative_errno); }

void SetErrCode(int code) { g_err_code.store(code, std::memory_order_relaxed); }
int ErrCode() { return g_err_code.load(std::memory_order_relaxed); }

void FailCallOnFileForTesting(FailingCall call, const char* name) {
  // Any call other than kFileSize and kMapShared selects the truncate slot.
  std::atomic<const char*>& slot = call == FailingCall::kFileSize   ? g_failing_size
                                  : call == FailingCall::kMapShared ? g_failing_map
                                                                    : g_failing_truncate;
  slot.store(name, std::memory_order_release);
}

void SetDisableHandler(DisableHandler handler) { g_disable_handler.store(handler, std::memory_order_release); }

void DisableEngine() {
  DisableHandler handler = g_disable_handler.load(std::memory_order_acquire);
  if (handler != nullptr) handler();
}

}  // namespace memdb
