#include "core/event/VynIdGenerator.h"

#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "Platform/system/random.h"

namespace {

// The 8 digits of a 32-bit value, most significant first, as the bytes of
// a little-endian word: each nibble is spread into a byte of its own, the
// bytes are put in writing order, then 0-9 and 10-15 are mapped to their
// characters without a branch or a table.
uint64_t Hex8Word(uint32_t v) {
  uint64_t x = v;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;  // byte i: nibble i (least significant first)
  x = __builtin_bswap64(x);                     // byte 0: the most significant nibble
  const uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;  // nibble >= 10
  return x + 0x3030303030303030ull + letters * static_cast<uint64_t>('a' - '0' - 10);
}

// Writes the 16 digits of v, most significant first, a word at a time.
void WriteHex16Words(char* out, uint64_t v) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "Hex8Word gives the bytes of a little-endian word");
  const uint64_t high = Hex8Word(static_cast<uint32_t>(v >> 32));
  const uint64_t low = Hex8Word(static_cast<uint32_t>(v));
  std::memcpy(out, &high, 8);
  std::memcpy(out + 8, &low, 8);
}

#if defined(__SSE2__) && defined(__x86_64__)

// Writes the 16 digits of v, most significant first: its bytes in writing
// order, each split into its high and low nibble side by side, then 0-9
// and 10-15 mapped to their characters, all 16 at once.
void WriteHex16Sse2(char* out, uint64_t v) {
  const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(__builtin_bswap64(v)));
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble);
  const __m128i low = _mm_and_si128(bytes, nibble);
  const __m128i digits = _mm_unpacklo_epi8(high, low);
  const __m128i letters = _mm_cmpgt_epi8(digits, _mm_set1_epi8(9));
  const __m128i text = _mm_add_epi8(_mm_add_epi8(digits, _mm_set1_epi8('0')),
                                    _mm_and_si128(letters, _mm_set1_epi8('a' - '0' - 10)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
}

void WriteHex16(char* out, uint64_t v) { WriteHex16Sse2(out, v); }

#else

void WriteHex16(char* out, uint64_t v) { WriteHex16Words(out, v); }

#endif

void AppendHex16(std::string& out, uint64_t v) {
  char buf[16];
  WriteHex16(buf, v);
  out.append(buf, 16);
}

}  // namespace

uint64_t VynIdGenerator::randomUint64() {
  // Two 32-bit draws, high then low, taken as one draw of 8 bytes.
  uint32_t high = 0, low = 0;
  do {
    uint8_t bytes[8];
    plat::RandomBytes(bytes, sizeof bytes);
    std::memcpy(&high, bytes, 4);
    std::memcpy(&low, bytes + 4, 4);
  } while (high == 0 && low == 0);
  return (static_cast<uint64_t>(high) << 32) | low;
}

std::string VynIdGenerator::traceId() {
  std::string s;
  s.reserve(32);
  AppendHex16(s, randomUint64());
  AppendHex16(s, randomUint64());
  return s;
}

std::string VynIdGenerator::spanId() {
  std::string s;
  s.reserve(16);
  AppendHex16(s, randomUint64());
  return s;
}

VynText VynIdGenerator::traceIdText() {
  char buf[32];
  WriteHex16(buf, randomUint64());
  WriteHex16(buf + 16, randomUint64());
  return VynText(std::string_view(buf, sizeof buf));
}

VynText VynIdGenerator::spanIdText() {
  char buf[16];
  WriteHex16(buf, randomUint64());
  return VynText(std::string_view(buf, sizeof buf));
}

void VynIdGenerator::writeHex16(char* out, uint64_t value) { WriteHex16(out, value); }
void VynIdGenerator::writeHex16Words(char* out, uint64_t value) { WriteHex16Words(out, value); }

void VynIdGenerator::newIdTexts(VynText& trace_id, VynText& span_id) {
  // One draw of 24 bytes: the trace id's high and low values, then the span
  // id's, each two 32-bit draws (high, then low) as in randomUint64(); a
  // value that comes out zero is drawn again.
  uint8_t bytes[24];
  plat::RandomBytes(bytes, sizeof bytes);
  uint64_t v[3];
  for (size_t i = 0; i < 3; ++i) {
    uint32_t high = 0, low = 0;
    std::memcpy(&high, bytes + 8 * i, 4);
    std::memcpy(&low, bytes + 8 * i + 4, 4);
    v[i] = (static_cast<uint64_t>(high) << 32) | low;
    if (v[i] == 0) v[i] = randomUint64();
  }
  // The digits are written where the texts keep them.
  trace_id.fill(32, [&](char* out) {
    WriteHex16(out, v[0]);
    WriteHex16(out + 16, v[1]);
  });
  span_id.fill(16, [&](char* out) { WriteHex16(out, v[2]); });
}
