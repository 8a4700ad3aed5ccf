// TVKLogger is the agent's levelled console logger: one process-wide
// threshold (initially 2), five levels, each line written to the system log
// (the process log sink, Platform/foundation/log_sink.h) as
// "[TarvoRUM] [INFO   ] <message>".
//
// Thread safety: every method may be called from any thread. The threshold
// is atomic.
#pragma once

#include <cstdint>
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
};

// Writes one line, as it is, to the platform's system log (the process log
// sink, at error level). Used by the few parts that write to the system log
// directly.
void TVKSystemLog(const std::string& line);
