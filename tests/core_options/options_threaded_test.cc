// The settings are written by the host's threads and the configuration pull
// thread while other threads read them: every access is guarded.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "core/config/TVKRemoteConfig.h"
#include "options_test_support.h"

namespace {

using tvk_options_test::OptionsTest;

TEST_F(OptionsTest, ConcurrentSettersAndReadersSeeWholeValues) {
  const std::vector<std::string> workspaces = {"ws-a", "workspace-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"};
  options_->setEndpoint("collector.example.com");
  options_->setWorkspace(workspaces[0]);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 500; ++n) {
        switch (t) {
          case 0:
            options_->setWorkspace(workspaces[n % 2]);
            options_->setEnable(n % 2 == 0);
            break;
          case 1:
            options_->setRemoteConfig(TVKRemoteConfig::config());
            options_->addIncludeFramework("fw" + std::to_string(n % 7));
            break;
          case 2:
            options_->setEndpoint(n % 2 ? "a.example.com" : "https://b.example.com:1/x");
            options_->setUploadAddress(n % 3 ? std::optional<std::string>("https://u.example.com") : std::nullopt);
            break;
          default: {
            auto ws = options_->workspace();
            ASSERT_TRUE(ws.has_value());
            EXPECT_TRUE(*ws == workspaces[0] || *ws == workspaces[1]) << *ws;
            auto address = options_->getUploadAddress();
            ASSERT_TRUE(address.has_value());
            EXPECT_EQ(address->rfind("https://", 0), 0u);
            (void)options_->remoteConfig();
            (void)options_->includeFrameworks();
            (void)options_->isEnabled();
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(options_->includeFrameworks().size(), 7u);
}

// A configuration installed while other threads read it on every request:
// a read that starts after setRemoteConfig() returned (the installer
// publishes how many it has installed only then) never answers an older
// one, though the reading thread took its copy just before. The installer
// waits for every reader to have read each configuration once, so every
// reader has a copy of the previous one when the next is installed.
TEST_F(OptionsTest, NoReadAfterAnInstallAnswersTheOldConfiguration) {
  constexpr int kConfigs = 100;
  constexpr int kReaders = 4;
  std::vector<std::shared_ptr<const TVKRemoteConfig>> configs;
  for (int i = 0; i < kConfigs; ++i) configs.push_back(TVKRemoteConfig::config());
  std::map<const TVKRemoteConfig*, int> index;
  for (int i = 0; i < kConfigs; ++i) index[configs[i].get()] = i;
  options_->setRemoteConfig(configs[0]);
  std::atomic<int> installed{0};  // the newest whose install has returned
  std::atomic<int> stale{0};
  std::atomic<int> seen[kReaders];  // the newest each reader has read after its install
  for (auto& s : seen) s.store(-1);
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      for (;;) {
        const int at_least = installed.load(std::memory_order_acquire);
        const std::shared_ptr<const TVKRemoteConfig>& read = options_->currentRemoteConfig();
        auto it = index.find(read.get());
        if (it == index.end() || it->second < at_least) stale.fetch_add(1);
        seen[t].store(at_least);
        if (at_least == kConfigs - 1) break;
      }
    });
  }
  for (int i = 1; i < kConfigs; ++i) {
    for (auto& s : seen) {
      while (s.load() < i - 1) std::this_thread::yield();
    }
    options_->setRemoteConfig(configs[i]);
    installed.store(i, std::memory_order_release);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(options_->currentRemoteConfig(), configs[kConfigs - 1]);
}

}  // namespace
