// TVKZarnFPSRecorder: one measured stretch of the frame-rate monitor. The
// plugin (TVKZarnFPSMonitorPlugin) makes it and sets its flags from the main
// thread; its sampling thread (TVKZarnFPSLogger.h) reads the main thread's
// stack into a ring until shouldExit and, when shouldDump is set, hands the
// samples that fall inside the slow stretch [dumpTimeBegin, dumpTimeBegin +
// dumpTimeTotal / 1000) to the recorder's own ring of stacks; the writing
// thread turns that ring into a merged call tree (makeCallTree) and saves it
// as a dump of type 2014.
//
// The call tree is the lag stack pool's forest: each stack becomes a chain
// rooted at its outermost caller, every node weighted with the sampling
// period in milliseconds (m_repeatCount, at least 1), chains that share
// addresses merged, most-sampled branches first.
//
// Thread safety: the flags, times and sample counter are atomics (set on the
// main thread, polled by the sampling thread). The stack ring and the call
// tree belong to one thread at a time: the sampling thread fills the ring
// after the stretch ended, then hands the recorder to the writing thread
// through the writers' list (its lock orders the two). reportID and
// reportPath are guarded by a mutex of their own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/value.h"
#include "monitor/lag/TVKZarnStackTracePool.h"

class TVKZarnFPSRecorder {
 public:
  // `count` stacks are kept (the newest); `timeInterval` is the sampling
  // period in ms and the weight of one sample (at least 1).
  TVKZarnFPSRecorder(int count, int timeInterval);
  ~TVKZarnFPSRecorder();
  TVKZarnFPSRecorder(const TVKZarnFPSRecorder&) = delete;
  TVKZarnFPSRecorder& operator=(const TVKZarnFPSRecorder&) = delete;

  // Takes the block of `length` return addresses (innermost first) into the
  // ring, freeing the one it replaces. A null block or a zero length is
  // ignored.
  void addThreadStack(std::unique_ptr<uint64_t[]> stack, uint64_t length);
  // The forest of the ring's stacks as node dictionaries (array).
  plat::Value makeCallTree();
  std::string description() const;

  // --- constant once the sampling thread runs ---
  int recordID = 0;
  int dumpInterval = 0;
  bool autoUpload = false;
  std::string scene;

  // --- main thread writes, sampling thread reads ---
  std::atomic<double> dumpTimeBegin{0};   // frame-clock seconds
  std::atomic<double> dumpTimeTotal{0};   // ms of slow time
  std::atomic<bool> shouldDump{false};
  std::atomic<bool> shouldDumpCpuUsage{false};
  // Ends the sampling thread (and wakes it from its sleep at once).
  void setShouldExit();
  bool shouldExit() const { return should_exit_.load(std::memory_order_acquire); }
  // Sleeps `seconds` of the installed clock (so a FakeClock drives it), or
  // less when setShouldExit() comes first. The sampling thread only.
  void waitForNextSample(double seconds);

  // Samples the sampling thread has taken (its "current_index"), and the
  // sleeps it has begun: once sleepsBegun exceeds samplesTaken the sampler
  // is asleep with its wake-up time fixed, so a clock change from then on
  // wakes it when due.
  std::atomic<uint64_t> samplesTaken{0};
  std::atomic<uint64_t> sleepsBegun{0};

  // --- set by the writing thread ---
  std::string reportID() const;
  std::string reportPath() const;
  void setReportID(const std::string& id);
  void setReportPath(const std::string& path);

  // Stacks held in the ring (tests and the writer's log).
  uint64_t stackCountForTesting() const;
  uint64_t m_maxStackCount() const { return max_stack_count_; }
  uint32_t m_repeatCount() const { return repeat_count_; }

  // The chain of one stack, outermost caller at the root, every node
  // weighted `repeatCount`; null for an empty stack.
  static std::shared_ptr<TVKZarnAddressFrame> p_getAddressFrameWithStackTraces(const uint64_t* stack,
                                                                               uint64_t length,
                                                                               uint32_t repeatCount);

 private:
  struct Slot {
    std::unique_ptr<uint64_t[]> stack;
    uint64_t length = 0;
  };

  // Constant after construction.
  const uint64_t max_stack_count_;
  const uint32_t repeat_count_;

  // Owned by one thread at a time (see the header comment).
  std::vector<Slot> m_stackCyclePool;
  uint64_t m_poolTailPoint = 0;
  TVKZarnCallForest parentAddressFrame;

  std::atomic<bool> should_exit_{false};
  // The sampler's sleep: woken by setShouldExit() and by clock changes.
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  uint64_t clock_waker_ = 0;  // constant after construction

  mutable plat::Mutex mu_;
  std::string report_id_ GUARDED_BY(mu_);
  std::string report_path_ GUARDED_BY(mu_);
};
