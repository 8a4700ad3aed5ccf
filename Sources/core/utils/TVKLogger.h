// TVKLogger is the agent's levelled logger, a front end of the process's
// one logger (Platform/foundation/log_sink.h) with the module "rum": its
// five levels are the logger's, and its threshold is the logger's one
// threshold, read and set on the scale 8 verbose, 4 debug, 2 info, 1 warn,
// 0 errors only (errors always pass). Until set it is 1 (warnings and
// errors). Lines read "[TarvoRUM] [INFO   ] [rum] <message>".
//
// Thread safety: every method may be called from any thread. The threshold
// is atomic.
#pragma once

#include <cstdint>
#include <string>

class TVKLogger {
 public:
  enum : uint64_t { kVerbose = 8, kDebug = 4, kInfo = 2, kWarn = 1 };

  // Sets the one threshold: the highest of 8, 4, 2, 1 not above `level`
  // (0: errors only).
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

// Writes one line, as it is, at error level with the module "rum". Used by
// the few parts that write to the system log directly.
void TVKSystemLog(const std::string& line);
