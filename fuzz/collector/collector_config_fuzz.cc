// Fuzzes the configuration exchange decoders. A request must decode or fail
// cleanly; an answer that decodes must encode and decode back to the same
// answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/collector/config_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  collector::ConfigRequest request;
  (void)collector::DecodeConfigRequest(input, &request).ok();

  collector::ConfigResponse response;
  if (!collector::DecodeConfigResponse(input, &response).ok()) return 0;
  collector::ConfigResponse again;
  if (!collector::DecodeConfigResponse(collector::EncodeConfigResponse(response), &again).ok() ||
      again.text != response.text || again.entries != response.entries ||
      again.flag != response.flag || again.opaque != response.opaque) {
    __builtin_trap();
  }
  return 0;
}
