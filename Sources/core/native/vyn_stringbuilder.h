// A growable byte buffer for building strings in place: reserve room, write
// into it, then set the new length.
//
// Thread safety: a builder belongs to one thread at a time.
#pragma once

#include <stddef.h>

struct vyn_stringbuilder {
  char* buf;  // nullptr until the first reserve
  size_t cap;
  size_t len;
};

// Makes the builder empty (no buffer).
void vyn_stringbuilder__init(vyn_stringbuilder* sb);
// Where `n` more bytes can be written after the current length; the
// capacity starts at 128 and doubles until length + n fit. nullptr when the
// allocation fails (the builder is unchanged).
char* vyn_stringbuilder__reserve(vyn_stringbuilder* sb, size_t n);
size_t vyn_stringbuilder__len(const vyn_stringbuilder* sb);
// Sets the length after bytes were written (at most the capacity).
void vyn_stringbuilder__set_len(vyn_stringbuilder* sb, size_t len);
// The built bytes as a malloc'd NUL-terminated string (a new empty string
// when nothing was built; nullptr when an allocation fails); the builder is
// left empty and the caller frees the string with vyn_free.
char* vyn_stringbuilder__into_string(vyn_stringbuilder* sb);
char* vyn_stringbuilder__take_string(vyn_stringbuilder* sb);
// Frees the buffer and makes the builder empty.
void vyn_stringbuilder__cleanup(vyn_stringbuilder* sb);
