/*
 * Tests a handoff between a signal handler and lock takers. While one thread is between enter and
 * leave, block_for_signal_handler answers false on that thread, so that thread skips its locks. On
 * another thread the same call waits until leave and then answers true. A second enter likewise
 * waits for the first handler to leave.
 */
#include "core/native/vyn_sync.h"

#include <sched.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(VynSyncTest, LocksAreFreeWithoutAHandler) {
  EXPECT_TRUE(vyn_sync__block_for_signal_handler());
  EXPECT_TRUE(vyn_sync__block_for_signal_handler());
}

TEST(VynSyncTest, HandlerThreadSkipsLocksUntilItLeaves) {
  vyn_sync__enter_signal_handler();
  EXPECT_FALSE(vyn_sync__block_for_signal_handler());
  vyn_sync__leave_signal_handler();
  EXPECT_TRUE(vyn_sync__block_for_signal_handler());
}

// Another thread asking while a handler runs waits for the handler to leave.
TEST(VynSyncTest, OtherThreadsWaitForTheHandler) {
  vyn_sync__enter_signal_handler();
  std::atomic<bool> started{false};
  std::atomic<bool> left{false};
  std::atomic<bool> saw_left{false};
  std::atomic<bool> answer{false};
  std::thread other([&] {
    started = true;
    answer = vyn_sync__block_for_signal_handler();
    saw_left = left.load();
  });
  while (!started) sched_yield();
  // The yields give the other thread time to reach its call. left is set just before leave, so
  // saw_left is true only if the other thread waited.
  for (int i = 0; i < 1000; ++i) sched_yield();  // give it time to spin
  left = true;
  vyn_sync__leave_signal_handler();
  other.join();
  EXPECT_TRUE(answer);
  EXPECT_TRUE(saw_left) << "the other thread went on while the handler ran";
}

// A second thread entering waits until the first handler leaves.
TEST(VynSyncTest, EnterWaitsLikeALockTaker) {
  vyn_sync__enter_signal_handler();
  std::atomic<bool> left{false};
  std::atomic<bool> saw_left{false};
  std::atomic<bool> inside_answer{true};
  std::thread other([&] {
    vyn_sync__enter_signal_handler();
    saw_left = left.load();
    inside_answer = vyn_sync__block_for_signal_handler();
    vyn_sync__leave_signal_handler();
  });
  for (int i = 0; i < 1000; ++i) sched_yield();
  left = true;
  vyn_sync__leave_signal_handler();
  other.join();
  EXPECT_TRUE(saw_left);
  // Once inside its own handler, the second thread gets false, just as the first did.
  EXPECT_FALSE(inside_answer);
  EXPECT_TRUE(vyn_sync__block_for_signal_handler());
}

}  // namespace
