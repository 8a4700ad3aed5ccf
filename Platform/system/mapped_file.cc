#include "Platform/system/mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

int Reserve(int fd, uint64_t size) {
  for (;;) {
    if (fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EOPNOTSUPP) return -errno;
    break;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return -errno;
  if (static_cast<uint64_t>(st.st_size) >= size) return 0;
  return Truncate(fd, size);
}

int MapShared(int fd, size_t length, void** address) {
  void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return -errno;
  *address = mapped;
  return 0;
}

int Unmap(void* address, size_t length) { return munmap(address, length) == 0 ? 0 : -errno; }

}  // namespace plat::file::raw
