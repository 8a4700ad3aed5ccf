// One log record of the persistence ring: a 32-byte little-endian header
// (magic 0xf7216a5b76df67f5, uuid, length of the encoded log, a 64-bit check
// of uuid, length and the log), then the encoded Log.
// Thread safety: plain functions on caller-owned bytes.
#ifndef TARVO_C_PRODUCER_LOG_PERSISTENT_RECORD_H
#define TARVO_C_PRODUCER_LOG_PERSISTENT_RECORD_H

#include <cstddef>
#include <cstdint>

#define LOG_PERSISTENT_MAGIC 0xf7216a5b76df67f5ULL
#define LOG_PERSISTENT_HEADER_SIZE 32
#define LOG_PERSISTENT_MAX_LOG_SIZE (10 * 1024 * 1024)

typedef struct _log_persistent_record_header {
  uint64_t magic;
  int64_t uuid;
  int64_t length;
  uint64_t check;
} log_persistent_record_header;

void log_persistent_record_header_encode(const log_persistent_record_header *header, char *out);
void log_persistent_record_header_decode(const char *in, log_persistent_record_header *header);
// The check word of a record's uuid, length and body. Any record that
// differs in one 8-byte word of these gets another check.
uint64_t log_persistent_record_check(int64_t uuid, int64_t length, const char *body, size_t size);
// True when the header has the magic and a length of 1 byte to 10 MiB.
bool log_persistent_record_header_plausible(const log_persistent_record_header *header);

// Little-endian 64-bit words, as the record and the checkpoint index store them.
inline void log_persistent_put_le64(char *out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline uint64_t log_persistent_get_le64(const char *in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

#endif  // TARVO_C_PRODUCER_LOG_PERSISTENT_RECORD_H
