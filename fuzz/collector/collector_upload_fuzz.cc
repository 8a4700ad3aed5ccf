// Fuzzes the collector's upload path: the log group decoder on raw input,
// and the whole upload decoder (LZ4 block of a claimed size, then the log
// group) with the first input bytes as the claimed size.
//
// Input: byte 0 chooses the mode. Even: the rest is a log group. Odd: bytes
// 1-3 are the claimed raw size (little endian, at most 16 MiB) and the rest
// is the LZ4 body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/collector/log_group.h"
#include "tools/collector/upload_decoder.h"
#include "tools/collector/utf8.h"

namespace {

// What the collector writes out of a decoded group must be clean UTF-8:
// sanitising twice changes nothing.
void CheckText(std::string_view text) {
  std::string once = collector::SanitizeUtf8(text);
  if (collector::SanitizeUtf8(once) != once) __builtin_trap();
}

void CheckGroup(const collector::DecodedLogGroup& group) {
  for (const collector::DecodedLog& log : group.logs) {
    for (const collector::KeyValue& kv : log.contents) {
      CheckText(kv.key);
      CheckText(kv.value);
    }
  }
  for (const collector::KeyValue& kv : group.tags) CheckText(kv.value);
  if (group.source) CheckText(*group.source);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  collector::DecodedLogGroup group;
  if ((data[0] & 1) == 0) {
    if (collector::DecodeLogGroup(input.substr(1), &group).ok()) CheckGroup(group);
    return 0;
  }
  if (size < 4) return 0;
  size_t raw_size = data[1] | (data[2] << 8) | (data[3] << 16);
  collector::UploadHeaders headers{"0.6.0", "lz4", std::to_string(raw_size)};
  collector::Status s = collector::DecodeUpload(headers, input.substr(4), 16u << 20, &group);
  if (s.ok()) CheckGroup(group);
  else if (s.message().empty()) __builtin_trap();
  return 0;
}
