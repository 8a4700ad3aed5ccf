/*
 * Makes a DisplayLink from the main screen's frame rate and drives it with a repeating
 * RunLoopTimer. AddToRunLoop creates that timer once, under the lock, and hands it to the loop
 * outside the lock. Invalidate takes the timer back out and removes it from the loop.
 */
#include "Platform/ui/display_link.h"

#include "Platform/foundation/clock.h"
#include "Platform/ui/device.h"

namespace tarvo::plat {

double FrameClockSeconds() { return static_cast<double>(GetClock().MonotonicNanos()) / 1e9; }

std::shared_ptr<DisplayLink> DisplayLink::Create(Callback callback) {
  int fps = MainScreen().maximum_frames_per_second;
  if (fps <= 0) fps = 60;
  // Interval in nanoseconds, with integer division: at 60 fps it is 1000000000 / 60 = 16666666 ns,
  // about 16.67 ms.
  return std::make_shared<DisplayLink>(Key{}, 1000000000LL / fps, std::move(callback));
}

void DisplayLink::AddToRunLoop(RunLoop& loop, const std::string& mode) {
  if (!IsValid()) return;
  std::shared_ptr<RunLoopTimer> timer;
  {
    plat::MutexLock lock(mu_);
    if (timer_) return;
    // The loop keeps the timer and the timer keeps the link alive until one
    // of them is invalidated.
    const double interval = duration();
    timer_ = RunLoopTimer::Create(interval, interval, [self = shared_from_this()](RunLoopTimer& t) {
      // A tick that arrives after Invalidate() ran on another thread stops the timer from inside
      // its own callback.
      if (!self->IsValid()) {
        t.Invalidate();
        return;
      }
      self->timestamp_ns_.store(GetClock().MonotonicNanos(), std::memory_order_release);
      if (self->callback_) self->callback_(*self);
    });
    loop_ = loop.shared_from_this();
    mode_ = mode;
    timer = timer_;
  }
  // Called after mu_ is released, so the link's lock is not held while the loop takes the timer.
  loop.AddTimer(timer, mode);
}

void DisplayLink::Invalidate() {
  valid_.store(false, std::memory_order_release);
  std::shared_ptr<RunLoopTimer> timer;
  std::shared_ptr<RunLoop> loop;
  std::string mode;
  {
    plat::MutexLock lock(mu_);
    timer = std::move(timer_);
    loop = loop_.lock();
    mode = mode_;
    // timer_ stays null: the link cannot be added again.
  }
  // Nothing to undo when the link was never added, or when an earlier Invalidate() already took
  // the timer.
  if (!timer) return;
  timer->Invalidate();
  if (loop) loop->RemoveTimer(timer, mode);
}

}  // namespace tarvo::plat
