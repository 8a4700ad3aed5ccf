// Helpers of the plugin and reboot-analyzer tests: a log delegate that
// keeps every line of the performance monitor's log bridge, and a private
// cache root per test binary.
#pragma once

#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/shared/TVKZarnAdapter.h"

namespace zarn_test {

class LogLines : public TVKZarnAdapterDelegate {
 public:
  bool vexilShouldLog(uint32_t) override { return true; }
  void vexilLog(uint32_t level, const char* module, const char*, int, const char*,
                const std::string& message) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::to_string(level) + " " + module + " " + message);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  bool Has(const std::string& line) {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a fresh LogLines as the adapter's delegate for the scope.
class ScopedLogLines {
 public:
  ScopedLogLines() : lines_(std::make_shared<LogLines>()) { TVKZarnAdapter::sharedInstance().setDelegate(lines_); }
  ~ScopedLogLines() { TVKZarnAdapter::sharedInstance().setDelegate(nullptr); }
  LogLines& operator*() { return *lines_; }
  LogLines* operator->() { return lines_.get(); }

 private:
  std::shared_ptr<LogLines> lines_;
};

// A new temporary folder (not removed: the tests' child processes share it).
inline std::string MakeTempFolder(const char* prefix) {
  std::string path = std::string("/tmp/") + prefix + "-XXXXXX";
  char* made = mkdtemp(path.data());
  return made ? std::string(made) : std::string();
}

}  // namespace zarn_test
