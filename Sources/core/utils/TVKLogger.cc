#include "core/utils/TVKLogger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "Platform/foundation/format.h"
#include "Platform/foundation/no_destructor.h"

namespace {

std::atomic<uint64_t> g_logger_level{2};

// Error lines (threshold 0) always pass.
bool Passes(uint64_t threshold) {
  return threshold == 0 || g_logger_level.load(std::memory_order_relaxed) >= threshold;
}

// Never destroyed, so logging from static destructors stays safe.
std::mutex& SinkMutex() {
  static plat::NoDestructor<std::mutex> m;
  return *m;
}
std::shared_ptr<TVKLogger::Sink>& SinkSlot() {
  static plat::NoDestructor<std::shared_ptr<TVKLogger::Sink>> slot;
  return *slot;
}

void Emit(const char* prefix, const std::string& message) { TVKSystemLog(prefix + message); }

#define TVK_LOG_FORMATTED(threshold, prefix)          \
  do {                                                \
    if (!Passes(threshold)) return;                   \
    va_list args;                                     \
    va_start(args, format);                           \
    std::string message = plat::VFormat(format, args);      \
    va_end(args);                                     \
    Emit(prefix, message);                            \
  } while (0)

constexpr const char* kVerbosePrefix = "[TarvoRUM] [VERBOSE] ";
constexpr const char* kDebugPrefix = "[TarvoRUM] [DEBUG  ] ";
constexpr const char* kInfoPrefix = "[TarvoRUM] [INFO   ] ";
constexpr const char* kWarnPrefix = "[TarvoRUM] [WARN   ] ";
constexpr const char* kErrorPrefix = "[TarvoRUM] [ERROR  ] ";

}  // namespace

void TVKSystemLog(const std::string& line) {
  std::shared_ptr<TVKLogger::Sink> sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = SinkSlot();
  }
  if (sink && *sink) {
    (*sink)(line);
    return;
  }
  std::string out = line + "\n";
  fwrite(out.data(), 1, out.size(), stderr);
}

void TVKLogger::setLevel(uint64_t level) { g_logger_level.store(level, std::memory_order_relaxed); }
uint64_t TVKLogger::level() { return g_logger_level.load(std::memory_order_relaxed); }

void TVKLogger::verbose(const char* format, ...) { TVK_LOG_FORMATTED(kVerbose, kVerbosePrefix); }
void TVKLogger::debug(const char* format, ...) { TVK_LOG_FORMATTED(kDebug, kDebugPrefix); }
void TVKLogger::info(const char* format, ...) { TVK_LOG_FORMATTED(kInfo, kInfoPrefix); }
void TVKLogger::warn(const char* format, ...) { TVK_LOG_FORMATTED(kWarn, kWarnPrefix); }
void TVKLogger::error(const char* format, ...) { TVK_LOG_FORMATTED(0, kErrorPrefix); }

void TVKLogger::logVerbose(const std::string& m) {
  if (level() >= kVerbose) Emit(kVerbosePrefix, m);
}
void TVKLogger::logDebug(const std::string& m) {
  if (level() >= kDebug) Emit(kDebugPrefix, m);
}
void TVKLogger::logInfo(const std::string& m) {
  if (level() >= kInfo) Emit(kInfoPrefix, m);
}
void TVKLogger::logWarn(const std::string& m) {
  if (level() >= kWarn) Emit(kWarnPrefix, m);
}
void TVKLogger::logError(const std::string& m) { Emit(kErrorPrefix, m); }

void TVKLogger::SetSinkForTesting(Sink sink) {
  auto next = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(SinkMutex());
  SinkSlot() = std::move(next);
}
