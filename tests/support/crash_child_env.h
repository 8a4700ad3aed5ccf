// Environment for child processes that crash on purpose: the sanitizer
// runtimes must leave the fatal signals to the crash reporter under test
// (by default they catch SIGSEGV & co. themselves and report a bug).
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace tarvo_test {

inline std::vector<std::string> CrashChildEnvironment() {
  static const char kHandlers[] = "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
  std::vector<std::string> env;
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS"}) {
    const char* current = std::getenv(name);
    std::string value = current && *current ? std::string(current) + ":" + kHandlers : std::string(kHandlers);
    env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Writes through a null pointer: a real SIGSEGV. The sanitizers' own null
// check is off here, so the fault reaches the signal handlers under test.
// The pointer is read from a volatile, so the compiler cannot prove it null
// and turn the store into something else.
inline volatile int* volatile g_null_target = nullptr;
__attribute__((noinline, no_sanitize("null"))) inline void WriteThroughNull(int value) {
  volatile int* target = g_null_target;
  *target = value;
}

}  // namespace tarvo_test
