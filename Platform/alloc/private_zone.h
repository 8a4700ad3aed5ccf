// The allocation logger's private zone: memory that the allocator hook
// never reports. Blocks come straight from glibc's own allocator (its
// __libc_* entry points), past the hook library and past any other
// interposer, and the zone counts the bytes it has handed out (sizes as
// asked, kept in a small header in front of each block). Mappings
// are made with the kernel's mmap directly for the same reason.
//
// Thread safety: every function may be called from any thread, also from
// inside the allocator hook. Nothing here takes a lock.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tarvo::plat::alloc {

void* ZoneMalloc(size_t size);
void* ZoneCalloc(size_t count, size_t size);
void* ZoneRealloc(void* block, size_t size);
void ZoneFree(void* block);
// Bytes in use in the zone (the sizes asked for, of the live blocks).
size_t ZoneBytesInUse();

// mmap(2) / munmap(2) without the hook library: the mapping or MAP_FAILED
// (errno set); 0 or -1 (errno set).
void* MapMemory(void* address, size_t length, int protection, int flags, int fd, off_t offset);
int UnmapMemory(void* address, size_t length);

}  // namespace tarvo::plat::alloc
