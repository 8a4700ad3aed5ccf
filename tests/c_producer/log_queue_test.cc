// Bounded queue: full, FIFO across wrap-arounds, timed pop, wake-ups.
#include "c_producer/src/log_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed milliseconds on the steady clock since t0.
int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Integers cast to pointers give distinct items compared by identity; the tests start at 1,
// because a null item could not be told apart from the null that marks an empty queue.
void *Item(intptr_t i) { return reinterpret_cast<void *>(i); }

TEST(LogQueueTest, FullQueueRefusesUntilAPop) {
  log_queue *q = log_queue_create(2);
  EXPECT_EQ(log_queue_push(q, Item(1)), 0);
  EXPECT_EQ(log_queue_push(q, Item(2)), 0);
  EXPECT_EQ(log_queue_isfull(q), 1);
  // A push onto a full queue returns -1 and leaves the size at 2.
  EXPECT_EQ(log_queue_push(q, Item(3)), -1);
  EXPECT_EQ(log_queue_size(q), 2);
  EXPECT_EQ(log_queue_trypop(q), Item(1));
  EXPECT_EQ(log_queue_isfull(q), 0);
  EXPECT_EQ(log_queue_push(q, Item(3)), 0);
  EXPECT_EQ(log_queue_trypop(q), Item(2));
  EXPECT_EQ(log_queue_trypop(q), Item(3));
  EXPECT_EQ(log_queue_trypop(q), nullptr);  // empty: no wait
  log_queue_destroy(q);
}

TEST(LogQueueTest, FifoAcrossManyWrapArounds) {
  log_queue *q = log_queue_create(7);
  intptr_t next_in = 1, next_out = 1;
  for (int round = 0; round < 500; ++round) {
    int n = 1 + round % 4;  // at most 3 left + 4 new = capacity
    for (int i = 0; i < n; ++i) ASSERT_EQ(log_queue_push(q, Item(next_in++)), 0);
    // m falls between 1 and n, so each round pops at least once with a zero wait, and the pushes
    // just made guarantee an item is there.
    int m = 1 + (round * 3) % n;
    for (int i = 0; i < m; ++i) ASSERT_EQ(log_queue_pop(q, 0), Item(next_out++));
    while (log_queue_size(q) > 3) ASSERT_EQ(log_queue_trypop(q), Item(next_out++));
  }
  while (void *p = log_queue_trypop(q)) ASSERT_EQ(p, Item(next_out++));
  // Every pushed item came out exactly once and in order.
  EXPECT_EQ(next_out, next_in);
  log_queue_destroy(q);
}

TEST(LogQueueTest, TimedPopOnAnEmptyQueueWaitsAboutTheWait) {
  log_queue *q = log_queue_create(4);
  auto t0 = Clock::now();
  // With nothing pushed, a 300 ms pop returns null after about its wait; the upper bound allows
  // for a slow machine.
  EXPECT_EQ(log_queue_pop(q, 300), nullptr);
  int64_t waited = MsSince(t0);
  EXPECT_GE(waited, 290);
  EXPECT_LT(waited, 2000);
  log_queue_destroy(q);
}

TEST(LogQueueTest, PushFromAnotherThreadEndsTheWaitAtOnce) {
  log_queue *q = log_queue_create(4);
  auto t0 = Clock::now();
  std::thread pusher([q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log_queue_push(q, Item(42));
  });
  // The 5000 ms wait should end when the push arrives, about 50 ms in.
  void *got = log_queue_pop(q, 5000);
  int64_t waited = MsSince(t0);
  pusher.join();
  EXPECT_EQ(got, Item(42));
  EXPECT_LT(waited, 2000);
  log_queue_destroy(q);
}

TEST(LogQueueTest, WakeupEndsEveryWait) {
  log_queue *q = log_queue_create(4);
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // With nothing pushed, only the wakeup can end these 8000 ms waits early.
      EXPECT_EQ(log_queue_pop(q, 8000), nullptr);
      returned.fetch_add(1);
    });
  }
  // Gives the waiters time to block before the wakeup.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  log_queue_wakeup(q);
  for (auto &t : waiters) t.join();
  EXPECT_EQ(returned.load(), 3);
  // Far under 8000 ms, so all three waits ended at the wakeup and not at their timeout.
  EXPECT_LT(MsSince(t0), 4000);
  log_queue_destroy(q);
}

// Three producers push 1 to 6000 once each; with n 6000 the sum must be 6000 * 6001 / 2 =
// 18003000.
TEST(LogQueueTest, ManyProducersAndConsumersLoseNothing) {
  log_queue *q = log_queue_create(16);
  constexpr int kPerProducer = 2000;
  std::atomic<int64_t> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; ++i) {
        while (log_queue_push(q, Item(p * kPerProducer + i)) != 0) std::this_thread::yield();
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      while (taken.load() < 3 * kPerProducer) {
        // The short 20 ms wait lets consumers recheck taken and exit once all 6000 items are
        // counted.
        if (void *item = log_queue_pop(q, 20)) {
          sum.fetch_add(reinterpret_cast<intptr_t>(item));
          taken.fetch_add(1);
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  const int64_t n = 3 * kPerProducer;
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
  log_queue_destroy(q);
}

}  // namespace
