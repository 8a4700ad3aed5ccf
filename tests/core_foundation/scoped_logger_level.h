// Sets TVKLogger's threshold for the life of a scope and restores the
// previous one.
#pragma once

#include <cstdint>

#include "core/utils/TVKLogger.h"

class ScopedLoggerLevel {
 public:
  explicit ScopedLoggerLevel(uint64_t level) : previous_(TVKLogger::level()) { TVKLogger::setLevel(level); }
  ~ScopedLoggerLevel() { TVKLogger::setLevel(previous_); }
  ScopedLoggerLevel(const ScopedLoggerLevel&) = delete;
  ScopedLoggerLevel& operator=(const ScopedLoggerLevel&) = delete;

 private:
  const uint64_t previous_;
};
