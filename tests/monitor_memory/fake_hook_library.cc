// A stand-in for the allocator hook library in the thread-stack tests, for
// the stack capture to find as the hook library's code: it exports the
// symbol the capture looks the library up by, and two functions that call
// back into the test as the library's allocation functions call the logger,
// one directly and one through the other. Built optimised without frame
// pointers, as the hook library is.
#include "Platform/alloc/hook_abi.h"

namespace {
volatile int g_sink = 0;
}

extern "C" {

// No slots: nothing is ever installed into this library.
__attribute__((visibility("default"))) tarvo_alloc_hook_slots_t* tarvo_alloc_hook_slots() { return nullptr; }

__attribute__((visibility("default"), noinline)) void tarvo_fake_hook_call(void (*fn)(void*), void* arg) {
  fn(arg);
  g_sink = g_sink + 1;  // no tail call
}

__attribute__((visibility("default"), noinline)) void tarvo_fake_hook_call_through(void (*fn)(void*), void* arg) {
  tarvo_fake_hook_call(fn, arg);
  g_sink = g_sink + 1;
}

}  // extern "C"
