// Fuzzes the decoder of the cache file "config.dat" on the file's bytes in
// memory (the file reader only checks the file and hands its bytes to this
// decoder; the unit tests cover the reading of real files). Whatever the
// bytes, the decoder must stay inside them; a set it loads must encode and
// decode back to the same set; a refused input, cleared as the reader
// clears it, leaves the set empty.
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

bool SameSet(const vyn_config_base* a, const vyn_config_base* b) {
  if (a->count != b->count) return false;
  for (int32_t i = 0; i < a->count; ++i) {
    if (!SameText(a->configs[i]->type, b->configs[i]->type) ||
        a->configs[i]->version != b->configs[i]->version ||
        !SameText(a->configs[i]->content, b->configs[i]->content)) {
      return false;
    }
  }
  if ((a->opaque == nullptr) != (b->opaque == nullptr)) return false;
  return a->opaque == nullptr ||
         (a->opaque->first == b->opaque->first && a->opaque->second == b->opaque->second &&
          SameText(a->opaque->text, b->opaque->text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so a read past the end is caught even
  // when libFuzzer's own buffer is larger.
  std::vector<uint8_t> bytes(data, data + size);
  vyn_config_base* set = vyn_config_base_new();
  if (set == nullptr) return 0;
  if (vyn_config_parse_config_model(bytes.data(), bytes.size(), set) == 1) {
    std::vector<uint8_t> buffer(4096 + size * 8);
    size_t n = vyn_config_pack_config_model(set, buffer.data(), buffer.size());
    if (n == 0 && (set->count > 0 || set->opaque != nullptr)) abort();  // the buffer is always large enough
    if (n > 0) {
      vyn_config_base* back = vyn_config_base_new();
      if (vyn_config_parse_config_model(buffer.data(), n, back) != 1 || !SameSet(set, back)) abort();
      vyn_config_base_free(back);
    }
  } else {
    vyn_config_base_clear(set);
    if (set->count != 0 || set->opaque != nullptr) abort();
  }
  vyn_config_base_free(set);
  return 0;
}
