// TVKLogger is the agent's levelled console logger: one process-wide
// threshold (initially 2), five levels, each line written to the system log
// (standard error here) as "[TarvoRUM] [INFO   ] <message>".
//
// Thread safety: every method may be called from any thread. The threshold
// is atomic; the sink is swapped under a lock and called outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class TVKLogger {
 public:
  enum : uint64_t { kVerbose = 8, kDebug = 4, kInfo = 2, kWarn = 1 };

  static void setLevel(uint64_t level);
  static uint64_t level();

  // printf-style formats; below the threshold nothing is formatted.
  static void verbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // One string written as it is ("%" stays "%").
  static void logVerbose(const std::string& message);
  static void logDebug(const std::string& message);
  static void logInfo(const std::string& message);
  static void logWarn(const std::string& message);
  static void logError(const std::string& message);

  // Where the "system log" goes: one call per complete line, without a
  // trailing newline. An empty function restores standard error.
  using Sink = std::function<void(const std::string& line)>;
  static void SetSinkForTesting(Sink sink);
};

// Writes one line to the platform's system log (standard error unless a test
// sink is installed). Used by the logger and by the few parts that write to
// the system log directly.
void TVKSystemLog(const std::string& line);
