#include "monitor/shared/TVKZarnAdapter.h"

#include <cstdarg>

#include "Platform/foundation/format.h"
#include "Platform/foundation/log_sink.h"
#include "Platform/foundation/mutex.h"

// Out of line, so the library holds the delegate's vtable and type
// information a host's delegate refers to.
TVKZarnAdapterDelegate::~TVKZarnAdapterDelegate() = default;

struct TVKZarnAdapter::State {
  mutable plat::Mutex mu;
  std::weak_ptr<TVKZarnAdapterDelegate> delegate GUARDED_BY(mu);
};

namespace {

// The one logger's level for an adapter level (1 debug ... 4 error).
plat::LogLevel SinkLevel(uint32_t level) {
  switch (level) {
    case 1:
      return plat::LogLevel::kDebug;
    case 2:
      return plat::LogLevel::kInfo;
    case 3:
      return plat::LogLevel::kWarn;
    default:
      return level >= 4 ? plat::LogLevel::kError : plat::LogLevel::kVerbose;
  }
}

// The message without the level's prefix ("WARNING: "), which the one
// logger's line names already, and without trailing newlines.
std::string_view LineText(uint32_t level, std::string_view message) {
  static constexpr std::string_view kPrefixes[] = {"DEBUG: ", "INFO: ", "WARNING: ", "ERROR: "};
  if (level >= 1 && level <= 4 && message.starts_with(kPrefixes[level - 1])) {
    message.remove_prefix(kPrefixes[level - 1].size());
  }
  while (message.ends_with('\n')) message.remove_suffix(1);
  return message;
}

}  // namespace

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
  if (delegate == nullptr) return plat::LogEnabled(SinkLevel(level));
  return delegate->vexilShouldLog(level);
}

void tvk_zarn_log(uint32_t level, const char* module, const char* file, int line, const char* funcName,
                  const std::string& message) {
  std::shared_ptr<TVKZarnAdapterDelegate> delegate = TVKZarnAdapter::sharedInstance().delegate();
  if (delegate != nullptr) {
    delegate->vexilLog(level, module, file, line, funcName, message);
    return;
  }
  plat::Log(SinkLevel(level), module != nullptr ? module : "", LineText(level, message));
}

std::string tvk_zarn_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = plat::VFormat(format, args);
  va_end(args);
  return text;
}
