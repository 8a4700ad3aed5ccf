// The library of loaded_plugin.h.
#include <cstdlib>

extern "C" {

__attribute__((visibility("default"), noinline)) void* tarvo_plugin_allocate(size_t size) {
  void* block = malloc(size);
  // A store after the call keeps the call from becoming a jump, so the
  // return address lies in this function.
  if (block != nullptr) *static_cast<volatile char*>(block) = 1;
  return block;
}

// The sanitizers' own null check is off here, so the fault reaches the
// signal handlers under test.
__attribute__((visibility("default"), noinline, no_sanitize("null"))) void tarvo_plugin_crash() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

}  // extern "C"
