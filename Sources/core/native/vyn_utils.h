// Time texts and number helpers of the native configuration client.
//
// Thread safety: no shared state; callable from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Microseconds since 1970 by the wall clock (plat::GetClock(), so tests can
// fix it); 0 when the clock reads before 1970.
uint64_t vyn_utils__usec_time(void);

// Room for the longest text vyn_utils__usec_time_format writes.
inline constexpr size_t kVynTimeTextSize = 24;
// Writes the local time of `usec` into `out` (kVynTimeTextSize bytes):
// without a format "yyyy-MM-dd HH:mm:ss.mmm" (23 characters, milliseconds
// truncated); with one, strftime(format) alone, cut to 23 characters.
void vyn_utils__usec_time_format(char* out, uint64_t usec, const char* format);

// New malloc'd decimal texts (nullptr when the allocation fails).
char* vyn_utils__size_t_to_string(size_t value);
char* vyn_utils__uint64_t_to_string(uint64_t value);
// Writes at most 8 bytes (7 characters and the zero byte) of decimal text
// into `out`; longer numbers are cut.
void vyn_utils__int32_to_string(int32_t value, char* out);
// Copies `length` bytes of `text` from `start`, then a zero byte, into
// `out` (length + 1 bytes) when the text is long enough; otherwise leaves
// `out` untouched.
void vyn_utils__substring(const char* text, char* out, size_t start, size_t length);
// Always 1: a placeholder nothing in the agent relies on for randomness.
int vyn_utils__getrandom(void);
