// Growable strings of the log upload client. See log_sds.h.
#include "c_producer/src/log_sds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Every string's characters start this many bytes into its allocation, and Hdr steps back by the
// same amount to reach the length and free fields.
constexpr size_t kHeader = sizeof(log_sdshdr);
// Length plus free bytes must fit the 32-bit header fields.
constexpr size_t kMaxSpace = 0xFFFFFFF0u;
constexpr size_t kMiB = 1024 * 1024;

log_sdshdr *Hdr(const log_sds s) {
  return reinterpret_cast<log_sdshdr *>(s - kHeader);
}

}  // namespace

extern "C" {

// Header, initlen bytes and the terminating zero share one block. It is calloc'd when init is null
// so the body reads as zeros, and malloc'd otherwise since memcpy fills it. Free space starts at
// 0.
log_sds log_sdsnewlen(const void *init, size_t initlen) {
  if (initlen > kMaxSpace) return nullptr;
  void *mem = init ? std::malloc(kHeader + initlen + 1) : std::calloc(kHeader + initlen + 1, 1);
  if (mem == nullptr) return nullptr;
  auto *sh = static_cast<log_sdshdr *>(mem);
  sh->len = static_cast<uint32_t>(initlen);
  sh->free = 0;
  char *buf = static_cast<char *>(mem) + kHeader;
  if (init && initlen) std::memcpy(buf, init, initlen);
  buf[initlen] = '\0';
  return buf;
}

// The block holds preAlloclen bytes beyond the empty text, recorded as free, so later appends fill
// it without reallocating; only the first byte is written.
log_sds log_sdsnewEmpty(size_t preAlloclen) {
  if (preAlloclen > kMaxSpace) return nullptr;
  void *mem = std::malloc(kHeader + preAlloclen + 1);
  if (mem == nullptr) return nullptr;
  auto *sh = static_cast<log_sdshdr *>(mem);
  sh->len = 0;
  sh->free = static_cast<uint32_t>(preAlloclen);
  char *buf = static_cast<char *>(mem) + kHeader;
  buf[0] = '\0';
  return buf;
}

log_sds log_sdsempty(void) { return log_sdsnewlen("", 0); }

log_sds log_sdsnew(const char *init) {
  return log_sdsnewlen(init ? init : "", init ? std::strlen(init) : 0);
}

log_sds log_sdsdup(const log_sds s) {
  if (s == nullptr) return nullptr;
  return log_sdsnewlen(s, log_sdslen(s));
}

// The allocation begins at the header, so the pointer handed to free is the one malloc returned,
// not s.
void log_sdsfree(log_sds s) {
  if (s == nullptr) return;
  std::free(s - kHeader);
}

size_t log_sdslen(const log_sds s) { return s ? Hdr(s)->len : 0; }

size_t log_sdsavail(const log_sds s) { return s ? Hdr(s)->free : 0; }

size_t log_sdsAllocSize(log_sds s) {
  if (s == nullptr) return 0;
  return static_cast<size_t>(Hdr(s)->len) + Hdr(s)->free + kHeader + 1;
}

// Cuts the length back to the first zero byte within the used and free space: len 5 holding
// "ab\0de" with free 3 becomes len 2, free 6. Needed after text was written straight into the
// buffer.
void log_sdsupdatelen(log_sds s) {
  if (s == nullptr) return;
  log_sdshdr *sh = Hdr(s);
  size_t space = static_cast<size_t>(sh->len) + sh->free;
  size_t reallen = strnlen(s, space);
  sh->free = static_cast<uint32_t>(space - reallen);
  sh->len = static_cast<uint32_t>(reallen);
  s[reallen] = '\0';
}

void log_sdsclear(log_sds s) {
  if (s == nullptr) return;
  log_sdshdr *sh = Hdr(s);
  sh->free += sh->len;
  sh->len = 0;
  s[0] = '\0';
}

// Answers s unchanged when the free bytes already cover addlen. Otherwise the target len+addlen
// doubles below 1 MiB, or grows by 1 MiB above it, capped at kMaxSpace: len 10 and addlen 5 give
// 15, then 30, so free becomes 20. A failed realloc keeps the old block, which the caller still
// owns.
log_sds log_sdsMakeRoomFor(log_sds s, size_t addlen) {
  if (s == nullptr) return nullptr;
  log_sdshdr *sh = Hdr(s);
  if (sh->free >= addlen) return s;
  size_t len = sh->len;
  if (addlen > kMaxSpace - len) return nullptr;
  size_t newlen = len + addlen;
  if (newlen < kMiB) {
    newlen *= 2;
  } else {
    newlen = (newlen > kMaxSpace - kMiB) ? kMaxSpace : newlen + kMiB;
  }
  void *mem = std::realloc(sh, kHeader + newlen + 1);
  if (mem == nullptr) return nullptr;
  sh = static_cast<log_sdshdr *>(mem);
  sh->free = static_cast<uint32_t>(newlen - len);
  return static_cast<char *>(mem) + kHeader;
}

log_sds log_sdsRemoveFreeSpace(log_sds s) {
  if (s == nullptr) return nullptr;
  log_sdshdr *sh = Hdr(s);
  void *mem = std::realloc(sh, kHeader + sh->len + 1);
  if (mem == nullptr) return nullptr;
  sh = static_cast<log_sdshdr *>(mem);
  sh->free = 0;
  return static_cast<char *>(mem) + kHeader;
}

// The negative case compares -(incr+1)+1 rather than -incr so INT64_MIN cannot overflow. For
// example, incr -3 with len 2 is refused, while incr -2 gives len 0 and adds 2 to free.
int log_sdsIncrLen(log_sds s, int64_t incr) {
  if (s == nullptr) return -1;
  log_sdshdr *sh = Hdr(s);
  if (incr >= 0 ? static_cast<uint64_t>(incr) > sh->free
                : static_cast<uint64_t>(-(incr + 1)) + 1 > sh->len) {
    return -1;
  }
  sh->len = static_cast<uint32_t>(static_cast<int64_t>(sh->len) + incr);
  sh->free = static_cast<uint32_t>(static_cast<int64_t>(sh->free) - incr);
  s[sh->len] = '\0';
  return 0;
}

// Zeroes from the old end through the new terminator, so the grown part reads as zeros; free
// becomes whatever the block holds beyond the new length.
log_sds log_sdsgrowzero(log_sds s, size_t len) {
  if (s == nullptr) return nullptr;
  size_t curlen = log_sdslen(s);
  if (len <= curlen) return s;
  s = log_sdsMakeRoomFor(s, len - curlen);
  if (s == nullptr) return nullptr;
  log_sdshdr *sh = Hdr(s);
  std::memset(s + curlen, 0, len - curlen + 1);
  size_t totlen = static_cast<size_t>(sh->len) + sh->free;
  sh->len = static_cast<uint32_t>(len);
  sh->free = static_cast<uint32_t>(totlen - len);
  return s;
}

// A null t with a nonzero length counts as failure. curlen is read before MakeRoomFor because that
// call may move the string.
log_sds log_sdscatlen(log_sds s, const void *t, size_t len) {
  if (s == nullptr) return nullptr;
  if (t == nullptr && len > 0) return nullptr;
  size_t curlen = log_sdslen(s);
  s = log_sdsMakeRoomFor(s, len);
  if (s == nullptr) return nullptr;
  log_sdshdr *sh = Hdr(s);
  if (len) std::memcpy(s + curlen, t, len);
  sh->len = static_cast<uint32_t>(curlen + len);
  sh->free = static_cast<uint32_t>(sh->free - len);
  s[curlen + len] = '\0';
  return s;
}

// Unlike log_sdscatlen, a null t here answers s as it is rather than failing.
log_sds log_sdscat(log_sds s, const char *t) {
  if (s == nullptr || t == nullptr) return s;
  return log_sdscatlen(s, t, std::strlen(t));
}

log_sds log_sdscatsds(log_sds s, const log_sds t) {
  if (t == nullptr) return s;
  return log_sdscatlen(s, t, log_sdslen(t));
}

log_sds log_sdscatchar(log_sds s, char c) { return log_sdscatlen(s, &c, 1); }

// memmove lets t point into s itself. When the block is too small, MakeRoomFor is asked for the
// bytes beyond the current length, so len fits after growth.
log_sds log_sdscpylen(log_sds s, const char *t, size_t len) {
  if (s == nullptr) return nullptr;
  if (t == nullptr && len > 0) return nullptr;
  log_sdshdr *sh = Hdr(s);
  size_t totlen = static_cast<size_t>(sh->len) + sh->free;
  if (totlen < len) {
    s = log_sdsMakeRoomFor(s, len - sh->len);
    if (s == nullptr) return nullptr;
    sh = Hdr(s);
    totlen = static_cast<size_t>(sh->len) + sh->free;
  }
  if (len) std::memmove(s, t, len);
  s[len] = '\0';
  sh->len = static_cast<uint32_t>(len);
  sh->free = static_cast<uint32_t>(totlen - len);
  return s;
}

log_sds log_sdscpy(log_sds s, const char *t) {
  return log_sdscpylen(s, t ? t : "", t ? std::strlen(t) : 0);
}

// The scratch buffer starts at twice the format length, or the 1024-byte stack buffer when that is
// no larger: a 600-character format gets a 1200-byte heap buffer. A vsnprintf error answers s
// unchanged.
log_sds log_sdscatvprintf(log_sds s, const char *fmt, va_list ap) {
  if (s == nullptr || fmt == nullptr) return s;
  char staticbuf[1024];
  size_t buflen = std::strlen(fmt) * 2;
  char *buf = staticbuf;
  if (buflen > sizeof(staticbuf)) {
    buf = static_cast<char *>(std::malloc(buflen));
    if (buf == nullptr) return nullptr;
  } else {
    buflen = sizeof(staticbuf);
  }
  // Format into the scratch buffer; when the second-to-last byte is still
  // zero afterwards the text fitted, else double the buffer and try again.
  for (;;) {
    buf[buflen - 2] = '\0';
    va_list cpy;
    // vsnprintf consumes the argument list, so each attempt formats from a fresh copy of ap.
    va_copy(cpy, ap);
    int n = std::vsnprintf(buf, buflen, fmt, cpy);
    va_end(cpy);
    if (n < 0) {
      if (buf != staticbuf) std::free(buf);
      return s;
    }
    if (buf[buflen - 2] != '\0') {
      if (buf != staticbuf) std::free(buf);
      if (buflen > kMaxSpace / 2) return nullptr;
      buflen *= 2;
      buf = static_cast<char *>(std::malloc(buflen));
      if (buf == nullptr) return nullptr;
      continue;
    }
    break;
  }
  log_sds t = log_sdscat(s, buf);
  if (buf != staticbuf) std::free(buf);
  return t;
}

log_sds log_sdscatprintf(log_sds s, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_sds t = log_sdscatvprintf(s, fmt, ap);
  va_end(ap);
  return t;
}

// A null p with a nonzero length answers s as it is. The output is wrapped in double quotes.
// Backslash, quote and the listed control characters get short escapes, printable ASCII passes
// through, and every other byte gets a hex escape.
log_sds log_sdscatrepr(log_sds s, const char *p, size_t len) {
  if (s == nullptr) return nullptr;
  if (p == nullptr && len > 0) return s;
  // Build the escaped form apart, so a failed append leaves s untouched.
  std::string out;
  try {
  out.reserve(len + 2);
  out.push_back('"');
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else {
          char hex[8];
          std::snprintf(hex, sizeof(hex), "\\\\x%02x", c);
          out += hex;
        }
        break;
    }
  }
  out.push_back('"');
  } catch (...) {
    return nullptr;
  }
  return log_sdscatlen(s, out.data(), out.size());
}

}  // extern "C"
