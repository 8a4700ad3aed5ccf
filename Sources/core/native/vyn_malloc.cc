/*
 * Routes the native client's allocations through malloc, realloc and free. It also builds vyn_pair
 * records whose key and value are NUL-terminated copies; vyn_pair__free releases exactly what
 * vyn_pair__new made.
 */
#include "core/native/vyn_malloc.h"

#include <stdlib.h>
#include <string.h>

void* vyn_malloc(size_t size) { return malloc(size); }
void* vyn_realloc(void* ptr, size_t size) { return realloc(ptr, size); }
void vyn_free(void* ptr) { free(ptr); }

namespace {

// Allocates len + 1 bytes so the copy always ends in a zero byte; with len 0 the source is not
// read and the answer is an empty string.
char* CopyBytes(const char* bytes, size_t len) {
  char* out = static_cast<char*>(vyn_malloc(len + 1));
  if (!out) return nullptr;
  if (len) memcpy(out, bytes, len);
  out[len] = '\0';
  return out;
}

}  // namespace

vyn_pair* vyn_pair__new(const char* key, size_t key_len, const char* value, size_t value_len) {
  if (!key || !value) return nullptr;
  vyn_pair* pair = static_cast<vyn_pair*>(vyn_malloc(sizeof(vyn_pair)));
  if (!pair) return nullptr;
  pair->key = CopyBytes(key, key_len);
  pair->value = CopyBytes(value, value_len);
  pair->next = nullptr;
  // Either copy failing frees the record together with the other copy, since free ignores the null
  // one.
  if (!pair->key || !pair->value) {
    vyn_pair__free(pair);
    return nullptr;
  }
  return pair;
}

void vyn_pair__free(vyn_pair* pair) {
  if (!pair) return;
  vyn_free(pair->key);
  vyn_free(pair->value);
  vyn_free(pair);
}
