// The process logger of the native configuration client, a front end of
// the process's one logger (Platform/foundation/log_sink.h) with the module
// "config".
//
// Levels: 1 FATAL, 2 ERROR, 3 WARN, 4 INFO, 5 DEBUG, 6 TRACE. A line of level
// l is logged when l <= vyn_logger__level(), which reads the one threshold
// on this scale (FATAL and ERROR are the logger's errors, TRACE its verbose
// lines; callers test it with VYN_LOG). 7 also copies every line of the
// default logger to the log file.
//
// vyn_logger__log hands each line to the installed process logger; until
// one is installed (vyn_logger__set_global) nothing is written. The default
// logger hands the message to the one logger, which writes
//   "[TarvoRUM] [INFO   ] [config] <message>"
// and, at level 7, appends
//   "<yyyy-MM-dd HH:mm:ss.SSS> [Tarvo-RUM] [<level name>] <message>\n"
// (local time) to the log file.
//
// Thread safety: everything may be called from any thread; the threshold
// is atomic, the logger and log file are guarded by a lock (the log file's
// folder is meant to be set before the client starts).
#pragma once

#include <stdarg.h>
#include <stdint.h>

enum : int32_t {
  VYN_LOG_FATAL = 1,
  VYN_LOG_ERROR = 2,
  VYN_LOG_WARN = 3,
  VYN_LOG_INFO = 4,
  VYN_LOG_DEBUG = 5,
  VYN_LOG_TRACE = 6,
  VYN_LOG_FILE = 7,
};

// The one threshold on this logger's scale (1 to 7; 3 until set).
int32_t vyn_logger__level(void);
// Sets the one threshold: 1 and 2 errors only, 3 warnings, 4 info, 5 debug,
// 6 everything, 7 everything and the log file.
void vyn_logger__set_level(int32_t level);
// Whether a line of `level` passes the threshold.
bool vyn_logger__enabled(int32_t level);

// A process logger: level, the caller's format and its arguments, and the
// user pointer given to vyn_logger__set_global.
typedef void (*vyn_logger__fn)(int32_t level, const char* format, va_list args, void* user);

// Installs the process logger (nullptr removes it).
void vyn_logger__set_global(vyn_logger__fn fn, void* user);
// Hands the line to the process logger; nothing without one.
void vyn_logger__log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The default process logger (the user pointer is not used).
void vyn_logger__defaultlogger(int32_t level, const char* format, va_list args, void* user = nullptr);
// Logs through vyn_logger__log when `level` passes the threshold; the
// client's call sites use this so the threshold test is never forgotten.
#define VYN_LOG(level, ...)                                \
  do {                                                     \
    if (vyn_logger__enabled(level)) {                      \
      vyn_logger__log((level), __VA_ARGS__);               \
    }                                                      \
  } while (0)

// "FATAL", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"; "UKNON" otherwise.
const char* vyn_logger__describe(int32_t level);

// The folder of the log file (copied; nullptr clears it).
void vyn_logger__set_path(const char* folder);
// Appends one line (formatted into at most 10240 bytes) to the log file,
// opening "<folder>/log_<yyyyMMdd_HHmmss>.txt" (mode 0664, local time of
// `usec`) on first use. Answers 0 when written, 1 otherwise (no folder set,
// file cannot be opened, short write).
int vyn_logger__write_file(uint64_t usec, const char* format, va_list args);
// Syncs and closes the log file; the next write opens a new one.
void vyn_logger__close(void);
