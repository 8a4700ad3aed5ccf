// LogCapture collects every line of the process's one logger
// (Platform/foundation/log_sink.h) while it lives: the agent's logger, the
// configuration client's and the upload client's loggers, the performance
// monitor's adapter without a delegate, and the platform's diagnostics. It
// sets the one threshold for its lifetime (everything, unless told) and
// restores the previous one when it ends; lines then go to standard error
// again.
// Thread safety: lines may arrive from any thread, even just after the
// capture ended (the sink owns the storage, not the capture).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/foundation/log_sink.h"

namespace tarvo_test {

class LogCapture {
 public:
  struct Entry {
    plat::LogLevel level;
    std::string line;
  };

  explicit LogCapture(plat::LogLevel threshold = plat::LogLevel::kVerbose)
      : state_(std::make_shared<State>()), previous_threshold_(plat::LogThreshold()) {
    plat::SetLogThreshold(threshold);
    plat::SetLogSink([state = state_](plat::LogLevel level, const std::string& line) {
      std::lock_guard<std::mutex> lock(state->mu);
      state->entries.push_back(Entry{level, line});
    });
  }
  ~LogCapture() {
    plat::SetLogSink(nullptr);
    plat::SetLogThreshold(previous_threshold_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines containing `text`.
  size_t Count(const std::string& text) const { return Matching(text).size(); }
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  // Lines equal to `line`.
  size_t CountExact(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }
  // Lines that end with `text` (the logger's prefix comes first).
  size_t CountLines(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : lines())
      n += l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
    return n;
  }
  // Lines containing `text`, in order.
  std::vector<std::string> Matching(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(std::move(l));
    return out;
  }
  // Lines of `level` containing `text`.
  size_t CountAt(plat::LogLevel level, const std::string& text) const {
    size_t n = 0;
    for (const Entry& e : entries()) n += e.level == level && e.line.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    std::vector<std::string> out;
    out.reserve(state_->entries.size());
    for (const Entry& e : state_->entries) out.push_back(e.line);
    return out;
  }
  // Lines with their levels, in order.
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->entries;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->entries.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->entries.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Entry> entries;  // guarded by mu
  };
  std::shared_ptr<State> state_;
  const plat::LogLevel previous_threshold_;
};

}  // namespace tarvo_test
