// A DisplayLink calls its callback once per frame of the main screen, on the
// thread of the run loop it was added to: a repeating run-loop timer whose
// interval is one frame at the screen's rate (MainScreen()'s
// maximum_frames_per_second, read when the link is made; 60 when that is not
// positive).
//
// The frame clock is the installed plat::Clock (its MonotonicNanos): the
// timer is scheduled on it and timestamp() reads it when a frame starts. A
// test installs a FakeClock, advances it by the frame time it wants (a 1000 ms
// frame, say), calls plat::NotifyClockChanged() and runs the loop: the link
// fires once for that stretch (missed frames are skipped, not fired in a
// burst) and its callback measures the frame from the fake time.
//
// Thread safety: Create(), AddToRunLoop(), Invalidate() and the accessors may
// be called from any thread; the callback runs on the loop's thread, without
// any lock held, and may invalidate the link.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/visibility.h"
#include "Platform/runloop/run_loop.h"

PLAT_VISIBLE_BEGIN
namespace tarvo::plat {

class DisplayLink : public std::enable_shared_from_this<DisplayLink> {
 public:
  using Callback = std::function<void(DisplayLink& link)>;

  // A link that is not yet running; it fires once added to a run loop.
  static std::shared_ptr<DisplayLink> Create(Callback callback);

  // Starts the frames in `mode` of `loop` (kRunLoopCommonModes: every common
  // mode). The loop holds the link until Invalidate(). A link runs on one
  // loop: a second add, or an add after Invalidate(), is ignored.
  void AddToRunLoop(RunLoop& loop, const std::string& mode);
  // Stops the frames for good and lets the loop release the link.
  void Invalidate();
  bool IsValid() const { return valid_.load(std::memory_order_acquire); }

  // Seconds (frame clock) at which the current frame started; 0 before the
  // first frame.
  double timestamp() const { return static_cast<double>(timestamp_ns_.load(std::memory_order_acquire)) / 1e9; }
  // The time of one frame, in seconds.
  double duration() const { return static_cast<double>(interval_ns_) / 1e9; }

 private:
  struct Key {};

 public:
  DisplayLink(Key, int64_t interval_ns, Callback callback)
      : interval_ns_(interval_ns), callback_(std::move(callback)) {}

 private:
  // Constant after construction.
  const int64_t interval_ns_;
  const Callback callback_;

  std::atomic<bool> valid_{true};
  std::atomic<int64_t> timestamp_ns_{0};

  plat::Mutex mu_;
  // The loop's timer (null until added; a second add is refused).
  std::shared_ptr<RunLoopTimer> timer_ GUARDED_BY(mu_);
  std::weak_ptr<RunLoop> loop_ GUARDED_BY(mu_);
  std::string mode_ GUARDED_BY(mu_);
};

// Seconds of the frame clock (the installed clock's monotonic reading).
double FrameClockSeconds();

}  // namespace tarvo::plat
PLAT_VISIBLE_END
