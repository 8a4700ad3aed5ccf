/*
 * Routes TVKLogger's five levels to the platform logger under the module "rum", and translates its
 * 8/4/2/1/0 threshold scale through kScale. The formatted calls check the threshold before
 * formatting anything, while the log* calls pass their string through unchanged.
 */
#include "core/utils/TVKLogger.h"

#include <cstdarg>

#include "Platform/foundation/format.h"
#include "Platform/foundation/log_sink.h"

namespace {

using plat::LogLevel;

constexpr const char* kModule = "rum";
// The logger's numbers: errors always pass (0), then 1 warn ... 8 verbose.
constexpr plat::LogScale kScale{0, TVKLogger::kWarn, TVKLogger::kInfo, TVKLogger::kDebug, TVKLogger::kVerbose};

// Returns before va_start when the level is disabled, so arguments below the threshold are never
// formatted. va_end follows VFormat because the va_list can be consumed only once.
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
  // Values above kVerbose are clamped to 8 before kScale maps them, so setLevel(100) acts as
  // setLevel(8) and the int cast cannot overflow.
  plat::SetLogThreshold(kScale.LevelOf(level > kVerbose ? static_cast<int>(kVerbose) : static_cast<int>(level)));
}

// Reads the shared threshold back through kScale, so a threshold set elsewhere, such as by the
// facade's setDebuggable, is reported on the same scale.
uint64_t TVKLogger::level() { return static_cast<uint64_t>(kScale.ValueOf(plat::LogThreshold())); }

void TVKLogger::verbose(const char* format, ...) { TVK_LOG_FORMATTED(LogLevel::kVerbose); }
void TVKLogger::debug(const char* format, ...) { TVK_LOG_FORMATTED(LogLevel::kDebug); }
void TVKLogger::info(const char* format, ...) { TVK_LOG_FORMATTED(LogLevel::kInfo); }
void TVKLogger::warn(const char* format, ...) { TVK_LOG_FORMATTED(LogLevel::kWarn); }
void TVKLogger::error(const char* format, ...) { TVK_LOG_FORMATTED(LogLevel::kError); }

// These make no LogEnabled check and do no formatting, so a "%" in the message is written as it
// is.
void TVKLogger::logVerbose(const std::string& m) { plat::Log(LogLevel::kVerbose, kModule, m); }
void TVKLogger::logDebug(const std::string& m) { plat::Log(LogLevel::kDebug, kModule, m); }
void TVKLogger::logInfo(const std::string& m) { plat::Log(LogLevel::kInfo, kModule, m); }
void TVKLogger::logWarn(const std::string& m) { plat::Log(LogLevel::kWarn, kModule, m); }
void TVKLogger::logError(const std::string& m) { plat::Log(LogLevel::kError, kModule, m); }
