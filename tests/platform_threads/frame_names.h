// Names of this process's frames for the threads suite: the function that
// holds an address, from its image file's symbol table, and the image's
// file name.
#pragma once

#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/elf_symbols.h"

namespace plat::threads::test {

struct NamedFrame {
  std::string image;
  std::string function;
};

inline int FindMainBase(dl_phdr_info* info, size_t, void* data) {
  *static_cast<uintptr_t*>(data) = info->dlpi_addr;
  return 1;  // the first object is the executable
}

// `return_address`: the address follows a call, so the call is named.
inline NamedFrame NameAddress(uintptr_t address, bool return_address) {
  NamedFrame named;
  const uintptr_t probe = address - (return_address ? 1 : 0);
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(probe), &info) == 0 || info.dli_fbase == nullptr) return named;
  uintptr_t main_base = 0;
  dl_iterate_phdr(&FindMainBase, &main_base);
  const uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  // The executable's name in the loader's list is not a path.
  std::string path = base == main_base || info.dli_fname == nullptr ? "/proc/self/exe" : info.dli_fname;
  named.image = path == "/proc/self/exe" ? "<executable>" : path.substr(path.rfind('/') + 1);
  named.function = tarvo_test::FunctionAt(path, probe - base);
  return named;
}

// Frames as the capture gives them: the first is an instruction, the others
// return addresses.
inline std::vector<NamedFrame> NameFrames(const uintptr_t* frames, size_t count, bool first_is_instruction) {
  std::vector<NamedFrame> named;
  for (size_t i = 0; i < count; ++i) named.push_back(NameAddress(frames[i], i > 0 || !first_is_instruction));
  return named;
}

// Frames of an asynchronous signal's context as the tests' own code saw
// them: ThreadSanitizer delivers such a signal only from inside its runtime
// (an atomic operation, an interceptor), whose frames come first then.
inline std::vector<NamedFrame> WithoutSanitizerFrames(std::vector<NamedFrame> frames) {
  size_t first = 0;
  while (first < frames.size() && (frames[first].function.find("__tsan") != std::string::npos ||
                                   frames[first].function.find("__sanitizer") != std::string::npos)) {
    ++first;
  }
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(first));
  return frames;
}

inline std::string Describe(const std::vector<NamedFrame>& frames) {
  std::string text;
  for (const auto& f : frames) text += "  " + f.image + " " + (f.function.empty() ? "?" : f.function) + "\n";
  return text;
}

}  // namespace plat::threads::test
