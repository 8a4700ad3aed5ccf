#include "monitor/shared/TVKZarnAdapter.h"

#include <cstdarg>

#include "Platform/foundation/format.h"
#include "Platform/foundation/no_destructor.h"

TVKZarnAdapter& TVKZarnAdapter::sharedInstance() {
  static plat::NoDestructor<TVKZarnAdapter> adapter;
  return *adapter;
}

std::shared_ptr<TVKZarnAdapterDelegate> TVKZarnAdapter::delegate() const {
  plat::MutexLock lock(mu_);
  return delegate_.lock();
}

void TVKZarnAdapter::setDelegate(const std::shared_ptr<TVKZarnAdapterDelegate>& delegate) {
  plat::MutexLock lock(mu_);
  delegate_ = delegate;
}

bool tvk_zarn_shouldlog(uint32_t level) {
  std::shared_ptr<TVKZarnAdapterDelegate> delegate = TVKZarnAdapter::sharedInstance().delegate();
  return delegate != nullptr && delegate->vexilShouldLog(level);
}

void tvk_zarn_log(uint32_t level, const char* module, const char* file, int line, const char* funcName,
                  const std::string& message) {
  std::shared_ptr<TVKZarnAdapterDelegate> delegate = TVKZarnAdapter::sharedInstance().delegate();
  if (delegate != nullptr) delegate->vexilLog(level, module, file, line, funcName, message);
}

std::string tvk_zarn_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = plat::VFormat(format, args);
  va_end(args);
  return text;
}
