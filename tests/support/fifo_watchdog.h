// FinishesWithoutWaitingOnFifos: runs code that must never wait on a FIFO
// planted where it expects a file of its own, under a time limit, in the
// test's own process.
//
// A blocking open(2) of a FIFO waits for a peer for ever (a reader for a
// writer, a writer for a reader); so do reads and writes on it. When `fn`
// has not finished after `limit`, the watchdog opens every FIFO of `fifos`
// for reading and writing (which never blocks and is a peer to either
// side), holds it a moment and closes it again, until `fn` finishes: a
// blocked call then returns, the test goes on, and the answer says `fn`
// was stuck.
//
// Thread safety: `fn` runs on a thread of its own; call from one thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo_test {

// True when `fn` finished within `limit` with no help.
inline bool FinishesWithoutWaitingOnFifos(const std::function<void()>& fn, const std::vector<std::string>& fifos,
                                          std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    fn();
    done.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool unaided = done.load();
  while (!done.load()) {
    std::vector<int> peers;
    for (const std::string& fifo : fifos) {
      const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) peers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int fd : peers) close(fd);
  }
  runner.join();
  return unaided;
}

}  // namespace tarvo_test
