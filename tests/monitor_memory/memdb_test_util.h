// Helpers of the database tests: a temporary folder, the shared pool of the
// test process, file bytes, and running a child entry that SIGKILLs itself
// after writing a run's files.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "monitor/memory/memory_pool_file.h"
#include "monitor/memory/tvk_zarn_logger_internal.h"
#include "tests/support/child_entry.h"
#include "tests/support/temp_folder.h"

namespace memdb_test {

inline constexpr char kFolderEnv[] = "MEMDB_TEST_FOLDER";

// The type annotations the object-type database hands its annotator
// (object_type_db_set_annotator(&RecordAnnotation)), in order.
struct Annotation {
  uint64_t address;
  uint32_t id;
};
inline std::vector<Annotation> g_annotations;
inline void RecordAnnotation(uint64_t address, uint32_t id) { g_annotations.push_back({address, id}); }

using tarvo_test::TempFolder;

// The process's shared pool (one per process). Its folder is removed at
// once: the pool keeps its open file, which grows and maps without a name.
inline void EnsureSharedPool() {
  static const bool made = [] {
    TempFolder root;
    return shared_memory_pool_file_init(root.path.c_str());
  }();
  (void)made;  // false when the process made its pool elsewhere
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Runs child entry `name` with the folder in its environment and expects it
// to end by SIGKILL (a run killed while its files are open).
inline void RunKilledChild(const std::string& name, const std::string& folder) {
  int status = tarvo_test::RunChildEntry(name, {std::string(kFolderEnv) + "=" + folder});
  ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
}

inline const char* ChildFolder() { return getenv(kFolderEnv); }

}  // namespace memdb_test
