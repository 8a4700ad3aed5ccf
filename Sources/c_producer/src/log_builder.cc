// Log group builder and wire encoding. See log_builder.h.
#include "c_producer/src/log_builder.h"

#include <lz4.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/foundation/varint.h"
#include "Platform/system/memory.h"
#include "c_producer/src/log_api.h"

namespace {

constexpr uint64_t kMaxGroup = LOG_MAX_GROUP_BYTES;

using plat::VarintLength;
using plat::WriteVarint;

// The time of a Log always takes five bytes, whatever its value.
inline char *WriteTime5(char *p, uint32_t t) {
  p[0] = static_cast<char>(t | 0x80);
  p[1] = static_cast<char>((t >> 7) | 0x80);
  p[2] = static_cast<char>((t >> 14) | 0x80);
  p[3] = static_cast<char>((t >> 21) | 0x80);
  p[4] = static_cast<char>(t >> 28);
  return p + 5;
}

using obx::CopyBytes;

// One key/value pair (a message whose field 1 is the key and field 2 the
// value) as field `tag` of the enclosing message; `c` is the pair's encoded
// length (the caller computed it with the lengths' varint sizes).
inline char *WritePair(char *p, char tag, uint64_t c, const char *key, uint64_t kl,
                       const char *value, uint64_t vl) {
  *p++ = tag;
  p = WriteVarint(p, c);
  *p++ = 0x0A;
  p = WriteVarint(p, kl);
  p = CopyBytes(p, key, kl);
  *p++ = 0x12;
  p = WriteVarint(p, vl);
  return CopyBytes(p, value, vl);
}

inline uint32_t ClampTime(uint32_t t) { return t < LOG_MIN_TIME + 1 ? LOG_MIN_TIME : t; }

// Makes room for n more bytes in tag. With no buffer, allocates 4n bytes;
// else grows to the larger of twice the capacity and length + n. Answers
// false (tag unchanged) when the size would not fit or memory runs out.
// A non-null *rebase pointing into the buffer is moved along with it.
bool Reserve(log_tag *tag, uint64_t n, char **rebase = nullptr) {
  uint64_t need = static_cast<uint64_t>(tag->now_buffer_len) + n;
  if (need > UINT32_MAX) return false;
  if (tag->buffer != nullptr && need <= tag->max_buffer_len) return true;
  uint64_t cap;
  if (tag->buffer == nullptr) {
    cap = n * 4;
  } else {
    cap = static_cast<uint64_t>(tag->max_buffer_len) * 2;
    if (cap < need) cap = need;
  }
  if (cap > UINT32_MAX) cap = UINT32_MAX;
  if (cap == 0) cap = 16;
  // The rebased pointer is kept as an offset across the move.
  const bool rebasing = rebase != nullptr && *rebase != nullptr;
  const size_t offset = rebasing ? static_cast<size_t>(*rebase - tag->buffer) : 0;
  char *mem = static_cast<char *>(std::realloc(tag->buffer, cap));
  if (mem == nullptr) return false;
  if (rebasing) *rebase = mem + offset;
  tag->buffer = mem;
  tag->max_buffer_len = static_cast<uint32_t>(cap);
  tag->now_buffer = mem + tag->now_buffer_len;
  return true;
}

// Reserve on the logs buffer, keeping the incremental encoder's start mark.
bool ReserveLogs(log_group *grp, uint64_t n) {
  const log_tag &logs = grp->logs;
  if (grp->before_logs_move != nullptr && logs.buffer != nullptr &&
      static_cast<uint64_t>(logs.now_buffer_len) + n > logs.max_buffer_len) {
    grp->before_logs_move(grp->before_logs_move_context);
  }
  return Reserve(&grp->logs, n, &grp->log_now_buffer);
}

inline void Advance(log_tag *tag, char *new_end) {
  tag->now_buffer_len = static_cast<uint32_t>(new_end - tag->buffer);
  tag->now_buffer = new_end;
}

// After a whole log of `added` bytes was added: asks the processor to
// fetch, for writing, the part of the logs buffer the next log will fill
// (up to kAhead bytes past the end), so that log finds it in cache instead
// of stalling on each line the group has not touched yet (the costliest part
// of adding a log when other work runs between adds). Only a hint: no
// fault, no wait. The add before this one asked for the lines up to kAhead
// past its own end, so only those the new end brings within reach are
// asked for. A log alone in its buffer asks for none: the buffer is a
// scratch one, emptied before its next log (whose lines are then in cache),
// or a group just opened, whose later adds ask for their lines.
inline void PrefetchNextLog(const log_tag &logs, uint64_t added) {
  if (logs.buffer == nullptr || logs.now_buffer == nullptr || logs.now_buffer_len <= added) return;
  obx::PrefetchAheadForWriting(logs.now_buffer, logs.buffer + logs.max_buffer_len - logs.now_buffer, added);
}

// Reads a varint of at most max_bytes bytes at [p, end). Answers the
// position after it, or null when it runs past end or is too long.
const unsigned char *ReadVarint(const unsigned char *p, const unsigned char *end, uint64_t *out,
                                int max_bytes) {
  uint64_t v = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (p >= end) return nullptr;
    unsigned char b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      *out = v;
      return p;
    }
  }
  return nullptr;
}

// A length-delimited message body holding only fields 1 and 2 as bytes
// (Content).
bool ValidContent(const unsigned char *p, const unsigned char *end) {
  while (p < end) {
    unsigned char tag = *p++;
    if (tag != 0x0A && tag != 0x12) return false;
    uint64_t len;
    p = ReadVarint(p, end, &len, 5);
    if (p == nullptr || len > static_cast<uint64_t>(end - p)) return false;
    p += len;
  }
  return true;
}

// Finds the body of a Log entry at the start of [p, end): answers the body
// start and sets *body_end, or null when the entry is malformed.
const unsigned char *LogBody(const unsigned char *p, const unsigned char *end,
                             const unsigned char **body_end) {
  if (p >= end || *p != 0x0A) return nullptr;
  uint64_t len;
  const unsigned char *body = ReadVarint(p + 1, end, &len, 5);
  if (body == nullptr || len > static_cast<uint64_t>(end - body)) return nullptr;
  *body_end = body + len;
  return body;
}

// Position of a five-byte time inside a Log body, or null.
unsigned char *Time5(unsigned char *body, const unsigned char *body_end) {
  if (body_end - body < 6 || body[0] != 0x08) return nullptr;
  for (int i = 1; i <= 4; ++i) {
    if ((body[i] & 0x80) == 0) return nullptr;
  }
  if (body[5] & 0x80) return nullptr;
  return body + 1;
}

// One pass for the common case: the log is written behind three reserved
// header bytes with each length computed as it goes, then the header is put
// in front (a body under 128 bytes moves back one byte, one of 16384 bytes or
// more moves forward). Capacity comes from an upper bound of the size.
// Answers -1 when that bound does not fit the limits (the caller then takes
// the exact two-pass path), else a result code; on failure nothing is kept.
template <typename Len>
int AddLogOnePass(log_group_builder *bder, uint32_t logTime, int32_t pair_count, char **keys,
                  const Len *key_lens, char **values, const Len *val_lens) {
  log_group *grp = bder->grp;
  uint64_t bound = 3 + 6 + 3;  // header, time, room to move a long body forward
  for (int32_t i = 0; i < pair_count; ++i) {
    uint64_t kl = key_lens[i], vl = val_lens[i];
    bound += (kl > kMaxGroup ? kMaxGroup + 1 : kl) + (vl > kMaxGroup ? kMaxGroup + 1 : vl) + 16;
  }
  if (bder->loggroup_size + bound > kMaxGroup) return -1;
  if (!ReserveLogs(grp, bound)) return LOG_PRODUCER_DROP_ERROR;

  char *start = grp->logs.now_buffer;
  char *body = start + 3;
  char *p = body;
  *p++ = 0x08;
  p = WriteTime5(p, ClampTime(logTime));
  for (int32_t i = 0; i < pair_count; ++i) {
    uint64_t kl = key_lens[i], vl = val_lens[i];
    const char *key = keys[i];
    const char *value = values[i];
    if (__builtin_expect((key == nullptr && kl > 0) || (value == nullptr && vl > 0), 0)) {
      return LOG_PRODUCER_INVALID;
    }
    p = obx::EncodeLogPair(p, key, kl, value, vl);
  }
  uint64_t body_len = static_cast<uint64_t>(p - body);
  uint32_t header = 1 + VarintLength(body_len);
  if (header != 3) {
    std::memmove(start + header, body, body_len);
  }
  start[0] = 0x0A;
  WriteVarint(start + 1, body_len);
  uint64_t total = header + body_len;
  Advance(&grp->logs, start + total);
  bder->loggroup_size += total;
  ++grp->n_logs;
  return LOG_PRODUCER_OK;
}

template <typename Len>
int AddLogFull(log_group_builder *bder, uint32_t logTime, int32_t pair_count, char **keys,
               const Len *key_lens, char **values, const Len *val_lens) {
  if (bder == nullptr || bder->grp == nullptr || pair_count < 0) return LOG_PRODUCER_INVALID;
  if (pair_count > 0 &&
      (keys == nullptr || key_lens == nullptr || values == nullptr || val_lens == nullptr)) {
    return LOG_PRODUCER_INVALID;
  }
  log_group *grp = bder->grp;
  if (grp->log_now_buffer != nullptr) return LOG_PRODUCER_INVALID;  // incremental log open
  const uint32_t before = grp->logs.now_buffer_len;
  int fast = AddLogOnePass(bder, logTime, pair_count, keys, key_lens, values, val_lens);
  if (fast != -1) {
    if (fast == LOG_PRODUCER_OK) PrefetchNextLog(grp->logs, grp->logs.now_buffer_len - before);
    return fast;
  }
  // Near the limits: exact size first, in 64 bits, so one capacity check suffices and no
  // length can wrap. Content sizes of the first pairs are kept for the
  // writing pass.
  constexpr int32_t kCached = 64;
  uint64_t cached[kCached];
  uint64_t body = 6;
  for (int32_t i = 0; i < pair_count; ++i) {
    uint64_t kl = key_lens[i], vl = val_lens[i];
    if ((keys[i] == nullptr && kl > 0) || (values[i] == nullptr && vl > 0)) {
      return LOG_PRODUCER_INVALID;
    }
    if (kl > kMaxGroup || vl > kMaxGroup) return LOG_PRODUCER_DROP_ERROR;
    uint64_t c = kl + VarintLength(kl) + vl + VarintLength(vl) + 2;
    if (i < kCached) cached[i] = c;
    body += c + VarintLength(c) + 1;
    if (body > kMaxGroup) return LOG_PRODUCER_DROP_ERROR;
  }
  uint64_t total = 1 + VarintLength(body) + body;
  if (bder->loggroup_size + total > kMaxGroup) return LOG_PRODUCER_DROP_ERROR;
  if (!ReserveLogs(grp, total)) return LOG_PRODUCER_DROP_ERROR;

  char *start = grp->logs.now_buffer;
  char *p = start;
  *p++ = 0x0A;
  p = WriteVarint(p, body);
  *p++ = 0x08;
  p = WriteTime5(p, ClampTime(logTime));
  for (int32_t i = 0; i < pair_count; ++i) {
    uint64_t kl = key_lens[i], vl = val_lens[i];
    uint64_t c = i < kCached ? cached[i] : kl + VarintLength(kl) + vl + VarintLength(vl) + 2;
    p = WritePair(p, 0x12, c, keys[i], kl, values[i], vl);
  }
  if (static_cast<uint64_t>(p - start) != total) {
    // Cannot happen: the size above is computed from the same lengths.
    obx_fatal_log("log encoding size mismatch, computed %llu, written %lld",
                  static_cast<unsigned long long>(total), static_cast<long long>(p - start));
    return LOG_PRODUCER_INVALID;
  }
  Advance(&grp->logs, p);
  bder->loggroup_size += total;
  ++grp->n_logs;
  PrefetchNextLog(grp->logs, total);
  return LOG_PRODUCER_OK;
}

int SetText(log_group_builder *bder, log_sds *field, const char *text, size_t len) {
  if (bder == nullptr || bder->grp == nullptr || (text == nullptr && len > 0)) {
    return LOG_PRODUCER_INVALID;
  }
  uint64_t add = len + VarintLength(len) + 1;
  uint64_t old = *field ? log_sdslen(*field) + VarintLength(log_sdslen(*field)) + 1 : 0;
  if (len > kMaxGroup || bder->loggroup_size - old + add > kMaxGroup) return LOG_PRODUCER_DROP_ERROR;
  log_sds copy = log_sdsnewlen(text ? text : "", len);
  if (copy == nullptr) return LOG_PRODUCER_DROP_ERROR;
  log_sdsfree(*field);
  *field = copy;
  bder->loggroup_size = bder->loggroup_size - old + add;
  return LOG_PRODUCER_OK;
}

void DiscardOpenLog(log_group *grp) {
  if (grp->log_now_buffer == nullptr) return;
  Advance(&grp->logs, grp->log_now_buffer);
  grp->log_now_buffer = nullptr;
}

lz4_log_buf *NewBuf(const char *data, uint64_t len, uint64_t raw_len) {
  auto *buf = static_cast<lz4_log_buf *>(std::malloc(sizeof(lz4_log_buf) + len));
  if (buf == nullptr) return nullptr;
  buf->length = len;
  buf->raw_length = raw_len;
  if (len) std::memcpy(buf->data, data, len);
  return buf;
}

}  // namespace

extern "C" {

log_group_builder *log_group_create(void) {
  // Aligned as the type asks (its room word has a cache line of its own).
  static_assert(sizeof(log_group_builder) % alignof(log_group_builder) == 0);
  auto *bder = static_cast<log_group_builder *>(
      std::aligned_alloc(alignof(log_group_builder), sizeof(log_group_builder)));
  if (bder == nullptr) return nullptr;
  std::memset(static_cast<void *>(bder), 0, sizeof *bder);
  bder->grp = static_cast<log_group *>(std::calloc(1, sizeof(log_group)));
  if (bder->grp == nullptr) {
    std::free(bder);
    return nullptr;
  }
  bder->builder_time = LOG_GET_TIME();
  bder->start_uuid = -1;
  bder->end_uuid = -1;
  return bder;
}

void log_group_take_logs_buffer(log_group_builder *bder, log_tag *spare) {
  if (bder == nullptr || bder->grp == nullptr || spare == nullptr || spare->buffer != nullptr) return;
  *spare = bder->grp->logs;
  bder->grp->logs = log_tag{};
  bder->grp->log_now_buffer = nullptr;
}

log_group_builder *log_group_create_reusing(log_tag *spare, uint32_t capacity, uint32_t backed) {
  log_group_builder *bder = log_group_create();
  if (bder == nullptr) return nullptr;
  log_tag &logs = bder->grp->logs;
  if (spare != nullptr && spare->buffer != nullptr) {
    logs = *spare;
    *spare = log_tag{};
    clear_log_tag(&logs);
  } else if (capacity > 0) {
    // Without memory for it the buffer grows on demand instead.
    if (char *mem = static_cast<char *>(std::malloc(capacity))) {
      // Backed at once as far as asked: adds there then take no page faults
      // one by one. (Without the kernel's help the pages come with the
      // writes, as past that.)
      if (backed > 0) (void)plat::PrefaultForWriting(mem, std::min(backed, capacity));
      logs.buffer = mem;
      logs.now_buffer = mem;
      logs.max_buffer_len = capacity;
      logs.now_buffer_len = 0;
    }
  }
  return bder;
}

void log_group_destroy(log_group_builder *bder) {
  if (bder == nullptr) return;
  if (bder->owner_state != nullptr && bder->release_owner_state != nullptr) {
    bder->release_owner_state(bder->owner_state);
  }
  if (bder->grp != nullptr) {
    std::free(bder->grp->tags.buffer);
    std::free(bder->grp->logs.buffer);
    log_sdsfree(bder->grp->source);
    log_sdsfree(bder->grp->topic);
    std::free(bder->grp);
  }
  std::free(bder);
}

int add_log_full_int32(log_group_builder *bder, uint32_t logTime, int32_t pair_count,
                       char **keys, const uint32_t *key_lens, char **values,
                       const uint32_t *val_lens) {
  return AddLogFull(bder, logTime, pair_count, keys, key_lens, values, val_lens);
}

int add_log_full(log_group_builder *bder, uint32_t logTime, int32_t pair_count, char **keys,
                 const size_t *key_lens, char **values, const size_t *val_lens) {
  return AddLogFull(bder, logTime, pair_count, keys, key_lens, values, val_lens);
}

// Any entry, of any length (obx::LogPairSize and obx::EncodeLogPair write
// the short ones themselves).
uint64_t log_encoded_pair_size(uint64_t key_len, uint64_t value_len) {
  const uint64_t c = key_len + VarintLength(key_len) + value_len + VarintLength(value_len) + 2;
  return c + VarintLength(c) + 1;
}

char *log_encode_pair(char *out, const char *key, uint64_t key_len, const char *value,
                      uint64_t value_len) {
  return WritePair(out, 0x12, key_len + VarintLength(key_len) + value_len + VarintLength(value_len) + 2,
                   key, key_len, value, value_len);
}

// log_runs_measure and log_runs_encode, inlined into add_log_runs too.
static inline int MeasureRuns(const log_pair_run *runs, size_t run_count, log_runs_size *size) {
  // In 64 bits, so no length can wrap.
  uint64_t body = 6;
  for (size_t r = 0; r < run_count; ++r) {
    const log_pair_run &run = runs[r];
    if (run.encoded != nullptr) {
      if (run.encoded_len > kMaxGroup) return LOG_PRODUCER_DROP_ERROR;
      body += run.encoded_len;
    } else {
      if (run.pair_count < 0) return LOG_PRODUCER_INVALID;
      if (run.pair_count > 0 && (run.keys == nullptr || run.key_lens == nullptr ||
                                 run.values == nullptr || run.value_lens == nullptr)) {
        return LOG_PRODUCER_INVALID;
      }
      for (int32_t i = 0; i < run.pair_count; ++i) {
        const uint64_t kl = run.key_lens[i], vl = run.value_lens[i];
        if ((run.keys[i] == nullptr && kl > 0) || (run.values[i] == nullptr && vl > 0)) {
          return LOG_PRODUCER_INVALID;
        }
        // A length past the limit puts the body past it here: lengths are
        // 32-bit, so the 64-bit sum cannot wrap.
        body += obx::LogPairSize(kl, vl);
        if (body > kMaxGroup) return LOG_PRODUCER_DROP_ERROR;
      }
    }
    if (body > kMaxGroup) return LOG_PRODUCER_DROP_ERROR;
  }
  size->body = body;
  size->total = 1 + VarintLength(body) + body;
  return LOG_PRODUCER_OK;
}

static inline char *EncodeRuns(char *out, uint32_t logTime, const log_pair_run *runs, size_t run_count,
                               const log_runs_size *size) {
  char *p = out;
  *p++ = 0x0A;
  p = WriteVarint(p, size->body);
  *p++ = 0x08;
  p = WriteTime5(p, ClampTime(logTime));
  for (size_t r = 0; r < run_count; ++r) {
    const log_pair_run &run = runs[r];
    if (run.encoded != nullptr) {
      p = CopyBytes(p, run.encoded, run.encoded_len);
      continue;
    }
    for (int32_t i = 0; i < run.pair_count; ++i) {
      p = obx::EncodeLogPair(p, run.keys[i], run.key_lens[i], run.values[i], run.value_lens[i]);
    }
  }
  return p;
}

int log_runs_measure(const log_pair_run *runs, size_t run_count, log_runs_size *size) {
  if (size == nullptr || (run_count > 0 && runs == nullptr)) return LOG_PRODUCER_INVALID;
  return MeasureRuns(runs, run_count, size);
}

char *log_runs_encode(char *out, uint32_t logTime, const log_pair_run *runs, size_t run_count,
                      const log_runs_size *size) {
  return EncodeRuns(out, logTime, runs, run_count, size);
}

int add_log_runs(log_group_builder *bder, uint32_t logTime, const log_pair_run *runs,
                 size_t run_count) {
  if (bder == nullptr || bder->grp == nullptr || (run_count > 0 && runs == nullptr)) {
    return LOG_PRODUCER_INVALID;
  }
  log_group *grp = bder->grp;
  if (grp->log_now_buffer != nullptr) return LOG_PRODUCER_INVALID;  // incremental log open
  // The exact size first, then one capacity check and one writing pass with
  // the header in place.
  log_runs_size size;
  const int rc = MeasureRuns(runs, run_count, &size);
  if (rc != LOG_PRODUCER_OK) return rc;
  if (bder->loggroup_size + size.total > kMaxGroup) return LOG_PRODUCER_DROP_ERROR;
  if (!ReserveLogs(grp, size.total)) return LOG_PRODUCER_DROP_ERROR;
  Advance(&grp->logs, EncodeRuns(grp->logs.now_buffer, logTime, runs, run_count, &size));
  bder->loggroup_size += size.total;
  ++grp->n_logs;
  PrefetchNextLog(grp->logs, size.total);
  return LOG_PRODUCER_OK;
}

int add_log_begin(log_group_builder *bder) {
  if (bder == nullptr || bder->grp == nullptr) return LOG_PRODUCER_INVALID;
  log_group *grp = bder->grp;
  DiscardOpenLog(grp);
  if (bder->loggroup_size + 3 > kMaxGroup || !ReserveLogs(grp, 3)) {
    return LOG_PRODUCER_DROP_ERROR;
  }
  grp->log_now_buffer = grp->logs.now_buffer;
  Advance(&grp->logs, grp->logs.now_buffer + 3);
  return LOG_PRODUCER_OK;
}

int add_log_time(log_group_builder *bder, uint32_t logTime) {
  if (bder == nullptr || bder->grp == nullptr || bder->grp->log_now_buffer == nullptr) {
    return LOG_PRODUCER_INVALID;
  }
  log_group *grp = bder->grp;
  if (!ReserveLogs(grp, 6)) return LOG_PRODUCER_DROP_ERROR;
  char *p = grp->logs.now_buffer;
  *p++ = 0x08;
  p = WriteTime5(p, ClampTime(logTime));
  Advance(&grp->logs, p);
  return LOG_PRODUCER_OK;
}

int add_log_key_value(log_group_builder *bder, const char *key, size_t key_len,
                      const char *value, size_t value_len) {
  if (bder == nullptr || bder->grp == nullptr || bder->grp->log_now_buffer == nullptr ||
      (key == nullptr && key_len > 0) || (value == nullptr && value_len > 0)) {
    return LOG_PRODUCER_INVALID;
  }
  log_group *grp = bder->grp;
  uint64_t kl = key_len, vl = value_len;
  if (kl > kMaxGroup || vl > kMaxGroup) return LOG_PRODUCER_DROP_ERROR;
  uint64_t c = kl + VarintLength(kl) + vl + VarintLength(vl) + 2;
  uint64_t entry = 1 + VarintLength(c) + c;
  uint64_t open = static_cast<uint64_t>(grp->logs.now_buffer - grp->log_now_buffer);
  // Count the log's final header (at most 6 bytes) against the limit too.
  if (bder->loggroup_size + open + entry + 3 > kMaxGroup) return LOG_PRODUCER_DROP_ERROR;
  if (!ReserveLogs(grp, entry)) return LOG_PRODUCER_DROP_ERROR;
  char *p = grp->logs.now_buffer;
  p = WritePair(p, 0x12, c, key, kl, value, vl);
  Advance(&grp->logs, p);
  return LOG_PRODUCER_OK;
}

int add_log_end(log_group_builder *bder) {
  if (bder == nullptr || bder->grp == nullptr || bder->grp->log_now_buffer == nullptr) {
    return LOG_PRODUCER_INVALID;
  }
  log_group *grp = bder->grp;
  char *body = grp->log_now_buffer + 3;
  uint64_t body_len = static_cast<uint64_t>(grp->logs.now_buffer - body);
  uint32_t header = 1 + VarintLength(body_len);
  if (header > 3) {
    // A body of 16384 bytes or more needs more length bytes than reserved:
    // move it forward.
    size_t extra = header - 3;
    if (!ReserveLogs(grp, extra)) {
      DiscardOpenLog(grp);
      return LOG_PRODUCER_DROP_ERROR;
    }
    body = grp->log_now_buffer + 3;
    std::memmove(body + extra, body, body_len);
    Advance(&grp->logs, grp->logs.now_buffer + extra);
  } else if (header < 3) {
    // A body under 128 bytes moves back by one byte.
    std::memmove(body - 1, body, body_len);
    Advance(&grp->logs, grp->logs.now_buffer - 1);
  }
  char *p = grp->log_now_buffer;
  *p++ = 0x0A;
  WriteVarint(p, body_len);
  bder->loggroup_size += header + body_len;
  ++grp->n_logs;
  grp->log_now_buffer = nullptr;
  return LOG_PRODUCER_OK;
}

int add_log_full_v2(log_group_builder *bder, uint32_t logTime, size_t logItemCount,
                    const char *logItemsBuf, const uint32_t *logItemsSize) {
  if (bder == nullptr || bder->grp == nullptr) return LOG_PRODUCER_INVALID;
  size_t pairs = logItemCount / 2;
  if (pairs > 0 && (logItemsBuf == nullptr || logItemsSize == nullptr)) {
    return LOG_PRODUCER_INVALID;
  }
  if (logTime <= LOG_MIN_TIME - 1) logTime = LOG_GET_TIME();
  int rc = add_log_begin(bder);
  if (rc == LOG_PRODUCER_OK) rc = add_log_time(bder, logTime);
  const char *p = logItemsBuf;
  for (size_t i = 0; rc == LOG_PRODUCER_OK && i < pairs; ++i) {
    uint32_t kl = logItemsSize[2 * i], vl = logItemsSize[2 * i + 1];
    rc = add_log_key_value(bder, p, kl, p + kl, vl);
    p += static_cast<size_t>(kl) + vl;
  }
  if (rc == LOG_PRODUCER_OK) rc = add_log_end(bder);
  if (rc != LOG_PRODUCER_OK) DiscardOpenLog(bder->grp);
  return rc;
}

int add_log_raw(log_group_builder *bder, const char *buffer, size_t size) {
  if (bder == nullptr || bder->grp == nullptr || buffer == nullptr) return LOG_PRODUCER_INVALID;
  log_group *grp = bder->grp;
  if (grp->log_now_buffer != nullptr) return LOG_PRODUCER_INVALID;
  const auto *begin = reinterpret_cast<const unsigned char *>(buffer);
  const unsigned char *end = begin + size;
  const unsigned char *body_end = nullptr;
  const unsigned char *body = LogBody(begin, end, &body_end);
  if (body == nullptr || body_end != end) return LOG_PRODUCER_INVALID;
  for (const unsigned char *p = body; p < body_end;) {
    unsigned char tag = *p++;
    uint64_t v;
    if (tag == 0x08) {
      p = ReadVarint(p, body_end, &v, 10);
      if (p == nullptr) return LOG_PRODUCER_INVALID;
    } else if (tag == 0x12) {
      p = ReadVarint(p, body_end, &v, 5);
      if (p == nullptr || v > static_cast<uint64_t>(body_end - p) || !ValidContent(p, p + v)) {
        return LOG_PRODUCER_INVALID;
      }
      p += v;
    } else {
      return LOG_PRODUCER_INVALID;
    }
  }
  if (size > kMaxGroup || bder->loggroup_size + size > kMaxGroup) return LOG_PRODUCER_DROP_ERROR;
  if (!ReserveLogs(grp, size)) return LOG_PRODUCER_DROP_ERROR;
  std::memcpy(grp->logs.now_buffer, buffer, size);
  Advance(&grp->logs, grp->logs.now_buffer + size);
  bder->loggroup_size += size;
  ++grp->n_logs;
  return LOG_PRODUCER_OK;
}

int add_log_encoded(log_group_builder *bder, const char *buffer, size_t size) {
  if (bder == nullptr || bder->grp == nullptr || (buffer == nullptr && size > 0)) return LOG_PRODUCER_INVALID;
  log_group *grp = bder->grp;
  if (grp->log_now_buffer != nullptr) return LOG_PRODUCER_INVALID;  // incremental log open
  if (size > kMaxGroup || bder->loggroup_size + size > kMaxGroup) return LOG_PRODUCER_DROP_ERROR;
  if (!ReserveLogs(grp, size)) return LOG_PRODUCER_DROP_ERROR;
  Advance(&grp->logs, CopyBytes(grp->logs.now_buffer, buffer, size));
  bder->loggroup_size += size;
  ++grp->n_logs;
  PrefetchNextLog(grp->logs, size);
  return LOG_PRODUCER_OK;
}

char *log_group_reserve_encoded(log_group_builder *bder, size_t size) {
  if (bder == nullptr || bder->grp == nullptr) return nullptr;
  log_group *grp = bder->grp;
  log_tag &logs = grp->logs;
  if (grp->log_now_buffer != nullptr || logs.buffer == nullptr) return nullptr;
  if (size > kMaxGroup || bder->loggroup_size + size > kMaxGroup) return nullptr;
  if (size > static_cast<uint64_t>(logs.max_buffer_len) - logs.now_buffer_len) return nullptr;
  char *room = logs.now_buffer;
  Advance(&logs, room + size);
  bder->loggroup_size += size;
  ++grp->n_logs;
  return room;
}

int add_tag(log_group_builder *bder, const char *key, size_t key_len, const char *value,
            size_t value_len) {
  if (bder == nullptr || bder->grp == nullptr || (key == nullptr && key_len > 0) ||
      (value == nullptr && value_len > 0)) {
    return LOG_PRODUCER_INVALID;
  }
  uint64_t kl = key_len, vl = value_len;
  if (kl > kMaxGroup || vl > kMaxGroup) return LOG_PRODUCER_DROP_ERROR;
  uint64_t f = kl + vl + VarintLength(kl) + VarintLength(vl) + 2;
  uint64_t total = 1 + VarintLength(f) + f;
  if (bder->loggroup_size + total > kMaxGroup) return LOG_PRODUCER_DROP_ERROR;
  log_tag *tags = &bder->grp->tags;
  if (!Reserve(tags, total)) return LOG_PRODUCER_DROP_ERROR;
  char *start = tags->now_buffer;
  char *p = start;
  p = WritePair(p, 0x32, f, key, kl, value, vl);
  if (static_cast<uint64_t>(p - start) != total) {
    obx_fatal_log("tag encoding size mismatch");
    return LOG_PRODUCER_INVALID;
  }
  Advance(tags, p);
  bder->loggroup_size += total;
  return LOG_PRODUCER_OK;
}

int add_pack_id(log_group_builder *bder, const char *pack, size_t pack_len, size_t packNum) {
  if (pack == nullptr && pack_len > 0) return LOG_PRODUCER_INVALID;
  char value[128];
  int prefix = pack_len > 127 ? 127 : static_cast<int>(pack_len);
  int n = std::snprintf(value, sizeof(value), "%.*s-%zX", prefix, pack ? pack : "", packNum);
  if (n < 0) return LOG_PRODUCER_INVALID;
  size_t len = static_cast<size_t>(n) > 127 ? 127 : static_cast<size_t>(n);
  static const char kKey[] = "__pack_id__";
  return add_tag(bder, kKey, sizeof(kKey) - 1, value, len);
}

int add_source(log_group_builder *bder, const char *src, size_t len) {
  if (bder == nullptr || bder->grp == nullptr) return LOG_PRODUCER_INVALID;
  return SetText(bder, &bder->grp->source, src, len);
}

int add_topic(log_group_builder *bder, const char *tpc, size_t len) {
  if (bder == nullptr || bder->grp == nullptr) return LOG_PRODUCER_INVALID;
  return SetText(bder, &bder->grp->topic, tpc, len);
}

size_t serialize_to_proto_buf_with_malloc(log_group_builder *bder, const char **out) {
  if (out) *out = nullptr;
  if (bder == nullptr || bder->grp == nullptr || bder->grp->logs.buffer == nullptr) return 0;
  log_group *grp = bder->grp;
  DiscardOpenLog(grp);
  uint64_t topic = grp->topic ? 1 + VarintLength(log_sdslen(grp->topic)) + log_sdslen(grp->topic) : 0;
  uint64_t source =
      grp->source ? 1 + VarintLength(log_sdslen(grp->source)) + log_sdslen(grp->source) : 0;
  uint64_t extra = topic + source + grp->tags.now_buffer_len;
  if (!ReserveLogs(grp, extra)) return 0;
  // Topic, source and tags go behind the logs without moving the cursor, so
  // finishing again (or adding more logs) stays correct.
  char *p = grp->logs.now_buffer;
  if (grp->topic) {
    *p++ = 0x1A;
    p = WriteVarint(p, log_sdslen(grp->topic));
    std::memcpy(p, grp->topic, log_sdslen(grp->topic));
    p += log_sdslen(grp->topic);
  }
  if (grp->source) {
    *p++ = 0x22;
    p = WriteVarint(p, log_sdslen(grp->source));
    std::memcpy(p, grp->source, log_sdslen(grp->source));
    p += log_sdslen(grp->source);
  }
  if (grp->tags.now_buffer_len) {
    std::memcpy(p, grp->tags.buffer, grp->tags.now_buffer_len);
    p += grp->tags.now_buffer_len;
  }
  if (out) *out = grp->logs.buffer;
  return static_cast<size_t>(p - grp->logs.buffer);
}

lz4_log_buf *serialize_to_proto_buf_with_malloc_lz4(log_group_builder *bder) {
  const char *raw = nullptr;
  size_t raw_len = serialize_to_proto_buf_with_malloc(bder, &raw);
  if (raw == nullptr || raw_len == 0 || raw_len > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return nullptr;
  }
  int bound = LZ4_compressBound(static_cast<int>(raw_len));
  if (bound <= 0) return nullptr;
  // Compress straight into the upload buffer, then give back the slack.
  auto *buf = static_cast<lz4_log_buf *>(std::malloc(sizeof(lz4_log_buf) + bound));
  if (buf == nullptr) return nullptr;
  int n = LZ4_compress_default(raw, reinterpret_cast<char *>(buf->data), static_cast<int>(raw_len),
                               bound);
  if (n <= 0) {
    std::free(buf);
    return nullptr;
  }
  buf->length = static_cast<uint64_t>(n);
  buf->raw_length = raw_len;
  auto *shrunk = static_cast<lz4_log_buf *>(std::realloc(buf, sizeof(lz4_log_buf) + n));
  return shrunk ? shrunk : buf;
}

lz4_log_buf *serialize_to_proto_buf_with_malloc_no_lz4(log_group_builder *bder) {
  const char *raw = nullptr;
  size_t raw_len = serialize_to_proto_buf_with_malloc(bder, &raw);
  if (raw == nullptr || raw_len == 0) return nullptr;
  return NewBuf(raw, raw_len, raw_len);
}

void free_lz4_log_buf(lz4_log_buf *pBuf) { std::free(pBuf); }

uint32_t get_log_time(const char *buffer, size_t len) {
  if (buffer != nullptr) {
    const auto *begin = reinterpret_cast<const unsigned char *>(buffer);
    const unsigned char *body_end = nullptr;
    const unsigned char *body = LogBody(begin, begin + len, &body_end);
    if (body != nullptr && body < body_end && body[0] == 0x08) {
      uint64_t t;
      if (ReadVarint(body + 1, body_end, &t, 5) != nullptr && t <= UINT32_MAX) {
        return static_cast<uint32_t>(t);
      }
    }
  }
  return LOG_GET_TIME();
}

int fix_log_time(char *buffer, size_t len, uint32_t new_time) {
  if (buffer == nullptr || new_time <= LOG_MIN_TIME - 1) return 0;
  auto *begin = reinterpret_cast<unsigned char *>(buffer);
  const unsigned char *body_end = nullptr;
  auto *body = const_cast<unsigned char *>(LogBody(begin, begin + len, &body_end));
  if (body == nullptr) return 0;
  unsigned char *t = Time5(body, body_end);
  if (t == nullptr) return 0;
  WriteTime5(reinterpret_cast<char *>(t), new_time);
  return 1;
}

int fix_log_group_time(char *buffer, size_t len, uint32_t new_time) {
  if (buffer == nullptr || new_time <= LOG_MIN_TIME - 1) return 0;
  auto *p = reinterpret_cast<unsigned char *>(buffer);
  const unsigned char *end = p + len;
  int fixed = 0;
  while (p < end && *p == 0x0A) {
    const unsigned char *body_end = nullptr;
    auto *body = const_cast<unsigned char *>(LogBody(p, end, &body_end));
    if (body == nullptr) break;
    unsigned char *t = Time5(body, body_end);
    if (t != nullptr) {
      WriteTime5(reinterpret_cast<char *>(t), new_time);
      ++fixed;
    }
    p = const_cast<unsigned char *>(body_end);
  }
  return fixed;
}

void clear_log_tag(log_tag *tag) {
  if (tag == nullptr) return;
  tag->now_buffer = tag->buffer;
  tag->now_buffer_len = 0;
}

}  // extern "C"
