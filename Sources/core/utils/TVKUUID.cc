/*
 * Produces random version-4 UUID text from 16 random bytes, and a compact form with the hyphens
 * stripped.
 */
#include "core/utils/TVKUUID.h"

#include <cstdint>

#include "Platform/system/random.h"

std::string TVKUUID::uuid() {
  uint8_t b[16];
  plat::RandomBytes(b, sizeof b);
  // Forces the version nibble to 4 here and the variant bits to binary 10 on the next line.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  char text[36];
  char* out = text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = kHex[b[i] >> 4];
    *out++ = kHex[b[i] & 0x0f];
  }
  // The buffer holds exactly 36 characters (32 hex digits plus 4 hyphens) and no terminator, so
  // the length is passed explicitly.
  return std::string(text, sizeof text);
}

std::string TVKUUID::compactUUID() { return compactUUID(uuid()); }

std::string TVKUUID::compactUUID(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '-') out.push_back(c);
  }
  return out;
}
