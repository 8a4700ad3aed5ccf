/*
 * Registers a non-null handler as pthread_atfork's child hook only, reporting success.
 */
#include "Platform/threads/fork_child.h"

#include <pthread.h>

namespace plat::threads {

bool RunInChildAfterFork(void (*handler)()) {
  return handler != nullptr && pthread_atfork(nullptr, nullptr, handler) == 0;
}

}  // namespace plat::threads
