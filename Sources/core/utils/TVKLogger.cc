#include "core/utils/TVKLogger.h"

#include <cstdarg>

#include "Platform/foundation/format.h"
#include "Platform/foundation/log_sink.h"

namespace {

using plat::LogLevel;

constexpr const char* kModule = "rum";

#define TVK_LOG_FORMATTED(level)                       \
  do {                                                 \
    if (!plat::LogEnabled(level)) return;              \
    va_list args;                                      \
    va_start(args, format);                            \
    std::string message = plat::VFormat(format, args); \
    va_end(args);                                      \
    plat::Log(level, kModule, message);                \
  } while (0)

}  // namespace

void TVKSystemLog(const std::string& line) { plat::Log(LogLevel::kError, kModule, line); }

void TVKLogger::setLevel(uint64_t level) {
  LogLevel threshold = LogLevel::kError;
  if (level >= kVerbose) {
    threshold = LogLevel::kVerbose;
  } else if (level >= kDebug) {
    threshold = LogLevel::kDebug;
  } else if (level >= kInfo) {
    threshold = LogLevel::kInfo;
  } else if (level >= kWarn) {
    threshold = LogLevel::kWarn;
  }
  plat::SetLogThreshold(threshold);
}

uint64_t TVKLogger::level() {
  switch (plat::LogThreshold()) {
    case LogLevel::kVerbose:
      return kVerbose;
    case LogLevel::kDebug:
      return kDebug;
    case LogLevel::kInfo:
      return kInfo;
    case LogLevel::kWarn:
      return kWarn;
    case LogLevel::kError:
      break;
  }
  return 0;
}

void TVKLogger::verbose(const char* format, ...) { TVK_LOG_FORMATTED(LogLevel::kVerbose); }
void TVKLogger::debug(const char* format, ...) { TVK_LOG_FORMATTED(LogLevel::kDebug); }
void TVKLogger::info(const char* format, ...) { TVK_LOG_FORMATTED(LogLevel::kInfo); }
void TVKLogger::warn(const char* format, ...) { TVK_LOG_FORMATTED(LogLevel::kWarn); }
void TVKLogger::error(const char* format, ...) { TVK_LOG_FORMATTED(LogLevel::kError); }

void TVKLogger::logVerbose(const std::string& m) { plat::Log(LogLevel::kVerbose, kModule, m); }
void TVKLogger::logDebug(const std::string& m) { plat::Log(LogLevel::kDebug, kModule, m); }
void TVKLogger::logInfo(const std::string& m) { plat::Log(LogLevel::kInfo, kModule, m); }
void TVKLogger::logWarn(const std::string& m) { plat::Log(LogLevel::kWarn, kModule, m); }
void TVKLogger::logError(const std::string& m) { plat::Log(LogLevel::kError, kModule, m); }
