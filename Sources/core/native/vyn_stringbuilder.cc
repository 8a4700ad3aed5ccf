/*
 * Grows one realloc'd buffer by doubling from 128 bytes. Callers reserve room, write into it and
 * set the length. The bytes then leave as a NUL-terminated string, which leaves the builder empty,
 * or are freed by cleanup.
 */
#include "core/native/vyn_stringbuilder.h"

#include <stdint.h>
#include <string.h>

#include "core/native/vyn_malloc.h"

namespace {
constexpr size_t kInitialCapacity = 128;
}

void vyn_stringbuilder__init(vyn_stringbuilder* sb) {
  if (!sb) return;
  sb->buf = nullptr;
  sb->cap = 0;
  sb->len = 0;
}

char* vyn_stringbuilder__reserve(vyn_stringbuilder* sb, size_t n) {
  // The first test keeps len + n from wrapping; e.g. len 100 and n 50 need 150, so a capacity
  // starting at 128 doubles to 256.
  if (!sb || n > SIZE_MAX - sb->len) return nullptr;
  size_t need = sb->len + n;
  if (!sb->buf || sb->cap < need) {
    size_t cap = sb->cap ? sb->cap : kInitialCapacity;
    while (cap < need) {
      // Refuses before a doubling would overflow; on any failure the builder is untouched.
      if (cap > SIZE_MAX / 2) return nullptr;
      cap *= 2;
    }
    char* grown = static_cast<char*>(vyn_realloc(sb->buf, cap));
    if (!grown) return nullptr;
    sb->buf = grown;
    sb->cap = cap;
  }
  return sb->buf + sb->len;
}

size_t vyn_stringbuilder__len(const vyn_stringbuilder* sb) { return sb ? sb->len : 0; }

void vyn_stringbuilder__set_len(vyn_stringbuilder* sb, size_t len) {
  if (!sb) return;
  sb->len = len <= sb->cap ? len : sb->cap;
}

char* vyn_stringbuilder__into_string(vyn_stringbuilder* sb) {
  if (!sb) return nullptr;
  // Room for the terminating zero byte.
  if (!vyn_stringbuilder__reserve(sb, 1)) return nullptr;
  sb->buf[sb->len] = '\0';
  char* out = sb->buf;
  // Forgets the buffer without freeing it, since the caller now owns it.
  vyn_stringbuilder__init(sb);
  return out;
}

char* vyn_stringbuilder__take_string(vyn_stringbuilder* sb) { return vyn_stringbuilder__into_string(sb); }

void vyn_stringbuilder__cleanup(vyn_stringbuilder* sb) {
  if (!sb) return;
  vyn_free(sb->buf);
  vyn_stringbuilder__init(sb);
}
