// Captures the lines of TVKLogger / TVKSystemLog for the life of a scope.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/utils/TVKLogger.h"

class LogCapture {
 public:
  // The previous threshold is read before the new one is set so the destructor can restore it; the
  // default threshold is 2.
  explicit LogCapture(uint64_t level = 2) : previous_level_(TVKLogger::level()) {
    TVKLogger::setLevel(level);
    // The sink may be called from any logging thread, hence the mutex around lines_.
    TVKLogger::SetSinkForTesting([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() {
    // The sink is removed first so no line reaches this object while or after it is destroyed.
    TVKLogger::SetSinkForTesting(nullptr);
    TVKLogger::setLevel(previous_level_);
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  uint64_t previous_level_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};
