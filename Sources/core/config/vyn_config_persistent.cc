#include "core/config/vyn_config_persistent.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/config/vyn_config_builder.h"
#include "core/native/vyn_logger.h"

namespace {

// A cache file is never larger than the write buffer; anything much larger
// is not ours and is not read into memory.
constexpr off_t kMaxReadSize = 128 * 1024 * 1024;

bool WriteAll(int fd, const uint8_t* data, size_t size, size_t* written) {
  *written = 0;
  while (*written < size) {
    ssize_t n = write(fd, data + *written, size - *written);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    *written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int vyn_config_persistent_write(const vyn_config_base* set, const char* path) {
  if (set == nullptr || path == nullptr || path[0] == '\0') {
    VYN_LOG(VYN_LOG_WARN, "[persistence_write] Invalid parameters for caching");
    return -1;
  }
  uint8_t* buffer = static_cast<uint8_t*>(malloc(VYN_CONFIG_CACHE_BUFFER_SIZE));
  if (buffer == nullptr) {
    VYN_LOG(VYN_LOG_ERROR, "[persistence_write] Failed to allocate cache buffer");
    return -1;
  }
  size_t size = vyn_config_pack_config_model(set, buffer, VYN_CONFIG_CACHE_BUFFER_SIZE);
  if (size == 0 && (set->count > 0 || set->opaque != nullptr)) {
    VYN_LOG(VYN_LOG_ERROR, "[persistence_write] Failed to serialize config_model");
    free(buffer);
    return -1;
  }
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    VYN_LOG(VYN_LOG_ERROR, "[persistence_write] Failed to open cache file: %s", path);
    free(buffer);
    return -1;
  }
  size_t written = 0;
  bool ok = WriteAll(fd, buffer, size, &written);
  free(buffer);
  if (!ok) {
    VYN_LOG(VYN_LOG_ERROR,
                    "[persistence_write] Failed to write all data to cache file: %s (written: %zu, expected: %zu)",
                    path, written, size);
  } else if (fsync(fd) != 0) {
    VYN_LOG(VYN_LOG_ERROR, "[persistence_write] Failed to write all data to cache file: %s (written: %zu, expected: %zu)",
                    path, written, size);
    ok = false;
  }
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), path) != 0) {
    VYN_LOG(VYN_LOG_ERROR, "[persistence_write] Failed to open cache file: %s", path);
    ok = false;
  }
  if (!ok) {
    unlink(temp.c_str());
    return -1;
  }
  VYN_LOG(VYN_LOG_INFO, "[persistence_write] Successfully cached config_model to: %s (size: %zu bytes)", path, size);
  return 0;
}

extern "C" int vyn_config_persistent_read(const char* path, vyn_config_base* set) {
  if (path == nullptr || path[0] == '\0') {
    VYN_LOG(VYN_LOG_WARN, "[persistence_read] Invalid cache path for loading");
    return 0;
  }
  if (set == nullptr) {
    VYN_LOG(VYN_LOG_ERROR, "[persistence_read] Cache model is NULL");
    return 0;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    VYN_LOG(VYN_LOG_WARN, "[persistence_read] Failed to open cache file for reading: %s", path);
    return 0;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxReadSize) {
    VYN_LOG(VYN_LOG_WARN, "[persistence_read] Invalid file size: %ld", static_cast<long>(st.st_size));
    close(fd);
    return 0;
  }
  size_t expected = static_cast<size_t>(st.st_size);
  uint8_t* data = static_cast<uint8_t*>(malloc(expected));
  if (data == nullptr) {
    close(fd);
    return 0;
  }
  size_t got = 0;
  while (got < expected) {
    ssize_t n = read(fd, data + got, expected - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != expected) {
    VYN_LOG(VYN_LOG_WARN, "[persistence_read] Failed to read all data from cache file: %s (read: %zu, expected: %ld)",
                    path, got, static_cast<long>(expected));
    free(data);
    return 0;
  }
  int parsed = vyn_config_parse_config_model(data, expected, set);
  free(data);
  if (!parsed) {
    VYN_LOG(VYN_LOG_ERROR, "[persistence_read] Failed to parse cached config data");
    vyn_config_base_clear(set);
    return 0;
  }
  VYN_LOG(VYN_LOG_INFO, "[persistence_read] Successfully loaded config_model from: %s (configs: %d)", path,
                  static_cast<int>(set->count));
  return 1;
}
