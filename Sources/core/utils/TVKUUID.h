// TVKUUID makes the textual ids of sessions, views and devices.
// Thread safety: callable from any thread.
#pragma once

#include <string>

class TVKUUID {
 public:
  // A new random (version 4) UUID, hyphenated, lower case, 36 characters.
  static std::string uuid();
  // uuid() without its hyphens: 32 lower-case hexadecimal digits.
  static std::string compactUUID();
  // `text` with every "-" removed.
  static std::string compactUUID(const std::string& text);
};

// Fills `out` with `size` bytes from the kernel's cryptographic random source
// (getrandom). Answers false only when the kernel refuses.
[[nodiscard]] bool TVKSecureRandomBytes(void* out, size_t size);
