// An append-only file of mapped chunks: malloc() extends the file by whole
// pages and maps the new part; chunks stay mapped until the process ends
// (the file only grows, nothing is unmapped one by one).
//
// The shared pool ("file_memory.dat" in the engine's root folder, one per
// process) hands out 16-byte aligned pieces of 1 MiB chunks of such a file;
// the stack hash map keeps its overflow trees there. A piece is also known
// by a 32-bit reference (0 = none), so tree links stay 32 bits wide whatever
// the address of the chunk.
//
// Thread safety: none for a memory_pool_file (its database serialises
// callers). The shared pool is used by the engine's writer thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "monitor/memory/memory_db_support.h"

class memory_pool_file {
 public:
  // Opens or creates folder/name; later chunks continue at its end.
  memory_pool_file(const char* folder, const char* name);
  ~memory_pool_file();
  memory_pool_file(const memory_pool_file&) = delete;
  memory_pool_file& operator=(const memory_pool_file&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint64_t length() const { return length_; }
  // A new chunk of `size` bytes rounded up to pages, zero-filled, or
  // nullptr (then the engine is switched off).
  void* malloc(size_t size);

 private:
  int fd_ = -1;
  uint64_t length_ = 0;
  char name_[memdb::kMaxPathBytes] = {};
};

inline constexpr size_t kSharedPoolChunkBytes = 1024 * 1024;

// Creates the shared pool in `root_folder` (removing an older
// "file_memory.dat"). False, doing nothing, when this process has one.
bool shared_memory_pool_file_init(const char* root_folder);
// 16-byte aligned memory of the pool (size at most 1 MiB), or nullptr when
// no chunk can be had.
void* shared_memory_pool_file_alloc(size_t size);
// The 32-bit reference of pool memory, and back. A reference is the piece's
// position in the pool file in units of 8 bytes, plus 1; addresses that are
// not pool memory answer 0, references that name no mapped chunk nullptr.
uint32_t shared_memory_pool_file_ref(const void* address);
void* shared_memory_pool_file_ptr(uint32_t ref);
