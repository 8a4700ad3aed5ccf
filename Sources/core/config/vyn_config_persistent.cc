#include "core/config/vyn_config_persistent.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "Platform/system/file.h"
#include "core/config/vyn_config_builder.h"
#include "core/native/vyn_logger.h"

namespace raw = plat::file::raw;

namespace {

// The writer never writes more than its buffer; a larger file is not ours
// and is not read into memory.
constexpr uint64_t kMaxReadSize = VYN_CONFIG_CACHE_BUFFER_SIZE;

// The cache holds nothing secret, but nothing anyone else needs either.
constexpr unsigned kCacheFileMode = 0600;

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
  // A process killed between its temporary file and the rename left that
  // file behind; nobody else would ever remove it.
  size_t stale = 0;
  plat::file::FileStatus cleaned = plat::file::RemoveStaleTemporaries(path, &stale);
  if (stale > 0) {
    VYN_LOG(VYN_LOG_INFO, "[persistence_write] Removed %zu stale temporary file(s) of %s", stale, path);
  }
  if (!cleaned.ok()) {
    VYN_LOG(VYN_LOG_WARN, "[persistence_write] Cannot remove stale temporary files: %s", cleaned.message().c_str());
  }
  std::vector<char> scratch(strlen(path) + raw::kTemporaryNameExtra);
  raw::AtomicWriteResult r = raw::WriteFileAtomically(path, buffer, size, kCacheFileMode, scratch.data(), scratch.size());
  free(buffer);
  switch (r.step) {
    case raw::Step::kNone:
    case raw::Step::kSyncFolder:  // the new file is in place; only its durability is in doubt
      break;
    case raw::Step::kTemporaryName:
    case raw::Step::kCreate:
      VYN_LOG(VYN_LOG_ERROR, "[persistence_write] Failed to open cache file: %s", path);
      return -1;
    case raw::Step::kWrite:
      VYN_LOG(VYN_LOG_ERROR,
              "[persistence_write] Failed to write all data to cache file: %s (written: %zu, expected: %zu)", path,
              r.written, size);
      return -1;
    default:
      VYN_LOG(VYN_LOG_ERROR, "[persistence_write] Failed to save cache file: %s",
              plat::file::WriteStepError(r, path, scratch.data()).message().c_str());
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
  // The state-file open never waits (a FIFO would wait for a writer, on
  // the host's main thread) and takes only the regular file itself.
  int fd = raw::OpenStateFile(path, O_RDONLY);
  if (fd == -EISDIR || fd == raw::kNotRegularFile) {
    VYN_LOG(VYN_LOG_WARN, "[persistence_read] Cache file is not a regular file: %s", path);
    return 0;
  }
  if (fd < 0) {
    // No file yet is a first run, not a fault.
    const int32_t level = fd == -ENOENT ? VYN_LOG_INFO : VYN_LOG_WARN;
    VYN_LOG(level, "[persistence_read] Failed to open cache file for reading: %s", path);
    return 0;
  }
  raw::Info info;
  const int stat_error = raw::StatFd(fd, &info);
  if (stat_error != 0) {
    VYN_LOG(VYN_LOG_WARN, "[persistence_read] Cannot stat cache file: %s (%s)", path, strerror(-stat_error));
    raw::Close(fd);
    return 0;
  }
  if (info.size == 0 || info.size > kMaxReadSize) {
    VYN_LOG(VYN_LOG_WARN, "[persistence_read] Invalid file size: %ld", static_cast<long>(info.size));
    raw::Close(fd);
    return 0;
  }
  size_t expected = static_cast<size_t>(info.size);
  uint8_t* data = static_cast<uint8_t*>(malloc(expected));
  if (data == nullptr) {
    VYN_LOG(VYN_LOG_ERROR, "[persistence_read] Failed to allocate %zu bytes for cache file: %s", expected, path);
    raw::Close(fd);
    return 0;
  }
  ssize_t n = raw::ReadFull(fd, data, expected);
  size_t got = n > 0 ? static_cast<size_t>(n) : 0;
  raw::Close(fd);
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
