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

}  // namespace tarvo::plat::file::raw
