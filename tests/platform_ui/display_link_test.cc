// The display link: frames at the screen's rate on the main run loop, in
// every common mode, timed by the installed (fake) frame clock.
#include "Platform/ui/display_link.h"

#include <gtest/gtest.h>

#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/runloop/clock_wake.h"
#include "Platform/runloop/main_thread.h"
#include "Platform/ui/device.h"

namespace tarvo::plat {
namespace {

class DisplayLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(IsMainThread());
    saved_ = MainScreen();
  }
  void TearDown() override { SetMainScreen(saved_); }

  void Advance(double seconds) {
    clock_->Advance(seconds);
    NotifyClockChanged();
  }

  ScopedFakeClock clock_;
  ScreenInfo saved_;
};

TEST_F(DisplayLinkTest, FiresOncePerStretchWithTheFrameClocksTime) {
  std::vector<double> stamps;
  auto link = DisplayLink::Create([&](DisplayLink& l) { stamps.push_back(l.timestamp()); });
  EXPECT_NEAR(link->duration(), 1.0 / 60, 1e-9);
  link->AddToRunLoop(RunLoop::Main(), kRunLoopCommonModes);
  const double start = FrameClockSeconds();

  RunLoop::Main().RunOnce();
  EXPECT_TRUE(stamps.empty()) << "no frame before one frame time has passed";

  // One long frame: a single callback, stamped with the fake time.
  Advance(1.0);
  RunLoop::Main().RunOnce();
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_DOUBLE_EQ(stamps[0], start + 1.0);

  // A mode of its own that is made common gets the frames too.
  RunLoop::Main().AddCommonMode("TrackingMode");
  Advance(0.020);
  RunLoop::Main().RunOnce("TrackingMode");
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_NEAR(stamps[1] - stamps[0], 0.020, 1e-9);

  link->Invalidate();
  EXPECT_FALSE(link->IsValid());
  Advance(1.0);
  RunLoop::Main().RunOnce();
  EXPECT_EQ(stamps.size(), 2u) << "no frame after Invalidate";
  link->AddToRunLoop(RunLoop::Main(), kRunLoopCommonModes);
  Advance(1.0);
  RunLoop::Main().RunOnce();
  EXPECT_EQ(stamps.size(), 2u) << "an invalidated link cannot be added again";
}

TEST_F(DisplayLinkTest, RateFollowsTheScreen) {
  const struct {
    int fps;
    double duration;
  } cases[] = {{60, 1.0 / 60}, {120, 1.0 / 120}, {0, 1.0 / 60}, {-5, 1.0 / 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    ScreenInfo screen;
    screen.maximum_frames_per_second = c.fps;
    SetMainScreen(screen);
    int frames = 0;
    auto link = DisplayLink::Create([&](DisplayLink&) { ++frames; });
    EXPECT_NEAR(link->duration(), c.duration, 1e-9);
    link->AddToRunLoop(RunLoop::Main(), kRunLoopCommonModes);
    // Just short of one frame: nothing; then the frame is due.
    Advance(c.duration * 0.9);
    RunLoop::Main().RunOnce();
    EXPECT_EQ(frames, 0);
    Advance(c.duration * 0.2);
    RunLoop::Main().RunOnce();
    EXPECT_EQ(frames, 1);
    link->Invalidate();
  }
}

TEST_F(DisplayLinkTest, CallbackMayInvalidateItsLink) {
  int frames = 0;
  auto link = DisplayLink::Create([&](DisplayLink& l) {
    ++frames;
    l.Invalidate();
  });
  link->AddToRunLoop(RunLoop::Main(), kRunLoopDefaultMode);
  Advance(0.1);
  RunLoop::Main().RunOnce();
  Advance(0.1);
  RunLoop::Main().RunOnce();
  EXPECT_EQ(frames, 1);
}

}  // namespace
}  // namespace tarvo::plat
