/*
 * Puts the native client's C logging interface on top of the platform logger. The threshold lives
 * in the platform logger, translated through kScale; level 7 is the TRACE threshold plus
 * g_copy_to_file. vyn_logger__log forwards to the installed function. The default function logs to
 * the platform and, while copying, appends to a log file that WriteFileLine opens lazily and
 * vyn_logger__close closes.
 */
#include "core/native/vyn_logger.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "Platform/foundation/format.h"
#include "Platform/foundation/log_sink.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "core/native/vyn_path.h"
#include "core/native/vyn_utils.h"

namespace {

// Level 7 copies the default logger's lines to the log file.
std::atomic<bool> g_copy_to_file{false};

constexpr size_t kMaxFileLine = 10240;

struct LoggerState {
  plat::Mutex mu;
  vyn_logger__fn fn GUARDED_BY(mu) = nullptr;
  void* user GUARDED_BY(mu) = nullptr;
};
LoggerState& Logger() {
  static plat::NoDestructor<LoggerState> s;
  return *s;
}

// The log file: the folder (vyn_logger__path) and the open descriptor
// (vyn_logger__file_fd, -1 when closed).
struct FileState {
  plat::Mutex mu;
  vyn_path* vyn_logger__path GUARDED_BY(mu) = nullptr;
  int vyn_logger__file_fd GUARDED_BY(mu) = -1;
};
FileState& File() {
  static plat::NoDestructor<FileState> s;
  return *s;
}

// The logger's numbers on the one logger's scale: FATAL (1) and ERROR are
// errors, TRACE is verbose.
constexpr plat::LogScale kScale{VYN_LOG_ERROR, VYN_LOG_WARN, VYN_LOG_INFO, VYN_LOG_DEBUG, VYN_LOG_TRACE};

// Opens a file only when none is open, naming it from this line's time, so a new folder takes
// effect only after vyn_logger__close. A line of 10240 bytes or more is cut to 10239 and loses its
// newline; a 12000-byte line writes 10239.
int WriteFileLine(uint64_t usec, const std::string& line) {
  FileState& f = File();
  plat::MutexLock lock(f.mu);
  if (!f.vyn_logger__path) return 1;
  if (f.vyn_logger__file_fd < 0) {
    char stamp[kVynTimeTextSize];
    vyn_utils__usec_time_format(stamp, usec, "%Y%m%d_%H%M%S");
    std::string name = std::string("log_") + stamp + ".txt";
    vyn_path* file = vyn_path__join(f.vyn_logger__path, name.c_str());
    if (!file) return 1;
    f.vyn_logger__file_fd =
        vyn_path__file_write_prepare(file, O_WRONLY | O_CREAT | O_APPEND, 0664);
    vyn_path__free(file);
    if (f.vyn_logger__file_fd < 0) return 1;
  }
  size_t len = line.size() < kMaxFileLine ? line.size() : kMaxFileLine - 1;
  return vyn_path__file_write(f.vyn_logger__file_fd, line.data(), len);
}

}  // namespace

// Reports 7 only while the threshold reads as TRACE and the copy flag is set.
int32_t vyn_logger__level(void) {
  const int32_t level = kScale.ValueOf(plat::LogThreshold());
  return level == VYN_LOG_TRACE && g_copy_to_file.load(std::memory_order_relaxed) ? VYN_LOG_FILE : level;
}

// Any level of 7 or more sets the copy flag; the platform threshold takes the scale's mapping of
// the level.
void vyn_logger__set_level(int32_t level) {
  g_copy_to_file.store(level >= VYN_LOG_FILE, std::memory_order_relaxed);
  plat::SetLogThreshold(kScale.LevelOf(level));
}

bool vyn_logger__enabled(int32_t level) { return plat::LogEnabled(kScale.LevelOf(level)); }

void vyn_logger__set_global(vyn_logger__fn fn, void* user) {
  LoggerState& s = Logger();
  plat::MutexLock lock(s.mu);
  s.fn = fn;
  s.user = user;
}

// fn and user are read as a pair under the lock, and the logger runs with the lock released. A
// null format returns before va_start.
void vyn_logger__log(int32_t level, const char* format, ...) {
  vyn_logger__fn fn;
  void* user;
  {
    LoggerState& s = Logger();
    plat::MutexLock lock(s.mu);
    fn = s.fn;
    user = s.user;
  }
  if (!fn || !format) return;
  va_list args;
  va_start(args, format);
  fn(level, format, args, user);
  va_end(args);
}

// Names are padded to five characters so the log columns line up.
const char* vyn_logger__describe(int32_t level) {
  switch (level) {
    case VYN_LOG_FATAL:
      return "FATAL";
    case VYN_LOG_ERROR:
      return "ERROR";
    case VYN_LOG_WARN:
      return "WARN ";
    case VYN_LOG_INFO:
      return "INFO ";
    case VYN_LOG_DEBUG:
      return "DEBUG";
    case VYN_LOG_TRACE:
      return "TRACE";
    default:
      return "UKNON";
  }
}

// The message is formatted once and reused for the file line, which is written only while the flag
// is set.
void vyn_logger__defaultlogger(int32_t level, const char* format, va_list args, void* /*user*/) {
  if (!format) return;
  std::string message = plat::VFormat(format, args);
  plat::Log(kScale.LevelOf(level), "config", message);
  if (!g_copy_to_file.load(std::memory_order_relaxed)) return;
  // The log file keeps its own line: "%s [%s] [%s] %s\n" of the local time,
  // "Tarvo-RUM", the level name and the message.
  uint64_t now = vyn_utils__usec_time();
  char time_text[kVynTimeTextSize];
  vyn_utils__usec_time_format(time_text, now, nullptr);
  WriteFileLine(now, std::string(time_text) + " [Tarvo-RUM] [" + vyn_logger__describe(level) + "] " + message + "\n");
}

// A file that is already open stays in use; the new folder is used once vyn_logger__close has run.
void vyn_logger__set_path(const char* folder) {
  FileState& f = File();
  plat::MutexLock lock(f.mu);
  vyn_path__free(f.vyn_logger__path);
  f.vyn_logger__path = vyn_path__from_str(folder);
}

// Formatting has no length limit here; the cut to 10239 bytes happens in WriteFileLine.
int vyn_logger__write_file(uint64_t usec, const char* format, va_list args) {
  if (!format) return 1;
  return WriteFileLine(usec, plat::VFormat(format, args));
}

// Resetting the descriptor to -1 makes the next write open a fresh file named by its own time.
void vyn_logger__close(void) {
  FileState& f = File();
  plat::MutexLock lock(f.mu);
  if (f.vyn_logger__file_fd >= 0) {
    (void)vyn_path__file_flush(f.vyn_logger__file_fd);  // closing anyway; the logger cannot report on itself
    vyn_path__file_close(f.vyn_logger__file_fd);
    f.vyn_logger__file_fd = -1;
  }
}
