// VynText under concurrency: run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/event/VynText.h"

namespace {

TEST(VynTextTest, SharedBlockSurvivesCopiesDroppedOnOtherThreads) {
  // Under the sanitizers: the shared count must be atomic and the block
  // freed exactly once, by whichever copy goes last.
  for (int round = 0; round < 50; ++round) {
    std::vector<VynText> copies(8, VynText(std::string(100, static_cast<char>('a' + round % 26))));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (auto& copy : copies) {
      threads.emplace_back([&ok, mine = std::move(copy)]() mutable {
        for (int i = 0; i < 100; ++i) {
          VynText again = mine;
          if (again.size() == 100) ok.fetch_add(1);
        }
        mine = VynText();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 800);
  }
}

}  // namespace
