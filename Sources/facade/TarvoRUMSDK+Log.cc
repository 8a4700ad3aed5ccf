// The facade's logging calls: the one threshold of the agent's loggers and
// the host's log sink.
#include "tarvo/TarvoRUMSDK.h"

#include <utility>

#include "Platform/foundation/log_sink.h"

void TarvoRUMSDK::setDebuggable(bool debuggable) {
  plat::SetLogThreshold(debuggable ? plat::LogLevel::kVerbose : plat::LogLevel::kInfo);
}

void TarvoRUMSDK::setLogSink(std::function<void(int level, const std::string& line)> sink) {
  if (!sink) {
    plat::SetLogSink(nullptr);
    return;
  }
  plat::SetLogSink([sink = std::move(sink)](plat::LogLevel level, const std::string& line) {
    sink(static_cast<int>(level), line);
  });
}
