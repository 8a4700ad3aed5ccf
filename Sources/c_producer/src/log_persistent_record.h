// One log record of the persistence ring: a 32-byte little-endian header
// (magic, uuid, length of the encoded log, a 64-bit check of uuid, length
// and the log), then the encoded Log.
//
// The magic says which check the record carries:
//  - LOG_PERSISTENT_MAGIC_LANES (written now): four lanes, each a chain
//    over every fourth word of the log, combined at the end, so that a
//    processor works on the four side by side; uuid and length come last,
//    so the body's part needs no uuid;
//  - LOG_PERSISTENT_MAGIC (written by earlier versions, still read, so
//    that the ring of an upgraded agent replays): one chain over every word.
// The two magics differ only in their last byte (the most significant), so
// a search for the first seven finds records of both kinds.
// Thread safety: plain functions on caller-owned bytes.
#ifndef TARVO_C_PRODUCER_LOG_PERSISTENT_RECORD_H
#define TARVO_C_PRODUCER_LOG_PERSISTENT_RECORD_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#define LOG_PERSISTENT_MAGIC 0xf7216a5b76df67f5ULL
#define LOG_PERSISTENT_MAGIC_LANES 0x3c216a5b76df67f5ULL
#define LOG_PERSISTENT_MAGIC_PREFIX_SIZE 7
#define LOG_PERSISTENT_HEADER_SIZE 32
#define LOG_PERSISTENT_MAX_LOG_SIZE (10 * 1024 * 1024)
static_assert(((LOG_PERSISTENT_MAGIC ^ LOG_PERSISTENT_MAGIC_LANES) & 0x00ffffffffffffffULL) == 0 &&
                  LOG_PERSISTENT_MAGIC != LOG_PERSISTENT_MAGIC_LANES,
              "the magics differ in their last byte only");

typedef struct _log_persistent_record_header {
  uint64_t magic;
  int64_t uuid;
  int64_t length;
  uint64_t check;
} log_persistent_record_header;

// Whether `magic` names a kind of record this reader knows.
bool log_persistent_record_magic_known(uint64_t magic);

void log_persistent_record_header_encode(const log_persistent_record_header *header, char *out);
void log_persistent_record_header_decode(const char *in, log_persistent_record_header *header);
// The check word of a record's uuid, length and body, as the magic
// LOG_PERSISTENT_MAGIC says: one chain. Any record that differs in one
// 8-byte word of these gets another check.
uint64_t log_persistent_record_check(int64_t uuid, int64_t length, const char *body, size_t size);
// The check word of a record with the magic LOG_PERSISTENT_MAGIC_LANES: four
// lanes over the body, then uuid and length. Any record that differs in one
// 8-byte word of these gets another check as well.
uint64_t log_persistent_record_check_lanes(int64_t uuid, int64_t length, const char *body,
                                           size_t size);
// The same in two parts: the body's (which an add works out before it
// takes the store's lock), then the check word of the body's part, uuid
// and length.
uint64_t log_persistent_record_body_lanes(const char *body, size_t size);
// The same as log_persistent_record_body_lanes() while it copies the `size`
// bytes of `body` to `to` (which it does not overlap): one pass over the
// bytes where a record's body is both checked and stored.
uint64_t log_persistent_record_copy_body_lanes(char *to, const char *body, size_t size);
// The same, copying the bytes to `also` as well (which overlaps neither):
// a log stored into the ring and into the producer's group in one pass.
uint64_t log_persistent_record_copy_body_lanes_twice(char *to, char *also, const char *body, size_t size);
uint64_t log_persistent_record_check_lanes_of(uint64_t body_lanes, int64_t uuid, int64_t length);
// True when the header has one of the magics and a length of 1 byte to
// 10 MiB.
bool log_persistent_record_header_plausible(const log_persistent_record_header *header);
// True when the header is plausible, `size` is its length and the check
// word is the one its magic asks for, of its uuid, length and `body`.
bool log_persistent_record_intact(const log_persistent_record_header *header, const char *body,
                                  size_t size);

// Little-endian 64-bit words, as the record and the checkpoint index store
// them. One load or store each (a byte loop is not always folded into one,
// and the record's check reads every word of a log).
inline void log_persistent_put_le64(char *out, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(out, &v, sizeof(v));
}
inline uint64_t log_persistent_get_le64(const char *in) {
  uint64_t v;
  std::memcpy(&v, in, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

#endif  // TARVO_C_PRODUCER_LOG_PERSISTENT_RECORD_H
