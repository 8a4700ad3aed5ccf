#include "Platform/threads/fork_child.h"

#include <pthread.h>

namespace tarvo::plat::threads {

bool RunInChildAfterFork(void (*handler)()) {
  return handler != nullptr && pthread_atfork(nullptr, nullptr, handler) == 0;
}

}  // namespace tarvo::plat::threads
