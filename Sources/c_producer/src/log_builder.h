// Log group builder and wire encoding.
//
// Logs are encoded at once, in the Protocol Buffers wire format, into the
// growing logs buffer of a log group builder:
//   LogGroup { 1: repeated Log (0x0A), 3: topic (0x1A), 4: source (0x22),
//              6: repeated LogTag (0x32) }
//   Log      { 1: time, varint always in 5 bytes (0x08),
//              2: repeated Content (0x12) }
//   Content / LogTag { 1: key (0x0A), 2: value (0x12) }
// Finishing appends topic, source and tags behind the logs and makes one
// upload buffer (lz4_log_buf): a raw LZ4 block, or the plain encoding.
//
// Ownership: a builder belongs to whoever holds it (the producer manager
// while it is open or queued); nothing here is thread-safe. Every add copies
// the caller's bytes; the caller keeps its inputs.
// Every add answers LOG_PRODUCER_OK, LOG_PRODUCER_INVALID for malformed or
// null input, or LOG_PRODUCER_DROP_ERROR when memory or the size limit runs
// out; a failed add leaves the group exactly as it was.
#ifndef TARVO_C_PRODUCER_LOG_BUILDER_H
#define TARVO_C_PRODUCER_LOG_BUILDER_H

#include <stddef.h>
#include <stdint.h>

#include "c_producer/src/log_define.h"
#include "c_producer/src/log_sds.h"

#ifdef __cplusplus
extern "C" {
#endif

// Times below this are written as LOG_MIN_TIME.
#define LOG_MIN_TIME 1263563523u

// A growable byte buffer.
typedef struct _log_tag {
  char *buffer;             // start of the allocation
  char *now_buffer;         // write cursor: end of the used bytes
  uint32_t max_buffer_len;  // capacity
  uint32_t now_buffer_len;  // bytes used
} log_tag;

// The group proper.
typedef struct _log_group {
  log_sds source;  // null when unset
  log_sds topic;   // null when unset
  log_tag tags;    // encoded LogTag entries
  log_tag logs;    // encoded Log entries
  uint64_t n_logs;
  char *log_now_buffer;  // start of the log being built by the incremental encoder
  // When set, called (with the context) before an add moves the logs buffer
  // to grow it: an owner that lets others write into room they reserved
  // (log_group_reserve_encoded) waits for those writes here.
  void (*before_logs_move)(void *context);
  void *before_logs_move_context;
} log_group;

typedef struct _log_group_builder {
  log_group *grp;
  uint64_t loggroup_size;  // encoded size of the whole group so far
  void *private_value;     // the owning manager
  uint32_t builder_time;   // creation time, wall-clock seconds
  int64_t start_uuid;      // -1 without persistence
  int64_t end_uuid;        // -1 without persistence
  // For an owner that lets adders take room in the group without its lock
  // (the producer manager); nothing here reads or writes them.
  int64_t opened_at;  // when the group was opened, on the owner's clock; set once
  // State of the owner's kept with the group (accessed atomically), handed
  // to release_owner_state when the group is destroyed.
  void *owner_state;
  void (*release_owner_state)(void *state);
  // Accessed atomically. On a cache line of its own: adders on many threads
  // change it while they read the fields above.
  alignas(64) uint64_t shared_room;
} log_group_builder;

// One upload buffer: length bytes follow; raw_length is the length of the
// uncompressed encoding (equal to length without compression).
typedef struct _lz4_log_buf {
  uint64_t length;
  uint64_t raw_length;
  unsigned char data[];
} lz4_log_buf;

// Largest encoded group accepted (the LZ4 block input limit).
#define LOG_MAX_GROUP_BYTES 0x7E000000u

log_group_builder *log_group_create(void);  // null when out of memory
void log_group_destroy(log_group_builder *bder);
// Reusing a logs buffer, so a producer's groups do not each grow a new one
// by repeated reallocation (and touch fresh pages) on the adding thread:
// log_group_take_logs_buffer moves the builder's logs buffer into *spare
// (the builder keeps none; *spare must hold none), and
// log_group_create_reusing makes a builder whose logs buffer is the one in
// *spare, emptied (*spare then holds none). With none in *spare (or a
// null spare) the new builder's logs buffer is allocated for `capacity`
// bytes at once, and its first `backed` bytes (at most `capacity`) are
// backed by memory at once; the rest gets its pages with the writes
// (capacity 0: grown on demand as by log_group_create). Null builder:
// nothing moves.
void log_group_take_logs_buffer(log_group_builder *bder, log_tag *spare);
log_group_builder *log_group_create_reusing(log_tag *spare, uint32_t capacity,
                                            uint32_t backed);  // null when out of memory

int add_log_full_int32(log_group_builder *bder, uint32_t logTime, int32_t pair_count,
                       char **keys, const uint32_t *key_lens, char **values,
                       const uint32_t *val_lens);
int add_log_full(log_group_builder *bder, uint32_t logTime, int32_t pair_count, char **keys,
                 const size_t *key_lens, char **values, const size_t *val_lens);
// Packed form: key 1, value 1, key 2, value 2 ... back to back in buffer,
// lengths in the same order; an odd count ignores the last length. A time at
// or below 1263563522 is replaced by now.
int add_log_full_v2(log_group_builder *bder, uint32_t logTime, size_t logItemCount,
                    const char *logItemsBuf, const uint32_t *logItemsSize);
// Incremental encoder. add_log_begin opens a log; add_log_end closes it.
// A log that is not ended is discarded by the next add_log_begin.
int add_log_begin(log_group_builder *bder);
int add_log_time(log_group_builder *bder, uint32_t logTime);
int add_log_key_value(log_group_builder *bder, const char *key, size_t key_len,
                      const char *value, size_t value_len);
int add_log_end(log_group_builder *bder);
// Appends one encoded Log (tag and length included) after checking its
// structure; a malformed log answers LOG_PRODUCER_INVALID.
int add_log_raw(log_group_builder *bder, const char *buffer, size_t size);
// Appends one Log that the encoders above wrote (into another builder's
// logs buffer), without checking its structure again. Counts it like every
// add; LOG_PRODUCER_DROP_ERROR when the group would pass its size limit or
// memory runs out.
int add_log_encoded(log_group_builder *bder, const char *buffer, size_t size);
// Room for one Log of `size` bytes that the encoders above wrote, taken at
// the end of the logs buffer without growing it and counted like every add:
// answers where the caller must copy those bytes (before the group is read
// or destroyed), or null, with the group unchanged, when the buffer lacks
// the room (add_log_encoded then grows it) or the group would pass its size
// limit or an incremental log is open.
char *log_group_reserve_encoded(log_group_builder *bder, size_t size);

// A log given in runs, written in their order. A run is either Content
// entries encoded ahead by log_encode_pair (copied as they are: whoever
// encoded them vouches for them), or pair_count pairs by pointer and length.
// Lets a caller whose logs share many pairs (the same resource on every log)
// encode those once and copy them into each log.
typedef struct _log_pair_run {
  const char *encoded;  // non-null: encoded_len bytes of encoded entries
  size_t encoded_len;
  int32_t pair_count;  // with encoded null: this many pairs
  char *const *keys;
  const uint32_t *key_lens;
  char *const *values;
  const uint32_t *value_lens;
} log_pair_run;

// Answers as add_log_full would for all the runs' pairs together.
int add_log_runs(log_group_builder *bder, uint32_t logTime, const log_pair_run *runs,
                 size_t run_count);
// The same in two steps, for a caller that takes the room for the log
// elsewhere (log_group_reserve_encoded): log_runs_measure checks the runs
// and answers what add_log_runs would answer for them (LOG_PRODUCER_OK
// with the Log's encoded sizes, LOG_PRODUCER_INVALID or
// LOG_PRODUCER_DROP_ERROR); log_runs_encode writes the Log at out (room
// for size->total bytes) and answers the position after it.
typedef struct _log_runs_size {
  uint64_t body;   // the Log message's own length
  uint64_t total;  // with its tag and length: the bytes it takes in a group
} log_runs_size;
int log_runs_measure(const log_pair_run *runs, size_t run_count, log_runs_size *size);
char *log_runs_encode(char *out, uint32_t logTime, const log_pair_run *runs, size_t run_count,
                      const log_runs_size *size);
// Encoded size of one pair as a Content entry of a Log.
uint64_t log_encoded_pair_size(uint64_t key_len, uint64_t value_len);
// Writes one pair as a Content entry at out (room for log_encoded_pair_size
// bytes); answers the position after it.
char *log_encode_pair(char *out, const char *key, uint64_t key_len, const char *value,
                      uint64_t value_len);

int add_tag(log_group_builder *bder, const char *key, size_t key_len, const char *value,
            size_t value_len);
// Tag "__pack_id__" = "<prefix>-<index in upper-case hex>", cut to 127 bytes.
int add_pack_id(log_group_builder *bder, const char *pack, size_t pack_len, size_t packNum);
int add_source(log_group_builder *bder, const char *src, size_t len);
int add_topic(log_group_builder *bder, const char *tpc, size_t len);

// Finishes the encoding in place (behind the logs) without consuming it, so
// it may be called again. Answers the encoding's length, or 0 when the group
// has no logs buffer; *out points at the encoding (valid until the next add).
size_t serialize_to_proto_buf_with_malloc(log_group_builder *bder, const char **out);
// New upload buffer with one LZ4 block of the finished encoding, or null
// when there is nothing to compress or compression yields nothing.
lz4_log_buf *serialize_to_proto_buf_with_malloc_lz4(log_group_builder *bder);
// New upload buffer with the plain encoding, or null.
lz4_log_buf *serialize_to_proto_buf_with_malloc_no_lz4(log_group_builder *bder);
void free_lz4_log_buf(lz4_log_buf *pBuf);

// Reading and fixing times of encoded logs. Every varint and length is
// checked against the buffer's end. get_log_time answers now (LOG_GET_TIME)
// for anything that is not a well-formed Log with a time; the fix functions
// answer the number of times rewritten and leave anything malformed alone.
uint32_t get_log_time(const char *buffer, size_t len);
int fix_log_time(char *buffer, size_t len, uint32_t new_time);
int fix_log_group_time(char *buffer, size_t len, uint32_t new_time);

void clear_log_tag(log_tag *tag);

#ifdef __cplusplus
}  // extern "C"

#include <cstring>

#include "Platform/foundation/short_copy.h"

namespace obx {

// Copies n bytes; short copies (keys and most values) without a library
// call.
inline char *CopyBytes(char *dst, const char *src, uint64_t n) {
  if (n <= tarvo::plat::kShortCopyMax) {
    tarvo::plat::CopyShort(dst, src, static_cast<size_t>(n));
  } else {
    std::memcpy(dst, src, static_cast<size_t>(n));
  }
  return dst + n;
}

// log_encoded_pair_size and log_encode_pair inline, for the encoders here
// and for a caller that lays out a run of pairs itself (an encoded run):
// the same bytes. The common entry (shorter than 128 bytes, so each length
// takes one byte) is written here; longer ones by log_encode_pair.
inline uint64_t LogPairSize(uint64_t kl, uint64_t vl) {
  if (__builtin_expect(kl + vl + 4 < 0x80, 1)) return kl + vl + 6;
  return log_encoded_pair_size(kl, vl);
}

inline char *EncodeLogPair(char *p, const char *key, uint64_t kl, const char *value, uint64_t vl) {
  if (__builtin_expect(kl + vl + 4 >= 0x80, 0)) return log_encode_pair(p, key, kl, value, vl);
  p[0] = 0x12;
  p[1] = static_cast<char>(kl + vl + 4);
  p[2] = 0x0A;
  p[3] = static_cast<char>(kl);
  p = CopyBytes(p + 4, key, kl);
  p[0] = 0x12;
  p[1] = static_cast<char>(vl);
  return CopyBytes(p + 2, value, vl);
}

// After `added` bytes were written up to `end`, with `room` more bytes
// writable after it: asks the processor to fetch, for writing, the lines up
// to kAhead bytes past `end` that the next write of about the same size will
// fill, so that it finds them in cache instead of stalling on each. Only a
// hint: no fault, no wait. The write before asked for the lines up to kAhead
// past its own end, so only those the new end brings within reach are asked
// for (and the line the previous reach ended in, again).
inline void PrefetchAheadForWriting(const char *end, ptrdiff_t room, uint64_t added) {
  constexpr ptrdiff_t kAhead = 2048;
  constexpr ptrdiff_t kLine = 64;
  const ptrdiff_t stop = room > kAhead ? kAhead : room;
  const ptrdiff_t from = added < static_cast<uint64_t>(kAhead) ? kAhead - static_cast<ptrdiff_t>(added) : 0;
  if (from >= stop) return;
  const char *p = end + from;
  if (from > 0) p -= reinterpret_cast<uintptr_t>(p) & (kLine - 1);
  for (; p < end + stop; p += kLine) __builtin_prefetch(p, 1, 3);
  // The compiler takes a prefetch for an act without effect: without this,
  // a function that only prefetches counts as pure and its calls are
  // dropped (none was left in an optimised build).
  asm volatile("");
}

}  // namespace obx
#endif

#endif  // TARVO_C_PRODUCER_LOG_BUILDER_H
