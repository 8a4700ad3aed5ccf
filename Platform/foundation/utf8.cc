#include "Platform/foundation/utf8.h"

#include <cstdint>
#include <cstring>

namespace plat {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

unsigned char At(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Bytes of ASCII from `i` on, eight at a time where it can.
size_t AsciiRun(std::string_view s, size_t i) {
  const size_t start = i;
  while (i + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < s.size() && At(s, i) < 0x80) ++i;
  return i - start;
}

// The length of the well-formed sequence at `i` (1 to 4), or 0 when there is
// none; `*subpart` is then the length of the maximal ill-formed subpart
// there (at least 1), as Unicode's "substitution of maximal subparts" counts
// it.
size_t SequenceAt(std::string_view s, size_t i, size_t* subpart) {
  const unsigned char c = At(s, i);
  *subpart = 1;
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = At(s, i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    *subpart = k + 1;
  }
  return n;
}

// The code point of an encoded surrogate at `i` (ED A0..BF 80..BF), or 0.
uint32_t SurrogateAt(std::string_view s, size_t i) {
  if (i + 3 > s.size() || At(s, i) != 0xED) return 0;
  const unsigned char b1 = At(s, i + 1), b2 = At(s, i + 2);
  if (b1 < 0xA0 || b1 > 0xBF || b2 < 0x80 || b2 > 0xBF) return 0;
  return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    i += AsciiRun(text, i);
    if (i >= text.size()) break;
    size_t subpart;
    const size_t n = SequenceAt(text, i, &subpart);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string RepairUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    const size_t ascii = AsciiRun(text, i);
    out.append(text.data() + i, ascii);
    i += ascii;
    if (i >= text.size()) break;
    size_t subpart;
    if (const size_t n = SequenceAt(text, i, &subpart)) {
      out.append(text.data() + i, n);
      i += n;
      continue;
    }
    const uint32_t high = SurrogateAt(text, i);
    const uint32_t low = high >= 0xD800 && high <= 0xDBFF ? SurrogateAt(text, i + 3) : 0;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      const uint32_t cp = 0x10000u + ((high - 0xD800u) << 10) + (low - 0xDC00u);
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      i += 6;
      continue;
    }
    // A lone encoded surrogate is one ill-formed part of three bytes.
    out.append(kReplacement);
    i += high != 0 ? 3 : subpart;
  }
  return out;
}

}  // namespace plat
