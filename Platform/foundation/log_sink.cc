#include "Platform/foundation/log_sink.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "Platform/foundation/format.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"

namespace tarvo::plat {
namespace {

// The installed sink; null means standard error. Never destroyed, so lines
// logged from static destructors and exiting threads stay safe.
struct SinkSlot {
  plat::Mutex mu;
  std::shared_ptr<const LogSink> sink GUARDED_BY(mu);
};
SinkSlot& Slot() {
  static plat::NoDestructor<SinkSlot> slot;
  return *slot;
}

std::shared_ptr<const LogSink> CurrentSink() {
  SinkSlot& slot = Slot();
  plat::MutexLock lock(slot.mu);
  return slot.sink;
}

void WriteToStandardError(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);  // one write, so lines from threads do not mix
}

}  // namespace

void Log(LogLevel level, const std::string& line) {
  std::shared_ptr<const LogSink> sink = CurrentSink();
  if (sink) {
    (*sink)(level, line);
  } else {
    WriteToStandardError(line);
  }
}

void LogFormat(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = VFormat(format, args);
  va_end(args);
  Log(level, line);
}

void SetLogSink(LogSink sink) {
  std::shared_ptr<const LogSink> next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  SinkSlot& slot = Slot();
  {
    plat::MutexLock lock(slot.mu);
    slot.sink.swap(next);
  }
  // `next` now holds the previous sink; it is released here, outside the
  // lock, or by the last call still running it.
}

}  // namespace tarvo::plat
