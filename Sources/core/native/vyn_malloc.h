// Allocation wrappers of the native configuration client (the system
// allocator) and key/value pairs.
//
// Thread safety: none needed; pairs belong to their caller.
#pragma once

#include <stddef.h>

void* vyn_malloc(size_t size);
void* vyn_realloc(void* ptr, size_t size);
void vyn_free(void* ptr);

// A key and a value, each a NUL-terminated copy, and the next pair of a
// list (not owned: vyn_pair__free frees one pair only).
struct vyn_pair {
  char* key;
  char* value;
  struct vyn_pair* next;
};

// A pair of copies of the `key_len` and `value_len` bytes; nullptr when
// either input is null or an allocation fails.
vyn_pair* vyn_pair__new(const char* key, size_t key_len, const char* value, size_t value_len);
// Frees the pair and its copies (nullptr is ignored).
void vyn_pair__free(vyn_pair* pair);
