// The facade's logging calls: the thresholds of the agent's loggers and the
// host's log sink.
#include "tarvo/TarvoRUMSDK.h"

#include <utility>

#include "Platform/foundation/log_sink.h"
#include "c_producer/src/log_api.h"
#include "core/bridge/VynProducer.h"
#include "core/native/vyn_logger.h"
#include "core/utils/TVKLogger.h"

void TarvoRUMSDK::setDebuggable(bool debuggable) {
  TVKLogger::setLevel(debuggable ? TVKLogger::kVerbose : TVKLogger::kInfo);
  vyn_logger__level.store(debuggable ? VYN_LOG_TRACE : VYN_LOG_INFO);
  obx_log_set_level(debuggable ? OBX_LOG_TRACE : OBX_LOG_WARN);
}

void TarvoRUMSDK::setLogSink(std::function<void(int level, const std::string& line)> sink) {
  // The upload client's lines reach the sink even in a program that links
  // the static libraries and has not started the agent yet.
  VynProducerForwardLogLines();
  if (!sink) {
    plat::SetLogSink(nullptr);
    return;
  }
  plat::SetLogSink([sink = std::move(sink)](plat::LogLevel level, const std::string& line) {
    sink(static_cast<int>(level), line);
  });
}
