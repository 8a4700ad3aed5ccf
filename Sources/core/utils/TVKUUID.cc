#include "core/utils/TVKUUID.h"

#include <fcntl.h>

#include <cstdint>
#include <cstdio>

#include "Platform/system/file.h"
#include "Platform/system/random.h"

bool TVKSecureRandomBytes(void* out, size_t size) { return plat::SecureRandomBytes(out, size); }

std::string TVKUUID::uuid() {
  uint8_t b[16] = {};
  if (!TVKSecureRandomBytes(b, sizeof b)) {
    // getrandom cannot fail for 16 bytes once the pool is initialised; keep
    // the id well-formed even so.
    namespace raw = plat::file::raw;
    int fd = raw::Open("/dev/urandom", O_RDONLY);
    if (fd >= 0) {
      (void)raw::ReadFull(fd, b, sizeof b);
      raw::Close(fd);
    }
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  char text[37];
  snprintf(text, sizeof text,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(text, 36);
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
