#include "monitor/memory/memory_db_support.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "Platform/foundation/log_sink.h"
#include "Platform/system/file.h"
#include "Platform/system/mapped_file.h"

namespace memdb {
namespace {

std::atomic<int> g_err_code{0};
std::atomic<DisableHandler> g_disable_handler{nullptr};

}  // namespace

bool JoinPath(const char* folder, const char* name, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  if (folder == nullptr || name == nullptr) return false;
  size_t folder_len = strlen(folder);
  size_t name_len = strlen(name);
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
  char path[kMaxPathBytes];
  if (!JoinPath(folder, name, path, sizeof(path))) return -ENAMETOOLONG;
  return plat::file::raw::Open(path, O_RDWR | O_CREAT, 0700);
}

int RemoveFile(const char* folder, const char* name) {
  char path[kMaxPathBytes];
  if (!JoinPath(folder, name, path, sizeof(path))) return -ENAMETOOLONG;
  return plat::file::raw::Remove(path);
}

void* Alloc(size_t size) { return malloc(size); }
void* Calloc(size_t count, size_t size) { return calloc(count, size); }
void* Realloc(void* block, size_t size) { return realloc(block, size); }
void Free(void* block) { free(block); }

void* MapShared(int fd, uint64_t offset, size_t length, bool writable, int* error) {
  return plat::file::raw::MapShared(fd, offset, length, writable, error);
}

void Unmap(void* address, size_t length) {
  if (address == nullptr || length == 0) return;
  int result = plat::file::raw::Unmap(address, length);
  if (result != 0) Log("munmap fail, %s, errno: %d", ErrorText(result), -result);
}

void Log(const char* format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  plat::LogFormat(plat::LogLevel::kInfo, "[MemStat] INFO: %s", message);
}

const char* ErrorText(int negative_errno) { return strerror(-negative_errno); }

void SetErrCode(int code) { g_err_code.store(code, std::memory_order_relaxed); }
int ErrCode() { return g_err_code.load(std::memory_order_relaxed); }

void SetDisableHandler(DisableHandler handler) { g_disable_handler.store(handler, std::memory_order_release); }

void DisableEngine() {
  DisableHandler handler = g_disable_handler.load(std::memory_order_acquire);
  if (handler != nullptr) handler();
}

}  // namespace memdb
