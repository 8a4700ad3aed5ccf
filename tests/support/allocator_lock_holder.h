// Holds the allocator's arena lock in a thread of its own, for tests of a
// crash that must not need it: malloc_stats() prints while it holds the lock
// (and standard error's stdio lock), and with standard error turned into a
// full pipe it stays blocked inside its first write. HoldAllocatorLock()
// answers once that thread is seen blocked in write(2) on standard error
// (its system call, read from /proc), so the lock is known to be held; the
// thread stays there for the life of the process, and standard error is
// that pipe from then on.
//
// Thread safety: call once per process, from any thread.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tarvo_test {

// False when the thread was not seen in its write within `seconds`.
inline bool HoldAllocatorLock(double seconds = 10) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  char block[4096] = {};
  while (write(fds[1], block, sizeof(block)) > 0) {
  }
  fcntl(fds[1], F_SETFL, 0);
  dup2(fds[1], 2);
  static std::atomic<long> holder_tid{0};
  std::thread([] {
    holder_tid = static_cast<long>(syscall(SYS_gettid));
    malloc_stats();
  }).detach();
  // The wait allocates nothing: once the holder is in, malloc would block.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double deadline = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 + seconds;
  char path[64];
  char text[256];
  for (;;) {
    const long tid = holder_tid.load();
    if (tid != 0) {
      // "<number> <first argument> ..." while the thread is in a system
      // call: write(2) on descriptor 2.
      std::snprintf(path, sizeof(path), "/proc/self/task/%ld/syscall", tid);
      const int fd = open(path, O_RDONLY);
      if (fd >= 0) {
        const ssize_t got = read(fd, text, sizeof(text) - 1);
        close(fd);
        long number = -1;
        char first[32] = {};
        if (got > 0) {
          text[got] = '\0';
          if (std::sscanf(text, "%ld %31s", &number, first) == 2 && number == SYS_write &&
              std::strcmp(first, "0x2") == 0) {
            return true;
          }
        }
      }
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 > deadline) break;
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

}  // namespace tarvo_test
