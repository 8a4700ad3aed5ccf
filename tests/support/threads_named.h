// How many threads of this process carry a name (a queue's thread takes
// its label's first 15 bytes): read from /proc/self/task.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvo_test {

inline size_t ThreadsNamed(const std::string& name) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) ++n;
  }
  return n;
}

}  // namespace tarvo_test
