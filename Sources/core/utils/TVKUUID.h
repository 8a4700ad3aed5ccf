// TVKUUID makes the textual ids of sessions, views and devices, from
// plat::RandomBytes (Platform/system/random.h).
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
