// The process-wide log sink: every logger of the platform layer and of the
// agent (the agent's levelled logger, the configuration client's logger, the
// upload client's logger, the platform's own diagnostics) hands each finished
// line to Log(), which passes it to one sink. Until a sink is installed, and
// after an empty one is installed, lines go to standard error, one per line.
// Nothing here writes to standard output.
//
// Lines are complete: the logger's prefix is already in place and there is
// no trailing newline (the default sink adds one).
//
// Thread safety: Log() and SetLogSink() may be called from any thread. The
// sink is read and replaced atomically (a short lock around copying a
// pointer) and called outside any lock, so a sink may itself log or replace
// the sink. A sink that was replaced can still finish calls that had already
// read it, so it must own whatever it touches (capture by value).
#pragma once

#include <functional>
#include <string>

namespace tarvo::plat {

// Most severe first; the numbers are what a host's sink receives.
enum class LogLevel : int {
  kError = 1,
  kWarn = 2,
  kInfo = 3,
  kDebug = 4,
  kVerbose = 5,
};

using LogSink = std::function<void(LogLevel level, const std::string& line)>;

// Hands one line to the installed sink (standard error when none is). The
// level is information for the sink; each logger applies its own threshold
// before calling this.
void Log(LogLevel level, const std::string& line);

// printf-style form of Log().
void LogFormat(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Installs `sink` for every later line; an empty function restores standard
// error.
void SetLogSink(LogSink sink);

}  // namespace tarvo::plat
