/*
 * Hands out blocks straight from glibc's __libc_* functions, each with a 16-byte header holding
 * the requested size. Publish writes that header and adds the size to g_in_use; ZoneFree and
 * ZoneRealloc read the size back through RawOf and SizeOf to subtract it. Any pointer given to
 * ZoneRealloc or ZoneFree must come from this zone, because its header is read 16 bytes before it.
 * The counter uses relaxed order: it is a tally, not a point of synchronisation.
 */
#include "Platform/alloc/private_zone.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* block);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
}

namespace tarvo::plat::alloc {
namespace {

std::atomic<size_t> g_in_use{0};

// Every block carries its size in a 16-byte header in front of it (so the
// count needs no allocator query, and blocks stay 16-byte aligned).
constexpr size_t kHeader = 16;

// A null from glibc passes through and leaves the counter unchanged.
void* Publish(void* raw, size_t size) {
  if (raw == nullptr) return nullptr;
  *static_cast<size_t*>(raw) = size;
  g_in_use.fetch_add(size, std::memory_order_relaxed);
  return static_cast<char*>(raw) + kHeader;
}

void* RawOf(void* block) { return static_cast<char*>(block) - kHeader; }
size_t SizeOf(void* block) { return *static_cast<size_t*>(RawOf(block)); }

}  // namespace

void* ZoneMalloc(size_t size) {
  // Guards against size + kHeader wrapping; for example, SIZE_MAX - 8 would otherwise ask glibc
  // for 7 bytes.
  if (size > SIZE_MAX - kHeader) return nullptr;
  return Publish(__libc_malloc(size + kHeader), size);
}

void* ZoneCalloc(size_t count, size_t size) {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total) || total > SIZE_MAX - kHeader) return nullptr;
  // The header is zeroed along with the block, then overwritten with the size.
  return Publish(__libc_calloc(1, total + kHeader), total);
}

void* ZoneRealloc(void* block, size_t size) {
  if (block == nullptr) return ZoneMalloc(size);
  if (size == 0) {
    ZoneFree(block);
    return nullptr;
  }
  if (size > SIZE_MAX - kHeader) return nullptr;
  // Read before the realloc, because afterwards the old header may no longer be readable.
  const size_t before = SizeOf(block);
  void* raw = __libc_realloc(RawOf(block), size + kHeader);
  if (raw == nullptr) return nullptr;  // the old block stays
  // The old size is subtracted only after success; on failure the count still includes the old
  // block.
  g_in_use.fetch_sub(before, std::memory_order_relaxed);
  return Publish(raw, size);
}

void ZoneFree(void* block) {
  if (block == nullptr) return;
  g_in_use.fetch_sub(SizeOf(block), std::memory_order_relaxed);
  __libc_free(RawOf(block));
}

size_t ZoneBytesInUse() { return g_in_use.load(std::memory_order_relaxed); }

void* MapMemory(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  const long raw = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  if (raw == -1) return MAP_FAILED;
  return reinterpret_cast<void*>(raw);
}

// Answers 0 on success, or -1 with errno set by syscall().
int UnmapMemory(void* address, size_t length) { return static_cast<int>(syscall(SYS_munmap, address, length)); }

}  // namespace tarvo::plat::alloc
