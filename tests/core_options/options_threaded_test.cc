// The settings are written by the host's threads and the configuration pull
// thread while other threads read them: every access is guarded.
#include <gtest/gtest.h>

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

}  // namespace
