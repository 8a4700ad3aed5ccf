// log_sds: a length-prefixed, growable byte string that is also a valid
// NUL-terminated text. A string is handed around as a pointer to its
// characters; an 8-byte header (length in use, free bytes) lies just before
// them and a zero byte always follows them. Strings may contain zero bytes:
// the stored length, not the first zero, gives their end.
//
// Ownership: every function that makes a string returns a heap string the
// caller owns and releases with log_sdsfree(). The changing functions answer
// the string, which may have moved; they answer NULL when growing failed, in
// which case the string passed in is left untouched and still owned by the
// caller.
// Thread safety: none; a string belongs to one thread at a time.
#ifndef TARVO_C_PRODUCER_LOG_SDS_H
#define TARVO_C_PRODUCER_LOG_SDS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "tarvo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef char *log_sds;

// Header stored in front of the characters of every string.
struct log_sdshdr {
  uint32_t len;   // bytes in use
  uint32_t free;  // free bytes after the used ones
};

// Making and releasing. Each answers NULL when the allocation fails.
TARVO_EXPORT log_sds log_sdsnewlen(const void *init, size_t initlen);  // NULL init: zero-filled
TARVO_EXPORT log_sds log_sdsnew(const char *init);                     // NULL: empty string
TARVO_EXPORT log_sds log_sdsnewEmpty(size_t preAlloclen);              // empty, with free bytes
TARVO_EXPORT log_sds log_sdsempty(void);
TARVO_EXPORT log_sds log_sdsdup(const log_sds s);  // NULL for NULL
TARVO_EXPORT void log_sdsfree(log_sds s);          // NULL is ignored

// Reading (a NULL string reads as 0).
TARVO_EXPORT size_t log_sdslen(const log_sds s);
TARVO_EXPORT size_t log_sdsavail(const log_sds s);
TARVO_EXPORT size_t log_sdsAllocSize(log_sds s);  // length + free + 9

// Changing.
TARVO_EXPORT log_sds log_sdsMakeRoomFor(log_sds s, size_t addlen);
TARVO_EXPORT log_sds log_sdscatlen(log_sds s, const void *t, size_t len);
TARVO_EXPORT log_sds log_sdscat(log_sds s, const char *t);  // NULL s or t: s as it is
TARVO_EXPORT log_sds log_sdscatsds(log_sds s, const log_sds t);
TARVO_EXPORT log_sds log_sdscatchar(log_sds s, char c);
TARVO_EXPORT log_sds log_sdscpylen(log_sds s, const char *t, size_t len);
TARVO_EXPORT log_sds log_sdscpy(log_sds s, const char *t);
TARVO_EXPORT log_sds log_sdscatvprintf(log_sds s, const char *fmt, va_list ap);
#ifdef __GNUC__
TARVO_EXPORT log_sds log_sdscatprintf(log_sds s, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
#else
TARVO_EXPORT log_sds log_sdscatprintf(log_sds s, const char *fmt, ...);
#endif
TARVO_EXPORT log_sds log_sdscatrepr(log_sds s, const char *p, size_t len);
TARVO_EXPORT log_sds log_sdsgrowzero(log_sds s, size_t len);
TARVO_EXPORT void log_sdsupdatelen(log_sds s);
TARVO_EXPORT void log_sdsclear(log_sds s);
TARVO_EXPORT log_sds log_sdsRemoveFreeSpace(log_sds s);
// Moves the end after bytes were written into (positive) or removed from
// (negative) the string. An increment beyond the free bytes, or a decrement
// beyond the length, is refused and leaves the string unchanged; the answer
// is 0 when applied and -1 when refused.
TARVO_EXPORT int log_sdsIncrLen(log_sds s, int64_t incr);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TARVO_C_PRODUCER_LOG_SDS_H
