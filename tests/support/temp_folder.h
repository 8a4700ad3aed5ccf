// Temporary folders for tests and benchmarks: mkdtemp(3) under $TMPDIR (or
// /tmp when it is unset), so each gets a new private (0700) folder of its
// own.
//
//   tarvo_test::TempFolder folder("tvk-engine");   // removed at scope end
//   Open(folder.File("events.dat"));
//   const std::string shared = tarvo_test::MakeTempFolder("zarn-root");  // kept
//
// Thread safety: any thread; a TempFolder is used by one owner.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvo_test {

// A new folder "<$TMPDIR or /tmp>/<prefix>-XXXXXX" that nothing removes
// (for folders child processes share); "" when it cannot be made.
inline std::string MakeTempFolder(std::string_view prefix) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp");
  pattern.append("/").append(prefix).append("-XXXXXX");
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// A new folder (MakeTempFolder) removed with everything in it when the
// TempFolder goes.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "tarvo-test") : path(MakeTempFolder(prefix)) {}
  ~TempFolder() {
    std::error_code ignored;  // a folder already gone is as good as removed
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The entry `name` (a relative path) inside the folder.
  std::string File(std::string_view name) const { return path + "/" + std::string(name); }

  // The folder; "" when it could not be made.
  const std::string path;
};

}  // namespace tarvo_test
