// Shared fixtures of the lag monitor's tests: a private cache root per test
// and a sleep that lets the test step the monitor thread on a fake clock.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "Platform/foundation/clock.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "gtest/gtest.h"
#include "monitor/lag/TVKZarnFilterStackHandler.h"
#include "monitor/shared/TVKZarnDumpInterface.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"

namespace lag_test {

// Every dump and counter file of the test goes below a fresh folder.
class ScopedCacheRoot {
 public:
  ScopedCacheRoot() {
    static int counter = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = ::testing::TempDir() + "lag-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
            (info ? info->name() : "x");
    EXPECT_TRUE(plat::CreateDirectories(root_, 0700));
    TVKZarnPathUtil::setVexilCacheRootPath(root_);
    TVKZarnCrashBlockFileHandler::resetForTesting();
  }
  ~ScopedCacheRoot() {
    TVKZarnFilterStackHandler::WaitForSavesForTesting();
    TVKZarnPathUtil::resetCustomRootForTesting();
    TVKZarnCrashBlockFileHandler::resetForTesting();
    (void)plat::file::RemoveAll(root_);  // best effort: a temp folder
  }
  const std::string& root() const { return root_; }
  std::string DumpFolder(uint32_t type) const { return root_ + "/CrashBlock/" + std::to_string(type); }

 private:
  std::string root_;
};

// The monitor thread's sleep: each sleep waits until the test releases it,
// and the release advances the fake clock by the requested time. Step()
// releases the pending sleep and returns once the monitor sleeps again,
// i.e. once the check that followed is complete.
class StepSleeper {
 public:
  explicit StepSleeper(plat::FakeClock& clock) : clock_(clock) {}

  void Sleep(uint64_t micros) {
    std::unique_lock<std::mutex> lock(mu_);
    if (open_) return;
    const uint64_t seq = ++requested_;
    pending_ = micros;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= seq || open_; });
  }

  // The length of the sleep the monitor waits in now (0 on time-out).
  uint64_t WaitPending() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requested_ > released_; })) return 0;
    return pending_;
  }

  // Releases the pending sleep (advancing the clock by it, plus `extra`
  // seconds) and waits for the next one. Answers the released length.
  uint64_t Step(double extra_seconds = 0) {
    const uint64_t length = WaitPending();
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t seq = requested_;
    clock_.Advance(static_cast<double>(length) / 1e6 + extra_seconds);
    released_ = seq;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requested_ > seq || open_; });
    return length;
  }

  // Every sleep from now on returns at once (before stop()).
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  plat::FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t requested_ = 0;
  uint64_t released_ = 0;
  uint64_t pending_ = 0;
  bool open_ = false;
};

}  // namespace lag_test
