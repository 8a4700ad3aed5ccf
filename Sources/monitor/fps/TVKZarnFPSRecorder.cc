/*
 * Keeps one stretch's sampled main-thread stacks in a fixed ring that overwrites its oldest slot.
 * The ring is filled by addThreadStack and turned into a merged call tree by makeCallTree.
 * waitForNextSample lets the sampling thread sleep until its deadline, an exit request or a clock
 * change wakes it, all through one mutex and condition variable. The report id and path are set by
 * the writer under a separate mutex.
 */
#include "monitor/fps/TVKZarnFPSRecorder.h"

#include <algorithm>
#include <chrono>

#include "Platform/foundation/clock.h"
#include "Platform/runloop/clock_wake.h"

// A count of 0 or less gives an empty ring, which addThreadStack then ignores; a period of 0 or
// less gives weight 1. The ring is sized from max_stack_count_, so that field must stay declared
// before m_stackCyclePool.
TVKZarnFPSRecorder::TVKZarnFPSRecorder(int count, int timeInterval)
    : max_stack_count_(count > 0 ? static_cast<uint64_t>(count) : 0),
      repeat_count_(timeInterval > 0 ? static_cast<uint32_t>(timeInterval) : 1),
      m_stackCyclePool(max_stack_count_) {
  // The waker only takes wait_mu_ and notifies (it runs under the clock
  // registry's lock). Registered once, so a sample's sleep allocates nothing.
  clock_waker_ = plat::RegisterClockWaker([this] {
    std::lock_guard<std::mutex> lock(wait_mu_);
    wait_cv_.notify_all();
  });
}

// Unregistering ends calls to the waker, which captures this.
TVKZarnFPSRecorder::~TVKZarnFPSRecorder() { plat::UnregisterClockWaker(clock_waker_); }

void TVKZarnFPSRecorder::addThreadStack(std::unique_ptr<uint64_t[]> stack, uint64_t length) {
  if (stack == nullptr || m_stackCyclePool.empty() || length == 0) return;
  // Writes the oldest slot. Example with 3 slots: the tail goes 0, 1, 2, 0, and the fourth stack
  // replaces the first.
  Slot& slot = m_stackCyclePool[m_poolTailPoint];
  slot.stack = std::move(stack);  // frees the block it replaces
  slot.length = length;
  m_poolTailPoint = (m_poolTailPoint + 1) % max_stack_count_;
}

std::shared_ptr<TVKZarnAddressFrame> TVKZarnFPSRecorder::p_getAddressFrameWithStackTraces(const uint64_t* stack,
                                                                                          uint64_t length,
                                                                                          uint32_t repeatCount) {
  // The last address becomes the root, and the loop walks down to index 0. Example: length 3 gives
  // root stack[2], then stack[1], then stack[0] as the innermost leaf.
  if (stack == nullptr || length == 0) return nullptr;
  auto root = std::make_shared<TVKZarnAddressFrame>(stack[length - 1], repeatCount, false);
  TVKZarnAddressFrame* last = root.get();
  for (uint64_t i = length - 1; i-- > 0;) {
    auto node = std::make_shared<TVKZarnAddressFrame>(stack[i], repeatCount, false);
    TVKZarnAddressFrame* next = node.get();
    last->addChildFrame(std::move(node));
    last = next;
  }
  return root;
}

plat::Value TVKZarnFPSRecorder::makeCallTree() {
  // Cleared first, so a second call builds the same forest instead of adding the stacks twice.
  parentAddressFrame.clear();
  for (const Slot& slot : m_stackCyclePool) {
    parentAddressFrame.p_addAddressFrame(
        p_getAddressFrameWithStackTraces(slot.stack.get(), slot.length, repeat_count_), false);
  }
  return parentAddressFrame.MakeAnswer();
}

std::string TVKZarnFPSRecorder::description() const { return parentAddressFrame.description(); }

void TVKZarnFPSRecorder::setShouldExit() {
  // The flag is stored before the lock is taken. A sampler that has checked shouldExit() under
  // wait_mu_ is then already waiting when notify runs, so the wake cannot slip between its check
  // and its wait.
  should_exit_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(wait_mu_);
  wait_cv_.notify_all();
}

void TVKZarnFPSRecorder::waitForNextSample(double seconds) {
  // The deadline is fixed once from the installed clock's monotonic time. Clock-change and
  // spurious wakes loop back, recompute the time left and wait again.
  const int64_t deadline = plat::GetClock().MonotonicNanos() + static_cast<int64_t>(seconds * 1e9);
  {
    std::unique_lock<std::mutex> lock(wait_mu_);
    // Held from here into the wait: a clock change or an exit after this
    // point finds the sampler waiting and wakes it.
    sleepsBegun.fetch_add(1, std::memory_order_acq_rel);
    while (!shouldExit()) {
      const int64_t left = plat::NanosUntil(deadline, 3600LL * 1000000000LL);
      if (left <= 0) break;
      wait_cv_.wait_for(lock, std::chrono::nanoseconds(left));
    }
  }
}

std::string TVKZarnFPSRecorder::reportID() const {
  plat::MutexLock lock(mu_);
  return report_id_;
}

std::string TVKZarnFPSRecorder::reportPath() const {
  plat::MutexLock lock(mu_);
  return report_path_;
}

void TVKZarnFPSRecorder::setReportID(const std::string& id) {
  plat::MutexLock lock(mu_);
  report_id_ = id;
}

void TVKZarnFPSRecorder::setReportPath(const std::string& path) {
  plat::MutexLock lock(mu_);
  report_path_ = path;
}

uint64_t TVKZarnFPSRecorder::stackCountForTesting() const {
  // Counts the filled slots, at most the ring size.
  return static_cast<uint64_t>(
      std::count_if(m_stackCyclePool.begin(), m_stackCyclePool.end(), [](const Slot& s) { return s.stack != nullptr; }));
}
