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

constexpr uint64_t kSeed = 0x9E3779B97F4A7C15ULL;

// One step of a chain: xor a word, multiply by an odd constant, xor-shift.
// Each step is a bijection of the running value and, for a given running
// value, of the word, so a record that differs in any one word always gets
// another check.
inline uint64_t Mix(uint64_t h, uint64_t word) {
  h ^= word;
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}

// The last 0 to 7 bytes of a body as one word, their count in its top byte.
uint64_t Tail(const char *body, size_t size, size_t i) {
  uint64_t tail = 0;
  for (size_t k = 0; i + k < size; ++k) {
    tail |= static_cast<uint64_t>(static_cast<unsigned char>(body[i + k])) << (8 * k);
  }
  return tail ^ (static_cast<uint64_t>(size - i) << 56);
}

// The check of records with LOG_PERSISTENT_MAGIC: one chain over uuid,
// length, every word of the body and the tail.
uint64_t ChainCheck(int64_t uuid, int64_t length, const char *body, size_t size) {
  uint64_t h = Mix(Mix(kSeed, static_cast<uint64_t>(uuid)), static_cast<uint64_t>(length));
  size_t i = 0;
  for (; i + 8 <= size; i += 8) h = Mix(h, log_persistent_get_le64(body + i));
  return Mix(h, Tail(body, size, i));
}

// The body's part of the check of records with LOG_PERSISTENT_MAGIC_LANES:
// the body's words 32 bytes at a time, word k of each into chain k of four
// (independent, so they run side by side); then one chain over the four
// lanes, the words left and the tail. With kCopies 1, the bytes read are
// stored at the same place of `to` as well (a round's 64 bytes at once),
// so that a record's body is copied in the pass that checks it; with 2, at
// `also` too. The chains leave the processor idle between their
// multiplies: the copies fill those cycles.
template <int kCopies>
uint64_t BodyLanes(char *to, char *also, const char *body, size_t size) {
  const auto copy = [&](size_t at, size_t n) {
    if constexpr (kCopies >= 1) std::memcpy(to + at, body + at, n);
    if constexpr (kCopies >= 2) std::memcpy(also + at, body + at, n);
  };
  const auto word = [&](size_t at) { return log_persistent_get_le64(body + at); };
  uint64_t a = kSeed;
  uint64_t b = kSeed + 1;
  uint64_t c = kSeed + 2;
  uint64_t d = kSeed + 3;
  const auto step = [&](size_t at) {
    a = Mix(a, word(at));
    b = Mix(b, word(at + 8));
    c = Mix(c, word(at + 16));
    d = Mix(d, word(at + 24));
  };
  // Two steps a round: the loop's own instructions count at half the rate.
  size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    copy(i, 64);
    step(i);
    step(i + 32);
  }
  if (i + 32 <= size) {
    copy(i, 32);
    step(i);
    i += 32;
  }
  uint64_t h = Mix(Mix(Mix(Mix(kSeed, a), b), c), d);
  for (; i + 8 <= size; i += 8) {
    copy(i, 8);
    h = Mix(h, word(i));
  }
  copy(i, size - i);
  return Mix(h, Tail(body, size, i));
}

}  // namespace

uint64_t log_persistent_record_check(int64_t uuid, int64_t length, const char *body, size_t size) {
  return ChainCheck(uuid, length, body, size);
}

uint64_t log_persistent_record_body_lanes(const char *body, size_t size) {
  return BodyLanes<0>(nullptr, nullptr, body, size);
}

uint64_t log_persistent_record_copy_body_lanes(char *to, const char *body, size_t size) {
  return BodyLanes<1>(to, nullptr, body, size);
}

uint64_t log_persistent_record_copy_body_lanes_twice(char *to, char *also, const char *body, size_t size) {
  return BodyLanes<2>(to, also, body, size);
}

uint64_t log_persistent_record_check_lanes_of(uint64_t body_lanes, int64_t uuid, int64_t length) {
  return Mix(Mix(body_lanes, static_cast<uint64_t>(uuid)), static_cast<uint64_t>(length));
}

uint64_t log_persistent_record_check_lanes(int64_t uuid, int64_t length, const char *body,
                                           size_t size) {
  return log_persistent_record_check_lanes_of(BodyLanes<0>(nullptr, nullptr, body, size), uuid, length);
}

bool log_persistent_record_magic_known(uint64_t magic) {
  return magic == LOG_PERSISTENT_MAGIC_LANES || magic == LOG_PERSISTENT_MAGIC;
}

bool log_persistent_record_header_plausible(const log_persistent_record_header *header) {
  return log_persistent_record_magic_known(header->magic) && header->length >= 1 &&
         header->length <= LOG_PERSISTENT_MAX_LOG_SIZE;
}

bool log_persistent_record_intact(const log_persistent_record_header *header, const char *body,
                                  size_t size) {
  if (!log_persistent_record_header_plausible(header) || static_cast<uint64_t>(header->length) != size) {
    return false;
  }
  const uint64_t check = header->magic == LOG_PERSISTENT_MAGIC_LANES
                             ? log_persistent_record_check_lanes(header->uuid, header->length, body, size)
                             : log_persistent_record_check(header->uuid, header->length, body, size);
  return check == header->check;
}
