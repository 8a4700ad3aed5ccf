/*
 * Provides the logger's per-thread state and private services: a thread-local word holding the
 * kernel thread id and an ignore flag, allocation and mapping wrappers over the private zone, file
 * helpers, and an info log. Each wrapper runs under IgnoreScope, so whatever the private zone does
 * on this thread carries the ignore flag for the whole call. mmap results are noted in a table of
 * at most 32 (address, length) pairs under a spin lock, and munmap removes an exact match, so
 * inter_mmap_noted_count tells how many noted mappings are still held.
 */
#include "monitor/memory/tvk_zarn_logger_internal.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/alloc/alloc_thread.h"
#include "Platform/alloc/private_zone.h"
#include "Platform/system/file.h"
#include "monitor/memory/memory_db_support.h"
#include "monitor/shared/TVKZarnAdapter.h"
#include "monitor/shared/TVKZarnThreadIgnore.h"

namespace {

constexpr uint64_t kIgnoreFlag = uint64_t{1} << 32;
constexpr uint64_t kIgnoreMask = uint64_t{0xff} << 32;

// Bits 0-31 hold the kernel thread id, filled on first use, and bits 32-39 hold the ignore value,
// of which is_thread_ignoring_logging tests only bit 32. The initial-exec model reaches the
// variable at a fixed offset from the thread pointer, without a call to the TLS resolver.
__thread uint64_t t_logging_word __attribute__((tls_model("initial-exec"))) = 0;

std::atomic<uint32_t> g_excluded_thread{0};

// The mapping table: (address, length) pairs under a spin lock.
constexpr int kMaxMappings = 32;
struct Mapping {
  void* address;
  size_t length;
};
Mapping g_mappings[kMaxMappings];
int g_mapping_count = 0;
std::atomic_flag g_mapping_lock = ATOMIC_FLAG_INIT;

void LockMappings() {
  while (g_mapping_lock.test_and_set(std::memory_order_acquire)) {
  }
}
void UnlockMappings() { g_mapping_lock.clear(std::memory_order_release); }

// The id is fetched only while the low half is 0, and the ignore byte is kept, so a flag set
// before the first id lookup survives.
uint64_t Word() {
  if (static_cast<uint32_t>(t_logging_word) == 0) {
    t_logging_word = (t_logging_word & kIgnoreMask) | plat::alloc::KernelThreadId();
  }
  return t_logging_word;
}

// Sets the ignore flag for the life of the guard unless it was set before.
class IgnoreScope {
 public:
  // Only a scope that set the flag clears it: if an outer caller already set it, the inner
  // destructor leaves it on.
  IgnoreScope() : was_set_(is_thread_ignoring_logging()) {
    if (!was_set_) set_curr_thread_ignore_logging(1);
  }
  ~IgnoreScope() {
    if (!was_set_) set_curr_thread_ignore_logging(0);
  }
  IgnoreScope(const IgnoreScope&) = delete;
  IgnoreScope& operator=(const IgnoreScope&) = delete;

 private:
  bool was_set_;
};

// The monitor's threads that sit below this logger (lag, frame rate) leave
// themselves out through the shared hook; installed before main.
void IgnoreCurrentThread() { set_curr_thread_ignore_logging(1); }
[[maybe_unused]] const bool g_ignore_thread_installed =
    (tvk_zarn_set_ignore_thread_function(&IgnoreCurrentThread), true);

}  // namespace

bool logger_internal_init() {
  (void)Word();
  return true;
}

uint64_t current_thread_info_for_logging() { return Word(); }
uint64_t current_thread_id() { return Word(); }

void set_curr_thread_ignore_logging(unsigned value) {
  const uint64_t word = Word();
  // Only the low byte of `value` is stored, and only its lowest bit makes the thread count as
  // ignoring.
  t_logging_word = (word & ~kIgnoreMask) | ((static_cast<uint64_t>(value) & 0xff) << 32);
}

bool is_thread_ignoring_logging() { return (t_logging_word & kIgnoreFlag) != 0; }

void logger_internal_reset_after_fork() {
  // The child keeps its ignore byte but drops the inherited id, so its next Word() fetches its own
  // id.
  t_logging_word &= kIgnoreMask;
  plat::alloc::ForgetKernelThreadId();
}

void* inter_malloc(size_t size) {
  IgnoreScope ignore;
  return plat::alloc::ZoneMalloc(size);
}

void* inter_calloc(size_t count, size_t size) {
  IgnoreScope ignore;
  return plat::alloc::ZoneCalloc(count, size);
}

void* inter_realloc(void* block, size_t size) {
  IgnoreScope ignore;
  return plat::alloc::ZoneRealloc(block, size);
}

void inter_free(void* block) {
  IgnoreScope ignore;
  plat::alloc::ZoneFree(block);
}

size_t inter_malloc_zone_statistics() { return plat::alloc::ZoneBytesInUse(); }

void* inter_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  IgnoreScope ignore;
  void* mapped = plat::alloc::MapMemory(address, length, protection, flags, fd, offset);
  LockMappings();
  // A mapping past the 32nd is not noted but is still returned.
  if (g_mapping_count < kMaxMappings) g_mappings[g_mapping_count++] = Mapping{mapped, length};
  UnlockMappings();
  return mapped;
}

int inter_munmap(void* address, size_t length) {
  IgnoreScope ignore;
  LockMappings();
  for (int i = 0; i < g_mapping_count; ++i) {
    if (g_mappings[i].address == address && g_mappings[i].length == length) {
      // Swaps the last pair into the hole, so order is not kept; a pair never noted, or one with a
      // different length, leaves the table unchanged, and the region is unmapped either way.
      g_mappings[i] = g_mappings[--g_mapping_count];
      break;
    }
  }
  UnlockMappings();
  const int rc = plat::alloc::UnmapMemory(address, length);
  if (rc != 0) {
    // errno is read before strerror and the print can change it.
    const int error = errno;
    __malloc_printf("munmap fail, %s, errno: %d", strerror(error), error);
  }
  return rc;
}

int inter_mmap_noted_count() {
  LockMappings();
  const int count = g_mapping_count;
  UnlockMappings();
  return count;
}

int open_file(const char* folder, const char* name) {
  char path[kTvkZarnMaxPath];
  if (!memdb::JoinPath(folder, name, path, sizeof(path))) return -ENAMETOOLONG;
  return plat::file::raw::OpenStateFile(path, O_RDWR | O_CREAT, 0700);
}

int remove_file(const char* folder, const char* name) {
  char path[kTvkZarnMaxPath];
  if (!memdb::JoinPath(folder, name, path, sizeof(path))) return -ENAMETOOLONG;
  return plat::file::raw::Remove(path);
}

int remove_folder(const char* path) {
  // The limit counts the terminating null, so a path of exactly kTvkZarnMaxPath characters is
  // refused.
  if (strlen(path) + 1 > kTvkZarnMaxPath) return -ENAMETOOLONG;
  IgnoreScope ignore;
  plat::file::FileStatus status = plat::file::RemoveAll(path);
  return status.ok() ? 0 : -status.error_number();
}

void log_internal(const char* file, int line, const char* function, const char* format, ...) {
  const uint32_t excluded = g_excluded_thread.load(std::memory_order_relaxed);
  // 0 means no thread is excluded. Only the low 32 bits are compared, so the ignore byte of the
  // current word does not matter.
  if (excluded != 0 && excluded == static_cast<uint32_t>(Word())) return;
  set_curr_thread_ignore_logging(1);
  if (tvk_zarn_shouldlog(2)) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    tvk_zarn_log(2, "MemStat", file, line, function, std::string("INFO: ") + text);
  }
  set_curr_thread_ignore_logging(0);
}

void log_internal_without_this_thread(uint64_t thread_id) {
  g_excluded_thread.store(static_cast<uint32_t>(thread_id), std::memory_order_relaxed);
}
