// Fuzzes the parser of the collector's configuration answer. Whatever the
// bytes, parsing must stay inside the buffer, and the entries it keeps must
// survive the cache encoding unchanged (what the client writes to
// "config.dat" reads back as the same set).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/config/vyn_config_builder.h"
#include "core/config/vyn_config_model.h"

namespace {

bool SameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyn_config_response* response = vyn_config_response_new();
  if (response == nullptr) return 0;
  if (vyn_config_parse_response(data, size, response) == 1) {
    const vyn_config_base* set = response->config;
    std::vector<uint8_t> buffer(4096 + size * 8);
    size_t n = vyn_config_pack_config_model(set, buffer.data(), buffer.size());
    if (n > 0) {
      vyn_config_base* back = vyn_config_base_new();
      if (vyn_config_parse_config_model(buffer.data(), n, back) != 1) abort();
      if (back->count != set->count) abort();
      for (int32_t i = 0; i < set->count; ++i) {
        if (!SameText(back->configs[i]->type, set->configs[i]->type)) abort();
        if (back->configs[i]->version != set->configs[i]->version) abort();
        if (!SameText(back->configs[i]->content, set->configs[i]->content)) abort();
      }
      if ((back->opaque == nullptr) != (set->opaque == nullptr)) abort();
      if (set->opaque != nullptr &&
          (back->opaque->first != set->opaque->first || back->opaque->second != set->opaque->second ||
           !SameText(back->opaque->text, set->opaque->text))) {
        abort();
      }
      vyn_config_base_free(back);
    } else if (set->count > 0 || set->opaque != nullptr) {
      abort();  // the buffer is always large enough
    }
  }
  vyn_config_response_free(response);
  return 0;
}
