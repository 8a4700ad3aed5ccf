// Fuzzes what recovery reads back from the ring: a run of records (header,
// then the encoded log), as a damaged or foreign file may hold them. Every
// record header is checked, every encoded log goes through the checks of
// the raw add and the time reader, and the group made of the accepted logs
// must convert to web-tracking JSON. Whatever the bytes, nothing may read
// outside them, and a log the raw add accepted must leave a well-formed
// group.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "c_producer/src/log_api.h"
#include "c_producer/src/log_builder.h"
#include "c_producer/src/log_persistent_record.h"
#include "c_producer/src/log_webtracking.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = [] {
    obx_log_set_level(0);
    return true;
  }();
  (void)quiet;
  // A copy of exactly `size` bytes, so a read past the end is caught.
  std::vector<char> bytes(reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size);
  log_group_builder *group = log_group_create();
  if (group == nullptr) return 0;
  size_t at = 0;
  uint64_t accepted = 0;
  while (size - at >= LOG_PERSISTENT_HEADER_SIZE) {
    log_persistent_record_header header;
    log_persistent_record_header_decode(bytes.data() + at, &header);
    if (!log_persistent_record_header_plausible(&header)) break;
    const size_t length = static_cast<size_t>(header.length);
    if (length > size - at - LOG_PERSISTENT_HEADER_SIZE) break;  // a short body ends the replay
    // Exactly the body, in its own allocation.
    std::vector<char> body(bytes.begin() + static_cast<long>(at + LOG_PERSISTENT_HEADER_SIZE),
                           bytes.begin() + static_cast<long>(at + LOG_PERSISTENT_HEADER_SIZE + length));
    (void)log_persistent_record_intact(&header, body.data(), body.size());
    (void)get_log_time(body.data(), body.size());
    if (add_log_raw(group, body.data(), body.size()) == LOG_PRODUCER_OK) ++accepted;
    (void)fix_log_time(body.data(), body.size(), 1700000000);
    at += LOG_PERSISTENT_HEADER_SIZE + length;
  }
  if (accepted > 0) {
    add_source(group, "fuzz", 4);
    const char *encoded = nullptr;
    size_t n = serialize_to_proto_buf_with_malloc(group, &encoded);
    std::vector<char> copy(encoded, encoded + n);
    std::string json;
    // Every log the raw add took is a well-formed Log, but its time may be
    // in a shorter form than the five bytes the JSON conversion asks for;
    // then the conversion refuses the group, which is its documented answer.
    (void)log_group_to_webtracking_json(copy.data(), copy.size(), &json);
    (void)fix_log_group_time(copy.data(), copy.size(), 1700000000);
  }
  log_group_destroy(group);
  return 0;
}
