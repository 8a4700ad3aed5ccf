#include "Platform/alloc/private_zone.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* block);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
}

namespace plat::alloc {
namespace {

std::atomic<size_t> g_in_use{0};

// malloc_usable_size belongs to glibc's allocator, which owns these blocks.
size_t Usable(void* block) { return block == nullptr ? 0 : malloc_usable_size(block); }

}  // namespace

void* ZoneMalloc(size_t size) {
  void* block = __libc_malloc(size);
  g_in_use.fetch_add(Usable(block), std::memory_order_relaxed);
  return block;
}

void* ZoneCalloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  g_in_use.fetch_add(Usable(block), std::memory_order_relaxed);
  return block;
}

void* ZoneRealloc(void* block, size_t size) {
  const size_t before = Usable(block);
  if (block != nullptr && size == 0) {
    g_in_use.fetch_sub(before, std::memory_order_relaxed);
    __libc_free(block);
    return nullptr;
  }
  void* result = __libc_realloc(block, size);
  if (result == nullptr) return nullptr;  // the old block stays
  g_in_use.fetch_sub(before, std::memory_order_relaxed);
  g_in_use.fetch_add(Usable(result), std::memory_order_relaxed);
  return result;
}

void ZoneFree(void* block) {
  if (block == nullptr) return;
  g_in_use.fetch_sub(Usable(block), std::memory_order_relaxed);
  __libc_free(block);
}

size_t ZoneBytesInUse() { return g_in_use.load(std::memory_order_relaxed); }

void* MapMemory(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  const long raw = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  if (raw == -1) return MAP_FAILED;
  return reinterpret_cast<void*>(raw);
}

int UnmapMemory(void* address, size_t length) { return static_cast<int>(syscall(SYS_munmap, address, length)); }

}  // namespace plat::alloc
