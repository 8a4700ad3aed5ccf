// The logger's sink while threads log: replacing it waits for the calls of
// the sink it replaces, so the old user pointer may be freed at once.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "c_producer/src/log_api.h"

namespace {

struct Counter {
  std::atomic<bool> freed{false};
  std::atomic<int> calls{0};
  std::atomic<int> calls_after_free{0};
};

void Count(int, const char *, void *user) {
  auto *c = static_cast<Counter *>(user);
  if (c->freed.load()) c->calls_after_free.fetch_add(1);
  std::this_thread::yield();  // widen the window in which a call is running
  c->calls.fetch_add(1);
}

TEST(LogApiThreadedTest, ReplacedSinkIsNeverCalledAfterTheReplacementReturns) {
  constexpr int kSinks = 50;
  std::vector<std::unique_ptr<Counter>> counters;
  for (int i = 0; i < kSinks; ++i) counters.push_back(std::make_unique<Counter>());
  obx_log_set_sink(Count, counters[0].get());
  std::atomic<bool> done{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&] {
      while (!done.load()) obx_error_log("line");
    });
  }
  for (int i = 1; i < kSinks; ++i) {
    // Replace each sink only while lines are reaching it.
    while (counters[i - 1]->calls.load() == 0) std::this_thread::yield();
    obx_log_set_sink(Count, counters[i].get());
    counters[i - 1]->freed.store(true);  // the caller may free it now
  }
  done.store(true);
  for (auto &th : loggers) th.join();
  obx_log_set_sink(nullptr, nullptr);
  for (int i = 0; i < kSinks; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(counters[i]->calls_after_free.load(), 0);
  }
}

}  // namespace
