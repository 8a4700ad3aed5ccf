// LogCapture collects every line the agent's logger writes while it lives
// (TVKLogger's test sink), for tests that check log texts.
// Thread safety: lines may arrive from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/utils/TVKLogger.h"

namespace tarvo_test {

class LogCapture {
 public:
  LogCapture() {
    TVKLogger::SetSinkForTesting([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { TVKLogger::SetSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines containing `text`.
  size_t Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  // Lines that end with `text` (the logger's prefix comes first).
  size_t CountLines(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_)
      n += l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
    return n;
  }
  // Lines containing `text`, in order.
  std::vector<std::string> Matching(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tarvo_test
