// Base-128 varints as Protocol Buffers encodes them: seven bits a byte, the
// lowest first, the top bit set on every byte but the last.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

namespace plat {

// The number of bytes WriteVarint() writes for `v` (1 to 10).
inline uint32_t VarintLength(uint64_t v) {
  uint32_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes `v` at `p` (room for VarintLength(v) bytes); answers the end.
inline char* WriteVarint(char* p, uint64_t v) {
  if (v < 0x80) {  // the common case: short keys and values
    *p++ = static_cast<char>(v);
    return p;
  }
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

}  // namespace plat
