// Sizes, mappings and syncing of mapped files: the storage under the
// allocation logger's databases, which keep their tables in files so that
// the next run can read the tables of a run that was killed, and under the
// upload client's persistence ring, whose records are stored through a
// mapping so that they outlive a killed process.
//
// Like plat::file::raw these functions allocate nothing, take no lock and
// throw nothing (an allocation logger calls them while it may not allocate);
// a failure is answered as a negative errno value. EINTR is retried inside.
//
// Thread safety: every function may be called from any thread; callers
// serialise the use of one mapping themselves.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvo::plat::file::raw {

// The size of a memory page (sysconf(_SC_PAGESIZE)), read once.
size_t PageSize();
// Rounds `size` up to a whole number of pages.
uint64_t RoundUpToPage(uint64_t size);

// ftruncate(2): sets the file's size (a longer file reads as zeros beyond
// the old end). 0 or -errno.
int Truncate(int fd, uint64_t size);

// msync(2) with MS_SYNC: the mapped bytes reach the file before it returns.
// 0 or -errno.
int SyncMapping(void* address, size_t length);

// Makes the file at least `size` bytes long with its blocks allocated
// (fallocate(2); nothing is cut, the bytes it held stay), so that stores
// through a mapping of that range never meet a full disk. Where the file
// system cannot allocate ahead (-EOPNOTSUPP), a shorter file is only
// lengthened (its new bytes are allocated when first written). 0 or -errno
// (-ENOSPC when the disk is full).
int Reserve(int fd, uint64_t size);

// mmap(2) of the first `length` bytes of `fd`, shared, for reading and
// writing: a store lands in the file's pages at once, so it outlives the
// process (not a power loss: SyncMapping()). The file must stay at least
// that long while it is mapped: a store past its end raises SIGBUS. 0 and
// *address, or -errno.
int MapShared(int fd, size_t length, void** address);
// The size of a large page the kernel can map a file's cached bytes with
// (one page table entry for that many bytes), read once; 0 where it cannot.
size_t LargePageSize();
// As MapShared(), at an address aligned to LargePageSize() and with the
// kernel asked to map the file's cache there in large pages where it can:
// the first store into each page of a fresh mapping then costs one fault a
// large page, not one a page. Where it cannot, as MapShared(). Unmap() as
// usual.
int MapSharedLarge(int fd, size_t length, void** address);
// munmap(2). 0 or -errno.
int Unmap(void* address, size_t length);

}  // namespace tarvo::plat::file::raw
