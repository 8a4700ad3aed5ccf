// Copies of short byte runs (keys and most values) without a library call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvo::plat {

inline constexpr size_t kShortCopyMax = 40;

// Copies n (at most kShortCopyMax) bytes with a few fixed-size moves that
// overlap inside [src, src + n). Writes nothing outside [dst, dst + n).
// (GCC, inlining this where the source is a short array, warns about the
// moves of the lengths that array cannot have; those branches never run.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
inline void CopyShort(char* dst, const char* src, size_t n) noexcept {
  if (n >= 16) {
    char a[16], b[16], c[8];
    std::memcpy(a, src, 16);
    if (n <= 32) {
      std::memcpy(b, src + n - 16, 16);
      std::memcpy(dst, a, 16);
      std::memcpy(dst + n - 16, b, 16);
    } else {
      std::memcpy(b, src + 16, 16);
      std::memcpy(c, src + n - 8, 8);
      std::memcpy(dst, a, 16);
      std::memcpy(dst + 16, b, 16);
      std::memcpy(dst + n - 8, c, 8);
    }
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tarvo::plat
