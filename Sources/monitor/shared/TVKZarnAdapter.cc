#include "monitor/shared/TVKZarnAdapter.h"

#include <cstdarg>

#include "Platform/foundation/format.h"
#include "Platform/foundation/log_sink.h"
#include "Platform/foundation/mutex.h"
#include "core/utils/TVKLogger.h"

namespace {

// The sink's level of a monitor level.
plat::LogLevel SinkLevel(uint32_t level) {
  switch (level) {
    case 1:
      return plat::LogLevel::kDebug;
    case 2:
      return plat::LogLevel::kInfo;
    case 3:
      return plat::LogLevel::kWarn;
    default:
      return plat::LogLevel::kError;
  }
}

// Without a delegate: the agent's own threshold decides (errors always).
bool SinkWants(uint32_t level) {
  switch (SinkLevel(level)) {
    case plat::LogLevel::kDebug:
      return TVKLogger::level() >= TVKLogger::kDebug;
    case plat::LogLevel::kInfo:
      return TVKLogger::level() >= TVKLogger::kInfo;
    case plat::LogLevel::kWarn:
      return TVKLogger::level() >= TVKLogger::kWarn;
    default:
      return true;
  }
}

}  // namespace

// Out of line, so the library holds the delegate's vtable and type
// information a host's delegate refers to.
TVKZarnAdapterDelegate::~TVKZarnAdapterDelegate() = default;

struct TVKZarnAdapter::State {
  mutable plat::Mutex mu;
  std::weak_ptr<TVKZarnAdapterDelegate> delegate GUARDED_BY(mu);
};

TVKZarnAdapter& TVKZarnAdapter::sharedInstance() {
  static TVKZarnAdapter* const adapter = new TVKZarnAdapter();  // lives for the rest of the process
  return *adapter;
}

TVKZarnAdapter::TVKZarnAdapter() : state_(new State()) {}
TVKZarnAdapter::~TVKZarnAdapter() = default;  // never runs: the adapter is never destroyed

std::shared_ptr<TVKZarnAdapterDelegate> TVKZarnAdapter::delegate() const {
  plat::MutexLock lock(state_->mu);
  return state_->delegate.lock();
}

void TVKZarnAdapter::setDelegate(const std::shared_ptr<TVKZarnAdapterDelegate>& delegate) {
  plat::MutexLock lock(state_->mu);
  state_->delegate = delegate;
}

bool tvk_zarn_shouldlog(uint32_t level) {
  std::shared_ptr<TVKZarnAdapterDelegate> delegate = TVKZarnAdapter::sharedInstance().delegate();
  return delegate != nullptr ? delegate->vexilShouldLog(level) : SinkWants(level);
}

void tvk_zarn_log(uint32_t level, const char* module, const char* file, int line, const char* funcName,
                  const std::string& message) {
  std::shared_ptr<TVKZarnAdapterDelegate> delegate = TVKZarnAdapter::sharedInstance().delegate();
  if (delegate != nullptr) {
    delegate->vexilLog(level, module, file, line, funcName, message);
  } else {
    plat::Log(SinkLevel(level), "[" + std::string(module != nullptr ? module : "") + "] " + message);
  }
}

std::string tvk_zarn_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = plat::VFormat(format, args);
  va_end(args);
  return text;
}
