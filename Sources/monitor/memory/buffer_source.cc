/*
 * Backs a table's byte area either with heap memory through memdb's allocator or with a whole file
 * mapped shared. The memory source resizes its block with memdb::Realloc. The file source grows
 * the file to whole pages and maps it anew, and drops the old mapping only once the new one
 * exists. Zeroing a file source empties the file before growing it again.
 */
#include "monitor/memory/buffer_source.h"

#include <string.h>

#include "Platform/system/file.h"
#include "Platform/system/mapped_file.h"
#include "monitor/memory/memory_db_support.h"

namespace raw = plat::file::raw;

buffer_source_memory::~buffer_source_memory() { free(); }

void* buffer_source_memory::realloc(size_t new_size) {
  void* area = memdb::Realloc(buffer_, new_size);
  // A null answer for a nonzero size is a failure, and buffer_ and size_ still describe the old
  // block; for size 0 a null answer is taken as the empty area.
  if (area == nullptr && new_size != 0) return nullptr;
  buffer_ = area;
  size_ = new_size;
  return area;
}

void* buffer_source_memory::realloc_zeroed(size_t new_size) {
  void* area = realloc(new_size);
  if (area != nullptr) memset(area, 0, new_size);
  return area;
}

void buffer_source_memory::free() {
  memdb::Free(buffer_);
  buffer_ = nullptr;
  size_ = 0;
}

buffer_source_file::buffer_source_file(const char* folder, const char* name) {
  // On any early return fd_ stays -1, so init_fail() reports the failure and both realloc methods
  // answer nullptr.
  if (!memdb::JoinPath(folder, name, name_, sizeof(name_))) {
    memdb::Log("path too long: %s/%s", folder != nullptr ? folder : "", name != nullptr ? name : "");
    return;
  }
  fd_ = memdb::OpenFile(folder, name);
  if (fd_ < 0) return;
  raw::Info info;
  if (raw::StatFd(fd_, &info) != 0) {
    raw::Close(fd_);
    fd_ = -1;
    return;
  }
  // An empty file is left unmapped (buffer_ null, size_ 0) until the first realloc.
  if (info.size == 0) return;
  int error = 0;
  void* area = memdb::MapShared(fd_, 0, info.size, true, &error);
  if (area == nullptr) {
    memdb::Log("fail to mmap, %s", memdb::ErrorText(error));
    raw::Close(fd_);
    fd_ = -1;
    return;
  }
  buffer_ = area;
  size_ = info.size;
}

buffer_source_file::~buffer_source_file() {
  free();
  if (fd_ >= 0) raw::Close(fd_);
}

void* buffer_source_file::realloc(size_t new_size) {
  if (fd_ < 0) return nullptr;
  // With 4096-byte pages, a request for 5000 bytes sets the file to 8192 bytes, and size_ records
  // 8192.
  uint64_t rounded = raw::RoundUpToPage(new_size);
  void* area = memdb::GrowAndMap(fd_, name_, rounded, 0, rounded);
  if (area == nullptr) return nullptr;
  // The old mapping is unmapped only after GrowAndMap succeeds, so a failed grow leaves buffer_
  // usable.
  free();
  buffer_ = area;
  size_ = rounded;
  return area;
}

void* buffer_source_file::realloc_zeroed(size_t new_size) {
  if (fd_ < 0) return nullptr;
  free();  // the mapping goes with the old bytes
  // The mapping is already gone here, so on failure the source is left with no area and the engine
  // is switched off.
  const int result = memdb::Truncate(fd_, 0);
  if (result != 0) {
    memdb::DisableEngine();
    memdb::Log("%s fail to ftruncate, %s, new_size: 0, errno: %d", name_, memdb::ErrorText(result), -result);
    return nullptr;
  }
  return realloc(new_size);
}

void buffer_source_file::free() {
  memdb::Unmap(buffer_, size_);
  buffer_ = nullptr;
  size_ = 0;
}
