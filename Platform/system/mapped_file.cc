#include "Platform/system/mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace plat::file::raw {

size_t PageSize() {
  static std::atomic<size_t> cached{0};
  size_t size = cached.load(std::memory_order_relaxed);
  if (size == 0) {
    long answer = sysconf(_SC_PAGESIZE);
    size = answer > 0 ? static_cast<size_t>(answer) : 4096;
    cached.store(size, std::memory_order_relaxed);
  }
  return size;
}

uint64_t RoundUpToPage(uint64_t size) {
  uint64_t page = PageSize();
  return (size + page - 1) / page * page;
}

int Truncate(int fd, uint64_t size) {
  for (;;) {
    if (ftruncate(fd, static_cast<off_t>(size)) == 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

int SyncMapping(void* address, size_t length) {
  for (;;) {
    if (msync(address, length, MS_SYNC) == 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

int SyncData(int fd) {
  for (;;) {
    if (fdatasync(fd) == 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

int Reserve(int fd, uint64_t size) {
  for (;;) {
    const int rc = posix_fallocate(fd, 0, static_cast<off_t>(size));  // answers the error itself
    if (rc != EINTR) return -rc;
  }
}

int MapShared(int fd, uint64_t offset, size_t length, void** address) {
  void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (mapped == MAP_FAILED) return -errno;
  *address = mapped;
  return 0;
}

int Unmap(void* address, size_t length) { return munmap(address, length) == 0 ? 0 : -errno; }

int PrefaultForWrite(void* address, size_t length) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older headers lack it
#endif
  for (;;) {
    if (madvise(address, length, MADV_POPULATE_WRITE) == 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

int WriteAllAt(int fd, const void* data, size_t len, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = pwrite(fd, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return -EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace plat::file::raw
