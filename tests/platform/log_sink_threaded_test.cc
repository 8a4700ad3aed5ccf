/*
 * Four threads each log 2000 error lines while another thread keeps installing one of two counting
 * sinks, then the test checks that the two counts add up to every line logged. A line lost or sent
 * to both sinks during a replacement would break that total.
 */
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/foundation/log_sink.h"

namespace {

using plat::LogLevel;

// Threads log while another thread keeps replacing the sink: nothing
// crashes, and every line reaches exactly one of the sinks.
TEST(LogSinkThreadedTest, LinesSurviveSinkReplacement) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  constexpr int kSinks = 2;
  std::shared_ptr<std::atomic<int>> counts[kSinks];
  for (auto& c : counts) c = std::make_shared<std::atomic<int>>(0);
  auto install = [&](int i) {
    plat::SetLogSink([count = counts[i]](LogLevel, const std::string& line) {
      // Only lines with the "t" tag are counted, so other lines logged meanwhile cannot change the
      // total.
      if (line.find("] [t] ") != std::string::npos) count->fetch_add(1);
    });
  };
  // A sink is installed before any logger starts, so no line goes to standard error uncounted.
  install(0);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 1; !done.load(); ++i) install(i % kSinks);
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) plat::Logf(LogLevel::kError, "t", "%d %d", t, i);
    });
  }
  for (auto& th : loggers) th.join();
  done.store(true);
  swapper.join();
  plat::SetLogSink(nullptr);
  EXPECT_EQ(counts[0]->load() + counts[1]->load(), kThreads * kLines);
}

}  // namespace
