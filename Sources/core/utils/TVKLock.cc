/*
 * Factory for a shared TVKLock; the mutex itself is defined in the header.
 */
#include "core/utils/TVKLock.h"

std::shared_ptr<TVKLock> TVKLock::newLock() { return std::make_shared<TVKLock>(); }
