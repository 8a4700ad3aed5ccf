// Support of the allocation logger: every thread's logging word with its
// ignore flag, the private allocator (memory and mappings the logger never
// reports), the file helpers of the logger's databases and its log line.
//
// Logging word: bits 0-31 the thread's kernel id, bits 32-39 the ignore
// value (bit 32 is the flag the allocation hook honours). It lives in an
// initial-exec thread variable, made on first use: reading it inside the
// allocation hook allocates nothing.
//
// Thread safety: every function may be called from any thread, the word
// functions and the private allocator also from inside the allocation hook.
// The excluded thread of log_internal is a plain atomic value.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Answers true: the thread word needs no key on Linux (it is a thread
// variable), so this cannot fail; kept as the engine's first step.
bool logger_internal_init();

uint64_t current_thread_info_for_logging();
uint64_t current_thread_id();
// Replaces bits 32-39 of the calling thread's word by `value` (1 sets the
// ignore flag, 0 clears it), keeping the kernel id.
void set_curr_thread_ignore_logging(unsigned value);
bool is_thread_ignoring_logging();
// A forked child's thread has a new kernel id: forget the cached one (the
// ignore value is kept).
void logger_internal_reset_after_fork();

// The private allocator. Each sets the calling thread's ignore flag for the
// call and gives the thread back the ignore value it had.
void* inter_malloc(size_t size);
void* inter_calloc(size_t count, size_t size);
void* inter_realloc(void* block, size_t size);
void inter_free(void* block);
size_t inter_malloc_zone_statistics();

// Mappings: every live one (up to 32) is noted in a table; a 33rd is made
// but not noted. inter_munmap removes the pair with the same address and
// length, then unmaps, and logs "munmap fail, %s, errno: %d" on failure.
void* inter_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
int inter_munmap(void* address, size_t length);
// How many mappings the table notes now (for tests).
int inter_mmap_noted_count();

// The longest path, terminating NUL included, a database file may have.
inline constexpr size_t kTvkZarnMaxPath = 1024;

// Opens folder + "/" + name (no second slash when the folder ends in one)
// for reading and writing, creating it with mode 0700: the descriptor or a
// negative errno value; -ENAMETOOLONG when the joined path does not fit in
// 1023 characters (never cut).
int open_file(const char* folder, const char* name);
// Removes folder/name without following a final link: 0 or -errno.
int remove_file(const char* folder, const char* name);
// Removes the folder tree depth first, never following links (a link is
// removed itself). 0, or the first failure's -errno; -ENAMETOOLONG for a
// path of 1024 characters or more.
int remove_folder(const char* path);

// The engine's log line: "INFO: " + the formatted text, level 2, module
// "MemStat", through the performance monitor's logging adapter. Nothing on
// the excluded thread. The calling thread's ignore flag is set for the call,
// and its ignore value is what it was before at the end.
void log_internal(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Makes the thread with this logging word (low 32 bits) the excluded one;
// 0: none.
void log_internal_without_this_thread(uint64_t thread_id);

#define __malloc_printf(...) log_internal(__FILE__, __LINE__, __func__, __VA_ARGS__)
