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

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const long tid = holder_tid.load();
    if (tid != 0) {
      // "<number> <first argument> ..." while the thread is in a system
      // call: write(2) on descriptor 2.
      std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
      long number = -1;
      std::string fd;
      if (file >> number >> fd && number == SYS_write && fd == "0x2") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace tarvo_test
