/*
 * Rebuilds a byte string as valid UTF-8. ValidSequenceLength measures a valid sequence at the
 * front of the remaining input, and SanitizeUtf8 copies it whole. Otherwise SanitizeUtf8 writes
 * U+FFFD for one byte and resumes at the next.
 */
#include "tools/collector/utf8.h"

namespace collector {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t ValidSequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds check makes a sequence cut off at the end of the input invalid rather than read
  // past it.
  auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are excluded because they could only encode ASCII in overlong form.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (b0 == 0xED && byte(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && byte(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string SanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t n = ValidSequenceLength(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is consumed, so "\xE2\x82" at the end becomes two U+FFFD.
      n = 1;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace collector
