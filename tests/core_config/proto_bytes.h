// Small helpers that write Protocol Buffers bytes by hand, for building
// collector answers and cache files in tests.
#pragma once

#include <cstdint>
#include <string>

namespace proto_bytes {

inline std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

inline std::string Tag(uint32_t field, uint32_t wire) { return Varint(field << 3 | wire); }
inline std::string Num(uint32_t field, int64_t v) { return Tag(field, 0) + Varint(static_cast<uint64_t>(v)); }
inline std::string Len(uint32_t field, const std::string& body) {
  return Tag(field, 2) + Varint(body.size()) + body;
}

// A configuration entry body: type, version, optional content.
inline std::string Entry(const std::string& type, int64_t version, const char* content) {
  std::string e = Len(1, type) + Num(2, version);
  if (content != nullptr) e += Len(3, content);
  return e;
}

inline std::string Opaque(int64_t first, int64_t second, const char* text) {
  std::string o = Num(5, first) + Num(6, second);
  if (text != nullptr) o += Len(7, text);
  return o;
}

// An answer: field 1 first (an answer must start with 0x0A), then `rest`.
inline std::string Answer(const std::string& rest) { return Len(1, "req") + rest; }

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
    out.push_back(' ');
  }
  return out;
}

}  // namespace proto_bytes
