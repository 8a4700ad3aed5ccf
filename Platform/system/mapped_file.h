// Sizes and syncing of mapped files: the storage under the allocation logger's
// databases, which keep their tables in files so that the next run can read
// the tables of a run that was killed.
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

namespace plat::file::raw {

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

// fdatasync(2): the file's data (written or stored through a mapping)
// reaches the disk. 0 or -errno.
int SyncData(int fd);

// Allocates the file's blocks up to `size` (posix_fallocate(3); the size
// grows to it when shorter, nothing is cut): stores through a mapping of
// that range then never meet a full disk. 0 or -errno (-ENOSPC).
int Reserve(int fd, uint64_t size);

// mmap(2) of `length` bytes of `fd` from `offset` (a multiple of the page
// size), shared, for reading and writing: stores reach the file's pages at
// once, so they outlive the process (not a power loss: SyncData). The file
// must stay at least that long while mapped (a truncation by someone else
// turns a store past its end into SIGBUS: Reserve() first). 0 and
// *address, or -errno.
int MapShared(int fd, uint64_t offset, size_t length, void** address);
// munmap(2). 0 or -errno.
int Unmap(void* address, size_t length);

// Faults in the pages of a shared mapping for writing before they are used
// (MADV_POPULATE_WRITE), so the stores that come later take no page fault.
// The bytes are not changed. 0 or -errno (-EINVAL on kernels before 5.14).
int PrefaultForWrite(void* address, size_t length);

// pwrite(2) of all `len` bytes at `offset`: 0 or -errno.
int WriteAllAt(int fd, const void* data, size_t len, uint64_t offset);

}  // namespace plat::file::raw
