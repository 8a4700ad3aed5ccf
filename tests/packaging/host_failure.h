// What the packaging hosts (host/, stall_host/) keep to explain a failed
// check: the agent's log lines, taken through the installed
// TarvoRUMSDK::setLogSink, and the report of the first failed check with the
// last of those lines. Uses the installed public headers only.
#pragma once

#include <tarvo/TarvoRUMSDK.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AgentLogLines {
  std::mutex mu;
  std::vector<std::string> lines;
};

// Installs a log sink that keeps every line of the agent; answers the lines.
inline std::shared_ptr<AgentLogLines> KeepAgentLogLines() {
  auto log = std::make_shared<AgentLogLines>();
  TarvoRUMSDK::setLogSink([log](int, const std::string& line) {
    std::lock_guard<std::mutex> lock(log->mu);
    log->lines.push_back(line);
  });
  return log;
}

// Names the failed check on standard error ("<program>: <what>"), followed
// by the agent's last 40 lines when they were kept; answers 1, the exit
// status.
inline int FailWith(const char* program, const std::shared_ptr<AgentLogLines>& log, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  if (log) {
    std::lock_guard<std::mutex> lock(log->mu);
    std::fprintf(stderr, "%s: the agent's last log lines:\n", program);
    size_t from = log->lines.size() > 40 ? log->lines.size() - 40 : 0;
    for (size_t i = from; i < log->lines.size(); ++i) std::fprintf(stderr, "  %s\n", log->lines[i].c_str());
  }
  return 1;
}
