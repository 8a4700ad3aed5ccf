// VynIdGenerator makes trace and span ids from the kernel's cryptographic
// random source: a trace id is 32 lower-case hexadecimal digits, a span id
// 16, and neither is ever all zeros.
//
// Random bytes come from plat::RandomBytes (Platform/system/random.h): no
// system call per id, and parent and child never share ids after fork.
//
// Thread safety: callable from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/event/VynText.h"

class VynIdGenerator {
 public:
  // Two 32-bit draws (high, then low), repeated while both are zero.
  static uint64_t randomUint64();
  // "%016llx%016llx" over two randomUint64() values.
  static std::string traceId();
  // "%016llx" over one value.
  static std::string spanId();
  // The same ids as VynText (no heap block for a span id).
  static VynText traceIdText();
  static VynText spanIdText();
  // A new trace id and span id together, from one draw of random bytes.
  static void newIdTexts(VynText& trace_id, VynText& span_id);
  // Writes "%016llx" of `value` (16 characters, no terminator) to `out`.
  static void writeHex16(char* out, uint64_t value);
  // writeHex16() as machines without 16-byte vector registers write it.
  static void writeHex16Words(char* out, uint64_t value);
};
