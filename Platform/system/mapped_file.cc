/*
 * Wraps the POSIX calls that size, reserve, map, sync and unmap a file. Each returns 0 or a
 * negative errno, and the looping ones retry on EINTR. The normal and large page sizes are read
 * once and cached in relaxed atomics; two threads racing at first use just compute the same value
 * twice. A file must first be made long enough with Reserve() or Truncate(), then mapped with
 * MapShared() or MapSharedLarge(), flushed with SyncMapping() and released with Unmap().
 */
#include "Platform/system/mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace tarvo::plat::file::raw {

// Zero marks the value as not read yet. When sysconf fails, 4096 is used, so the result is never 0
// and RoundUpToPage() never divides by zero.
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

// With 4096-byte pages, 5000 becomes (5000 + 4095) / 4096 * 4096 = 8192, 4096 stays 4096, and 0
// stays 0.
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

// fallocate with mode 0 never shrinks the file. On the EOPNOTSUPP path the fstat check does the
// same job: a 10000-byte file asked for 8192 returns 0 untouched, where Truncate() alone would cut
// it.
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

// The -1 sentinel separates "not read" from "no large pages" (0), so the sysfs file is opened at
// most once per value stored.
size_t LargePageSize() {
  // -1: not read yet.
  static std::atomic<long> cached{-1};
  long size = cached.load(std::memory_order_relaxed);
  if (size < 0) {
    size = 0;
    const int fd = open("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char text[32] = {};
      const ssize_t got = read(fd, text, sizeof text - 1);
      close(fd);
      if (got > 0) {
        // Only the leading digits count, so "2097152\n" gives 2097152; a read error or non-digit
        // text leaves 0.
        for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) size = size * 10 + (text[i] - '0');
      }
    }
    // Only a power of two number of pages is a unit an address aligns to.
    const long page = static_cast<long>(PageSize());
    // A missing file gives 0, which is below one page and is rejected. 2097152 with 4096-byte
    // pages is a power of two and at least one page, so it is kept.
    if (size < page || (size & (size - 1)) != 0) size = 0;
    cached.store(size, std::memory_order_relaxed);
  }
  return static_cast<size_t>(size);
}

int MapSharedLarge(int fd, size_t length, void** address) {
  const size_t large = LargePageSize();
  // A mapping shorter than one large page could never use one, so alignment would gain nothing.
  if (large == 0 || length < large) return MapShared(fd, length, address);
  // Room for the mapping at an aligned address, then the file mapped over
  // the aligned part and the rest given back.
  void* room = mmap(nullptr, length + large, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return -errno;
  const uintptr_t start = reinterpret_cast<uintptr_t>(room);
  // Rounds up to the next large-page boundary: start 0x7f0000123000 with a 0x200000 large page
  // gives 0x7f0000200000. Since aligned - start < large, the extra large bytes reserved make sure
  // aligned + length still lies inside the reservation.
  const uintptr_t aligned = (start + large - 1) & ~(static_cast<uintptr_t>(large) - 1);
  // MAP_FIXED puts the file over the PROT_NONE pages at exactly that address, inside the range the
  // reservation already owns.
  void* mapped = mmap(reinterpret_cast<void*>(aligned), length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
  if (mapped == MAP_FAILED) {
    const int error = errno;
    (void)munmap(room, length + large);
    return -error;
  }
  // The unused head and tail of the reservation are returned. Together they are large bytes long,
  // so only the file's mapping remains.
  if (aligned > start) (void)munmap(room, aligned - start);
  const uintptr_t end = start + length + large;
  if (end > aligned + length) (void)munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  // Advice only: a kernel without large pages for this file system maps
  // small ones.
  (void)madvise(mapped, length, MADV_HUGEPAGE);
  *address = mapped;
  return 0;
}

int Unmap(void* address, size_t length) { return munmap(address, length) == 0 ? 0 : -errno; }

}  // namespace tarvo::plat::file::raw
