#include "Platform/system/mapped_file.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace tarvo::plat::file::raw {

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

}  // namespace tarvo::plat::file::raw
