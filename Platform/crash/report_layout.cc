/*
 * Turns a build id into its lower-case hexadecimal image id, written into a caller's buffer or
 * returned as a string.
 */
#include "Platform/crash/report_layout.h"

namespace tarvo::plat::crash::report {

size_t FormatImageId(const uint8_t* build_id, size_t size, char* out, size_t capacity) {
  static const char kHex[] = "0123456789abcdef";
  if (capacity == 0) return 0;
  size_t n = 0;
  // Stops before a byte whose two digits would leave no room for the NUL; capacity 5 takes two
  // bytes (four digits).
  for (size_t i = 0; build_id != nullptr && i < size && n + 2 < capacity; ++i) {
    out[n++] = kHex[build_id[i] >> 4];
    out[n++] = kHex[build_id[i] & 0xf];
  }
  out[n] = '\0';
  return n;
}

std::string ImageIdText(const uint8_t* build_id, size_t size) {
  // Room for every digit plus the NUL, so nothing is cut; resizing to the returned length drops
  // the NUL.
  std::string text(size * 2 + 1, '\0');
  text.resize(FormatImageId(build_id, size, text.data(), text.size()));
  return text;
}

}  // namespace tarvo::plat::crash::report
