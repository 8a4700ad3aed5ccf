// Shared pieces of the allocation-logging engine tests: child checks that
// name the failing line, temporary folders, the engine's threads, open
// descriptors into a folder, a dump callback that holds the dumping thread,
// and running a child entry with its output.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "monitor/memory/tvk_zarn_logger_internal.h"
#include "tests/support/child_entry.h"
#include "tests/support/temp_folder.h"

// In a child entry: on failure print the expression and answer 1.
#define CHILD_CHECK(cond)                                                         \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond); \
      return 1;                                                                  \
    }                                                                            \
  } while (0)

namespace memory_test {

// Calls visit(kernel id, name) for each thread of this process
// (/proc/self/task/*/comm).
template <typename Visit>
void ForEachThread(Visit&& visit) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    visit(atol(entry->d_name), name);
  }
  closedir(dir);
}

// Names of this process's threads.
inline std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  ForEachThread([&](long, const std::string& name) { names.insert(name); });
  return names;
}

// The nice value of this process's thread named `name`, or 100 when there
// is none.
inline int NiceOfThreadNamed(const std::string& name) {
  int nice = 100;
  ForEachThread([&](long id, const std::string& thread) {
    if (thread == name) nice = getpriority(PRIO_PROCESS, static_cast<id_t>(id));
  });
  return nice;
}

// How many of this process's descriptors point into `folder`.
inline int DescriptorsInto(const std::string& folder) {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target).rfind(folder + "/", 0) == 0) ++count;
  }
  closedir(dir);
  return count;
}

// A dump callback that keeps the dumping thread until released, so the
// thread can be seen meanwhile: counts its calls and keeps its thread's
// name and the report text.
struct HeldDump {
  static inline std::atomic<int> calls{0};
  static inline std::atomic<bool> release{false};
  static inline std::string thread;
  static inline std::string text;
  static void Callback(const char* report, size_t length) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    thread = name;
    text.assign(report, length);
    calls.fetch_add(1);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

struct ChildResult {
  int status = -1;
  std::string output;
  bool ExitedWith(int code) const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

inline ChildResult RunChild(const std::string& entry, const std::vector<std::string>& env = {}) {
  ChildResult result;
  const std::string out = tarvo_test::MakeTempFolder("tvk-engine") + "/out.txt";
  result.status = tarvo_test::RunChildEntry(entry, env, out);
  std::ifstream file(out);
  std::stringstream text;
  text << file.rdbuf();
  result.output = text.str();
  return result;
}

}  // namespace memory_test
