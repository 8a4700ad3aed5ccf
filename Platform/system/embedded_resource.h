// The record of one file compiled into the program by the resource
// embedder (tarvo_embed_resources() in Resources/CMakeLists.txt). Each
// embedding target generates a function
//   const tarvo_embedded_resource* <symbol>(size_t* count);
// answering its table (sorted by name) and the number of entries.
//
// `name` is the file's path relative to the embedded folder ("Config.json");
// `data` holds `size` bytes followed by one zero byte that `size` does not
// count. Everything is constant data: any thread may read it at any time.
#pragma once

#include <stddef.h>

extern "C" {

struct tarvo_embedded_resource {
  const char* name;
  const unsigned char* data;
  size_t size;
};

}  // extern "C"
