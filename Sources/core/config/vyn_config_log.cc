/*
 * Sends the client's log lines to one process-wide logger kept in atomics. vyn_config__set_logger
 * stores the user pointer, then the logger (the console default when NULL), then the installed
 * flag. vyn_config__log drops every line until that flag is set, and drops any line whose level is
 * above the threshold, which starts at INFO. It passes the va_list straight to the logger.
 */
#include "core/config/vyn_config_log.h"

#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace {

using LoggerFn = void (*)(int, const char*, va_list, void*);

// Set last in vyn_config__set_logger, so a caller that sees it true also sees a non-null logger.
std::atomic<bool> g_installed{false};
std::atomic<LoggerFn> g_logger{nullptr};
std::atomic<void*> g_user{nullptr};
std::atomic<int> g_level{VYN_LOG_INFO};

const char* LevelName(int level) {
  switch (level) {
    case VYN_LOG_FATAL: return "FATAL";
    case VYN_LOG_ERROR: return "ERROR";
    case VYN_LOG_WARN: return "WARN ";
    case VYN_LOG_INFO: return "INFO ";
    case VYN_LOG_DEBUG: return "DEBUG";
    case VYN_LOG_TRACE: return "TRACE";
    default: return "UKNON";
  }
}

// "<local time with milliseconds> [Tarvo-RUM] [LEVEL] <line>" on standard
// output.
void DefaultLogger(int level, const char* format, va_list args, void*) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  char line[2048];
  // Text beyond 2047 characters is cut off by vsnprintf.
  vsnprintf(line, sizeof line, format, args);
  // tv_usec / 1000 gives milliseconds 0 to 999; for example 123456 microseconds prints as ".123".
  fprintf(stdout, "%s.%03d [Tarvo-RUM] [%s] %s\n", stamp, static_cast<int>(tv.tv_usec / 1000), LevelName(level), line);
}

}  // namespace

extern "C" void vyn_config__set_logger(LoggerFn logger, void* user) {
  g_user.store(user);
  g_logger.store(logger != nullptr ? logger : DefaultLogger);
  g_installed.store(true);
}

extern "C" void vyn_config__log(int level, const char* format, ...) {
  // With the default threshold 4, a DEBUG (5) or TRACE (6) line returns here.
  if (!g_installed.load() || level > g_level.load()) return;
  LoggerFn logger = g_logger.load();
  va_list args;
  va_start(args, format);
  logger(level, format, args, g_user.load());
  va_end(args);
}
