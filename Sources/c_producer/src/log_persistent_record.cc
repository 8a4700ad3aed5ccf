// Records of the persistence ring. See log_persistent_record.h.
#include "c_producer/src/log_persistent_record.h"

void log_persistent_record_header_encode(const log_persistent_record_header *header, char *out) {
  log_persistent_put_le64(out, header->magic);
  log_persistent_put_le64(out + 8, static_cast<uint64_t>(header->uuid));
  log_persistent_put_le64(out + 16, static_cast<uint64_t>(header->length));
  log_persistent_put_le64(out + 24, header->check);
}

void log_persistent_record_header_decode(const char *in, log_persistent_record_header *header) {
  header->magic = log_persistent_get_le64(in);
  header->uuid = static_cast<int64_t>(log_persistent_get_le64(in + 8));
  header->length = static_cast<int64_t>(log_persistent_get_le64(in + 16));
  header->check = log_persistent_get_le64(in + 24);
}

namespace {

// The check word of a record, copying the body to `copy_to` on the way
// when it is not null (one pass over the body for both).
template <bool kCopy>
uint64_t Check(int64_t uuid, int64_t length, const char *body, size_t size, char *copy_to) {
  // Word at a time: each step (xor a word, multiply by an odd constant,
  // xor-shift) is a bijection of the running value, so a record that
  // differs in any one word always gets another check.
  uint64_t h = 0x9E3779B97F4A7C15ULL;
  auto mix = [&h](uint64_t word) {
    h ^= word;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  };
  mix(static_cast<uint64_t>(uuid));
  mix(static_cast<uint64_t>(length));
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    if constexpr (kCopy) std::memcpy(copy_to + i, body + i, 8);
    mix(log_persistent_get_le64(body + i));
  }
  uint64_t tail = 0;
  for (size_t k = 0; i + k < size; ++k) {
    if constexpr (kCopy) copy_to[i + k] = body[i + k];
    tail |= static_cast<uint64_t>(static_cast<unsigned char>(body[i + k])) << (8 * k);
  }
  mix(tail ^ (static_cast<uint64_t>(size - i) << 56));
  return h;
}

}  // namespace

uint64_t log_persistent_record_check(int64_t uuid, int64_t length, const char *body, size_t size) {
  return Check<false>(uuid, length, body, size, nullptr);
}

uint64_t log_persistent_record_check_copy(int64_t uuid, int64_t length, const char *body,
                                          size_t size, char *copy_to) {
  return Check<true>(uuid, length, body, size, copy_to);
}

bool log_persistent_record_header_plausible(const log_persistent_record_header *header) {
  return header->magic == LOG_PERSISTENT_MAGIC && header->length >= 1 &&
         header->length <= LOG_PERSISTENT_MAX_LOG_SIZE;
}
