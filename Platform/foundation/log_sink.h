// The process's one logger. Every logger of the platform layer and of the
// agent is a thin front end over Log(): the agent's levelled logger
// (TVKLogger, module "rum"), the configuration client's logger (vyn_logger,
// "config"), the upload client's logger (log_api.h, "producer"), the
// performance monitor's logging adapter (TVKZarnAdapter, the module its
// callers name) and the platform layer's own lines (the component's name:
// "runloop", "webview", ...).
//
// One level scale (LogLevel), one threshold (LogThreshold(), kWarn until
// set: a run where all is well prints nothing), one line format:
//   "[TarvoRUM] [WARN   ] [config] <message>"
// (the level name padded to seven characters, the module named once; the
// message as the caller wrote it). Lines less severe than the threshold are
// dropped; front ends ask LogEnabled() first, so nothing is formatted for
// them. Finished lines go to one sink: standard error until a sink is
// installed, and after an empty one is installed, one line per write.
// Nothing here writes to standard output.
//
// RepeatedLog keeps a failure that repeats (a collector that is down) to one
// line per period, with the count of the lines it held back.
//
// Not for signal handlers: Log() allocates and takes a lock. The crash path
// writes with plat::file::raw (Platform/system/file.h).
//
// Thread safety: everything may be called from any thread. The threshold is
// atomic. The sink is read and replaced under a short lock around copying a
// pointer and called outside any lock, so a sink may itself log or replace
// the sink. A sink that was replaced can still finish calls that had
// already read it, so it must own whatever it touches (capture by value).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/thread_annotations.h"

namespace plat {

// Most severe first; the numbers are what a host's sink receives.
enum class LogLevel : int {
  kError = 1,
  kWarn = 2,
  kInfo = 3,
  kDebug = 4,
  kVerbose = 5,
};

// The threshold: lines of `level` and more severe ones pass. Errors always
// pass. Starts at kWarn.
void SetLogThreshold(LogLevel level);
LogLevel LogThreshold();
// Whether a line of `level` passes the threshold.
bool LogEnabled(LogLevel level);

// A front end's own numbers for the five levels, from errors to verbose,
// each larger than the one before. A number maps to the most detailed level
// whose number is at most it (to errors below them all), so a front end's
// levels, thresholds and in-between values all map through one table.
struct LogScale {
  int error, warn, info, debug, verbose;
  LogLevel LevelOf(int value) const;
  int ValueOf(LogLevel level) const;
};

// Hands one line of `module` to the sink when `level` passes the threshold.
// The message has no trailing newline.
void Log(LogLevel level, std::string_view module, std::string_view message);
// printf-style form of Log(); nothing is formatted below the threshold.
void Logf(LogLevel level, const char* module, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The line Log() hands to the sink.
std::string FormatLogLine(LogLevel level, std::string_view module, std::string_view message);

using LogSink = std::function<void(LogLevel level, const std::string& line)>;
// Installs `sink` for every later line; an empty function restores standard
// error.
void SetLogSink(LogSink sink);

// One call site's line that may repeat many times a minute. The first line
// is logged at once; after it, at most one per period, each carrying the
// number of lines held back since the last one logged and the time since
// that one: "<message> (12 more like it in the last 61 s)".
// Periods are read on the platform clock (plat::GetClock()).
class RepeatedLog {
 public:
  explicit RepeatedLog(int64_t period_nanos = 60 * 1000000000LL);
  RepeatedLog(const RepeatedLog&) = delete;
  RepeatedLog& operator=(const RepeatedLog&) = delete;

  // Logs or counts one line; below the threshold it does neither.
  void Log(LogLevel level, std::string_view module, std::string_view message);
  void Logf(LogLevel level, const char* module, const char* format, ...) __attribute__((format(printf, 4, 5)));

 private:
  // Whether this line is logged now; if so, the lines held back since the
  // last one logged and the time since that one.
  bool Admit(uint64_t* held_back, int64_t* since_nanos) EXCLUDES(mu_);

  const int64_t period_nanos_;
  Mutex mu_;
  bool logged_any_ GUARDED_BY(mu_) = false;
  int64_t last_logged_nanos_ GUARDED_BY(mu_) = 0;
  uint64_t held_back_ GUARDED_BY(mu_) = 0;
};

}  // namespace plat
