/*
 * Filters each line by an atomic threshold, formats it with a fixed prefix, and hands it to the
 * installed sink or, when none is set, to standard error. The sink is a shared pointer in a
 * never-destroyed slot. A line copies that pointer under the slot's lock and calls the sink
 * unlocked, while SetLogSink() swaps in another. RepeatedLog limits the rate per object, counting
 * the lines it holds back and reporting the count on the next line it admits.
 */
#include "Platform/foundation/log_sink.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/format.h"
#include "Platform/foundation/no_destructor.h"

namespace plat {
namespace {

// Starts at warning level, so info and more verbose lines are dropped until SetLogThreshold()
// changes it.
std::atomic<int> g_threshold{static_cast<int>(LogLevel::kWarn)};

// The installed sink; null means standard error. Never destroyed, so lines
// logged from static destructors and exiting threads stay safe.
struct SinkSlot {
  Mutex mu;
  std::shared_ptr<const LogSink> sink GUARDED_BY(mu);
};
SinkSlot& Slot() {
  static NoDestructor<SinkSlot> slot;
  return *slot;
}

std::shared_ptr<const LogSink> CurrentSink() {
  SinkSlot& slot = Slot();
  MutexLock lock(slot.mu);
  return slot.sink;
}

void WriteToStandardError(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);  // one write, so lines from threads do not mix
}

// The level's position, 0 (error) to 4 (verbose); a value outside the enum
// counts as the nearer end.
size_t Index(LogLevel level) {
  // Works whatever numbers the enum uses: the level is clamped to kError..kVerbose and shifted so
  // that kError gives 0; a value past kVerbose gives 4.
  return static_cast<size_t>(std::clamp(static_cast<int>(level), static_cast<int>(LogLevel::kError),
                                        static_cast<int>(LogLevel::kVerbose)) -
                             static_cast<int>(LogLevel::kError));
}

const char* LevelName(LogLevel level) {
  // Each name is padded to seven characters so that messages line up.
  static constexpr const char* kNames[] = {"ERROR  ", "WARN   ", "INFO   ", "DEBUG  ", "VERBOSE"};
  return kNames[Index(level)];
}

void Emit(LogLevel level, std::string_view module, std::string_view message) {
  std::string line = FormatLogLine(level, module, message);
  // Called outside the slot's lock, so a sink may itself log or install another sink.
  std::shared_ptr<const LogSink> sink = CurrentSink();
  if (sink) {
    (*sink)(level, line);
  } else {
    WriteToStandardError(line);
  }
}

}  // namespace

void SetLogThreshold(LogLevel level) {
  // Stores the clamped level, so LogThreshold() always answers one of the five levels.
  g_threshold.store(static_cast<int>(Index(level)) + static_cast<int>(LogLevel::kError), std::memory_order_relaxed);
}

LogLevel LogThreshold() { return static_cast<LogLevel>(g_threshold.load(std::memory_order_relaxed)); }

bool LogEnabled(LogLevel level) {
  // Errors are written whatever the threshold.
  return level == LogLevel::kError || static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed);
}

LogLevel LogScale::LevelOf(int value) const {
  // Checked from the most verbose threshold down, so the first one the value reaches decides; a
  // value below warn counts as an error.
  if (value >= verbose) return LogLevel::kVerbose;
  if (value >= debug) return LogLevel::kDebug;
  if (value >= info) return LogLevel::kInfo;
  if (value >= warn) return LogLevel::kWarn;
  return LogLevel::kError;
}

int LogScale::ValueOf(LogLevel level) const {
  const int values[] = {error, warn, info, debug, verbose};
  return values[Index(level)];
}

std::string FormatLogLine(LogLevel level, std::string_view module, std::string_view message) {
  std::string line;
  // 24 is the fixed text: 12 for the opening tag, 7 for the padded level, and 3 and 2 for the
  // separators.
  line.reserve(24 + module.size() + message.size());
  line += "[TarvoRUM] [";
  line += LevelName(level);
  line += "] [";
  line += module;
  line += "] ";
  line += message;
  return line;
}

void Log(LogLevel level, std::string_view module, std::string_view message) {
  if (LogEnabled(level)) Emit(level, module, message);
}

void Logf(LogLevel level, const char* module, const char* format, ...) {
  if (!LogEnabled(level)) return;
  va_list args;
  va_start(args, format);
  std::string message = VFormat(format, args);
  va_end(args);
  Emit(level, module != nullptr ? module : "", message);
}

void SetLogSink(LogSink sink) {
  std::shared_ptr<const LogSink> next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  SinkSlot& slot = Slot();
  {
    MutexLock lock(slot.mu);
    slot.sink.swap(next);
  }
  // `next` now holds the previous sink; it is released here, outside the
  // lock, or by the last call still running it.
}

RepeatedLog::RepeatedLog(int64_t period_nanos) : period_nanos_(period_nanos) {}

bool RepeatedLog::Admit(uint64_t* held_back, int64_t* since_nanos) {
  const int64_t now = GetClock().MonotonicNanos();
  MutexLock lock(mu_);
  // The first call always passes; later calls within period_nanos_ of the last logged line are
  // only counted.
  if (logged_any_ && now - last_logged_nanos_ < period_nanos_) {
    ++held_back_;
    return false;
  }
  *held_back = held_back_;
  *since_nanos = now - last_logged_nanos_;
  held_back_ = 0;
  logged_any_ = true;
  last_logged_nanos_ = now;
  return true;
}

void RepeatedLog::Log(LogLevel level, std::string_view module, std::string_view message) {
  if (!LogEnabled(level)) return;
  uint64_t held_back = 0;
  int64_t since_nanos = 0;
  if (!Admit(&held_back, &since_nanos)) return;
  if (held_back == 0) {
    Emit(level, module, message);
    return;
  }
  // Whole seconds, truncated. With a 1 s period, two lines held back and the next one admitted 1.7
  // s after the last, the suffix reads (2 more like it in the last 1 s).
  const long long seconds = static_cast<long long>(since_nanos / 1000000000LL);
  std::string text(message);
  text += " (" + std::to_string(held_back) + " more like it in the last " + std::to_string(seconds) + " s)";
  Emit(level, module, text);
}

void RepeatedLog::Logf(LogLevel level, const char* module, const char* format, ...) {
  if (!LogEnabled(level)) return;
  va_list args;
  va_start(args, format);
  std::string message = VFormat(format, args);
  va_end(args);
  Log(level, module != nullptr ? module : "", message);
}

}  // namespace plat
