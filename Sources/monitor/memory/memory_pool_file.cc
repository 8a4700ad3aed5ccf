/*
 * Appends page-rounded chunks to a file and maps each one, and on top of that runs a single
 * process-wide pool that carves 16-byte aligned pieces out of 1 MiB chunks. memory_pool_file keeps
 * the open descriptor and its page-rounded length; each malloc grows the file through GrowAndMap
 * and maps only the new part. The shared pool records each chunk's base address in file order.
 * That lets a piece be named by a 32-bit reference (chunk index times 131072, plus its 8-byte
 * slot, plus 1) and turned back into an address.
 */
#include "monitor/memory/memory_pool_file.h"

#include <string.h>

#include "Platform/system/file.h"
#include "Platform/system/mapped_file.h"
#include "monitor/memory/memory_db_support.h"

namespace raw = plat::file::raw;

memory_pool_file::memory_pool_file(const char* folder, const char* name) {
  // The joined path becomes name_, the prefix of GrowAndMap's log lines. A path that does not fit
  // leaves fd_ at -1, so every malloc answers nullptr.
  if (!memdb::JoinPath(folder, name, name_, sizeof(name_))) return;
  fd_ = memdb::OpenFile(folder, name);
  if (fd_ < 0) return;
  raw::Info info;
  if (raw::StatFd(fd_, &info) != 0) {
    raw::Close(fd_);
    fd_ = -1;
    return;
  }
  // A file cut short by a killed run continues at the next page.
  length_ = raw::RoundUpToPage(info.size);
}

memory_pool_file::~memory_pool_file() {
  if (fd_ >= 0) raw::Close(fd_);
}

void* memory_pool_file::malloc(size_t size) {
  if (fd_ < 0) return nullptr;
  uint64_t rounded = raw::RoundUpToPage(size);
  uint64_t new_size = length_ + rounded;
  void* chunk = memdb::GrowAndMap(fd_, name_, new_size, length_, rounded);
  if (chunk == nullptr) return nullptr;
  // length_ moves only after the mapping succeeded, so a failure leaves the next offset unchanged.
  length_ = new_size;
  return chunk;
}

namespace {

// 2^32 references of 8 bytes cover 32 GiB of pool: 32768 chunks of 1 MiB.
constexpr size_t kMaxSharedChunks = 32768;
constexpr uint64_t kRefsPerChunk = kSharedPoolChunkBytes / 8;

struct SharedPool {
  memory_pool_file* file = nullptr;
  // Base address of every chunk, in file order (chunks are 1 MiB each).
  char** chunks = nullptr;
  size_t chunk_count = 0;
  size_t offset = kSharedPoolChunkBytes;  // "exhausted": the next alloc takes a chunk
};

SharedPool& Pool() {
  static SharedPool pool;
  return pool;
}

}  // namespace

bool shared_memory_pool_file_init(const char* root_folder) {
  SharedPool& pool = Pool();
  if (pool.file != nullptr) return false;
  (void)memdb::RemoveFile(root_folder, "file_memory.dat");  // absent is fine; a stale one is replaced
  void* storage = memdb::Alloc(sizeof(memory_pool_file));
  if (storage == nullptr) return false;
  pool.file = new (storage) memory_pool_file(root_folder, "file_memory.dat");
  pool.chunks = static_cast<char**>(memdb::Calloc(kMaxSharedChunks, sizeof(char*)));
  pool.chunk_count = 0;
  pool.offset = kSharedPoolChunkBytes;
  return true;
}

void* shared_memory_pool_file_alloc(size_t size) {
  SharedPool& pool = Pool();
  if (pool.file == nullptr || pool.chunks == nullptr || size == 0 || size > kSharedPoolChunkBytes) return nullptr;
  // Because of ">=", a piece that would end exactly at the chunk's end also goes to a new chunk;
  // the rest of the old chunk is left unused.
  if (pool.chunk_count == 0 || pool.offset + size >= kSharedPoolChunkBytes) {
    // The file's length must stay a whole number of chunks for references.
    if (pool.chunk_count >= kMaxSharedChunks || pool.file->length() != pool.chunk_count * kSharedPoolChunkBytes) {
      return nullptr;
    }
    void* chunk = pool.file->malloc(kSharedPoolChunkBytes);
    if (chunk == nullptr) return nullptr;
    pool.chunks[pool.chunk_count++] = static_cast<char*>(chunk);
    pool.offset = 0;
  }
  char* answer = pool.chunks[pool.chunk_count - 1] + pool.offset;
  // Example: offset 0 and size 20 give a next offset of 32. Chunk bases are page-aligned, so every
  // piece is 16-byte aligned.
  pool.offset = (pool.offset + size + 15) / 16 * 16;
  return answer;
}

uint32_t shared_memory_pool_file_ref(const void* address) {
  SharedPool& pool = Pool();
  const char* at = static_cast<const char*>(address);
  for (size_t i = pool.chunk_count; i-- > 0;) {
    const char* base = pool.chunks[i];
    if (at >= base && at < base + kSharedPoolChunkBytes) {
      // Example: base + 24 in chunk 1 gives 1 × 131072 + 3 + 1 = 131076. An address inside an
      // 8-byte slot maps to that slot's start.
      return static_cast<uint32_t>(i * kRefsPerChunk + static_cast<uint64_t>(at - base) / 8 + 1);
    }
  }
  return 0;
}

void* shared_memory_pool_file_ptr(uint32_t ref) {
  if (ref == 0) return nullptr;
  SharedPool& pool = Pool();
  uint64_t index = ref - 1;
  uint64_t chunk = index / kRefsPerChunk;
  if (chunk >= pool.chunk_count) return nullptr;
  // The inverse of the reference: 131076 - 1 = 131075 gives chunk 1, slot 3, and so base + 24.
  return pool.chunks[chunk] + (index % kRefsPerChunk) * 8;
}
