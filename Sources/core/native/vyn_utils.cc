/*
 * Reads wall-clock microseconds from the platform clock and formats them as local time text. It
 * also turns numbers into decimal strings, either newly malloc'd or written into caller buffers of
 * fixed size.
 */
#include "core/native/vyn_utils.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cmath>

#include "Platform/foundation/clock.h"

uint64_t vyn_utils__usec_time(void) {
  double seconds = plat::GetClock().Now();
  // The negated test also turns a NaN reading into 0; otherwise 1.5 seconds rounds to 1500000.
  if (!(seconds > 0)) return 0;
  return static_cast<uint64_t>(std::llround(seconds * 1e6));
}

void vyn_utils__usec_time_format(char* out, uint64_t usec, const char* format) {
  if (!out) return;
  out[0] = '\0';
  time_t secs = static_cast<time_t>(usec / 1000000);
  struct tm local {};
  if (!localtime_r(&secs, &local)) return;
  if (format) {
    if (strftime(out, kVynTimeTextSize, format, &local) == 0) out[0] = '\0';
    return;
  }
  char date[kVynTimeTextSize];
  if (strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local) == 0) return;
  char text[64];
  // Milliseconds are truncated: usec 1500123456 leaves 123456 microseconds, so the text ends
  // ".123".
  snprintf(text, sizeof text, "%s.%03d", date, static_cast<int>((usec % 1000000) / 1000));
  size_t len = strnlen(text, kVynTimeTextSize - 1);
  memcpy(out, text, len);
  out[len] = '\0';
}

char* vyn_utils__size_t_to_string(size_t value) {
  char buf[32];
  snprintf(buf, sizeof buf, "%zu", value);
  return strdup(buf);
}

char* vyn_utils__uint64_t_to_string(uint64_t value) {
  char buf[32];
  snprintf(buf, sizeof buf, "%" PRIu64, value);
  return strdup(buf);
}

void vyn_utils__int32_to_string(int32_t value, char* out) {
  if (out) snprintf(out, 8, "%" PRId32, value);
}

void vyn_utils__substring(const char* text, char* out, size_t start, size_t length) {
  if (!text || !out) return;
  size_t len = strlen(text);
  // Written as length > len - start so start + length cannot wrap; for "abcdef", start 2 and
  // length 3 give "cde", while start 4 and length 3 leave out untouched.
  if (start > len || length > len - start) return;
  memcpy(out, text + start, length);
  out[length] = '\0';
}

int vyn_utils__getrandom(void) { return 1; }
