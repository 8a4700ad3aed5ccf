#include "core/utils/TVKLogger.h"

#include <atomic>
#include <cstdarg>

#include "Platform/foundation/format.h"
#include "Platform/foundation/log_sink.h"

namespace {

using plat::LogLevel;

std::atomic<uint64_t> g_logger_level{2};

// Error lines (threshold 0) always pass.
bool Passes(uint64_t threshold) {
  return threshold == 0 || g_logger_level.load(std::memory_order_relaxed) >= threshold;
}

void Emit(LogLevel level, const char* prefix, const std::string& message) {
  plat::Log(level, prefix + message);
}

#define TVK_LOG_FORMATTED(threshold, level, prefix)     \
  do {                                                 \
    if (!Passes(threshold)) return;                    \
    va_list args;                                      \
    va_start(args, format);                            \
    std::string message = plat::VFormat(format, args); \
    va_end(args);                                      \
    Emit(level, prefix, message);                      \
  } while (0)

constexpr const char* kVerbosePrefix = "[TarvoRUM] [VERBOSE] ";
constexpr const char* kDebugPrefix = "[TarvoRUM] [DEBUG  ] ";
constexpr const char* kInfoPrefix = "[TarvoRUM] [INFO   ] ";
constexpr const char* kWarnPrefix = "[TarvoRUM] [WARN   ] ";
constexpr const char* kErrorPrefix = "[TarvoRUM] [ERROR  ] ";

}  // namespace

void TVKSystemLog(const std::string& line) { plat::Log(LogLevel::kError, line); }

void TVKLogger::setLevel(uint64_t level) { g_logger_level.store(level, std::memory_order_relaxed); }
uint64_t TVKLogger::level() { return g_logger_level.load(std::memory_order_relaxed); }

void TVKLogger::verbose(const char* format, ...) { TVK_LOG_FORMATTED(kVerbose, LogLevel::kVerbose, kVerbosePrefix); }
void TVKLogger::debug(const char* format, ...) { TVK_LOG_FORMATTED(kDebug, LogLevel::kDebug, kDebugPrefix); }
void TVKLogger::info(const char* format, ...) { TVK_LOG_FORMATTED(kInfo, LogLevel::kInfo, kInfoPrefix); }
void TVKLogger::warn(const char* format, ...) { TVK_LOG_FORMATTED(kWarn, LogLevel::kWarn, kWarnPrefix); }
void TVKLogger::error(const char* format, ...) { TVK_LOG_FORMATTED(0, LogLevel::kError, kErrorPrefix); }

void TVKLogger::logVerbose(const std::string& m) {
  if (level() >= kVerbose) Emit(LogLevel::kVerbose, kVerbosePrefix, m);
}
void TVKLogger::logDebug(const std::string& m) {
  if (level() >= kDebug) Emit(LogLevel::kDebug, kDebugPrefix, m);
}
void TVKLogger::logInfo(const std::string& m) {
  if (level() >= kInfo) Emit(LogLevel::kInfo, kInfoPrefix, m);
}
void TVKLogger::logWarn(const std::string& m) {
  if (level() >= kWarn) Emit(LogLevel::kWarn, kWarnPrefix, m);
}
void TVKLogger::logError(const std::string& m) { Emit(LogLevel::kError, kErrorPrefix, m); }
