// Fuzzes the reader of the cache file "config.dat": the bytes are written to
// a file and read back the way the client reads its cache at start. The
// reader must stay inside the file's bytes; a set it loads must encode and
// read back to the same number of entries.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/config/vyn_config_builder.h"
#include "core/config/vyn_config_model.h"
#include "core/config/vyn_config_persistent.h"

namespace {

const std::string& CachePath() {
  static const std::string* path = [] {
    char tmpl[] = "/tmp/core_config_cache_fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    close(fd);
    return new std::string(tmpl);
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = CachePath();
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) abort();
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) abort();
    written += static_cast<size_t>(n);
  }
  close(fd);

  vyn_config_base* set = vyn_config_base_new();
  if (vyn_config_persistent_read(path.c_str(), set) == 1) {
    std::vector<uint8_t> buffer(4096 + size * 8);
    size_t n = vyn_config_pack_config_model(set, buffer.data(), buffer.size());
    vyn_config_base* back = vyn_config_base_new();
    if (n > 0 && (vyn_config_parse_config_model(buffer.data(), n, back) != 1 || back->count != set->count)) abort();
    vyn_config_base_free(back);
  } else if (set->count != 0 || set->opaque != nullptr) {
    abort();  // a refused file leaves the set empty
  }
  vyn_config_base_free(set);
  return 0;
}
