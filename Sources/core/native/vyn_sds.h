// vyn_sds: the native configuration client's name for the growable string
// type of the log upload client (c_producer/src/log_sds.h). It is the same
// type and the same implementation: every vyn_sds__* function forwards to
// its log_sds* counterpart, so strings made by either side may be handed
// to the other. Ownership and thread rules are those of log_sds.h.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "c_producer/src/log_sds.h"

typedef log_sds vyn_sds;

inline vyn_sds vyn_sds__newlen(const void* init, size_t initlen) { return log_sdsnewlen(init, initlen); }
inline vyn_sds vyn_sds__new(const char* init) { return log_sdsnew(init); }
inline vyn_sds vyn_sds__newEmpty(size_t prealloc) { return log_sdsnewEmpty(prealloc); }
inline vyn_sds vyn_sds__empty(void) { return log_sdsempty(); }
inline vyn_sds vyn_sds__dup(const vyn_sds s) { return log_sdsdup(s); }
inline void vyn_sds__free(vyn_sds s) { log_sdsfree(s); }

inline size_t vyn_sds__len(const vyn_sds s) { return log_sdslen(s); }
inline size_t vyn_sds__avail(const vyn_sds s) { return log_sdsavail(s); }
inline size_t vyn_sds___alloc_size(vyn_sds s) { return log_sdsAllocSize(s); }

inline void vyn_sds__updatelen(vyn_sds s) { log_sdsupdatelen(s); }
inline void vyn_sds__clear(vyn_sds s) { log_sdsclear(s); }
inline vyn_sds vyn_sds__MakeRoomFor(vyn_sds s, size_t addlen) { return log_sdsMakeRoomFor(s, addlen); }
inline vyn_sds vyn_sds__RemoveFreeSpace(vyn_sds s) { return log_sdsRemoveFreeSpace(s); }
inline int vyn_sds__IncrLen(vyn_sds s, int64_t incr) { return log_sdsIncrLen(s, incr); }
inline vyn_sds vyn_sds__growzero(vyn_sds s, size_t len) { return log_sdsgrowzero(s, len); }
inline vyn_sds vyn_sds__catlen(vyn_sds s, const void* t, size_t len) { return log_sdscatlen(s, t, len); }
inline vyn_sds vyn_sds__catchar(vyn_sds s, char c) { return log_sdscatchar(s, c); }
inline vyn_sds vyn_sds__cat(vyn_sds s, const char* t) { return log_sdscat(s, t); }
inline vyn_sds vyn_sds__catsds(vyn_sds s, const vyn_sds t) { return log_sdscatsds(s, t); }
inline vyn_sds vyn_sds__cpylen(vyn_sds s, const char* t, size_t len) { return log_sdscpylen(s, t, len); }
inline vyn_sds vyn_sds__cpy(vyn_sds s, const char* t) { return log_sdscpy(s, t); }
inline vyn_sds vyn_sds__catvprintf(vyn_sds s, const char* fmt, va_list ap) {
  return log_sdscatvprintf(s, fmt, ap);
}
vyn_sds vyn_sds__catprintf(vyn_sds s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline vyn_sds vyn_sds__catrepr(vyn_sds s, const char* p, size_t len) { return log_sdscatrepr(s, p, len); }
