// Shared fixture of the session tests: a fake clock behind TVKClock, a
// private activity data, counted configuration pulls, captured log lines
// and options carrying a remote configuration made from JSON.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/value.h"
#include "core/config/TVKRemoteConfig.h"
#include "core/event/TVKActivityData.h"
#include "core/event/TVKClock.h"
#include "core/options/TVKOptions.h"
#include "core/session/TVKSessionHandler.h"
#include "core/utils/TVKLogger.h"
#include "tests/support/log_capture.h"

namespace tvk_session_test {

using tarvo_test::LogCapture;

// A remote configuration whose application document is `app_json`.
inline std::shared_ptr<const TVKRemoteConfig> RemoteConfigFromJson(const std::string& app_json) {
  std::optional<plat::Value> dict = plat::Value::ParseJson(app_json);
  EXPECT_TRUE(dict.has_value()) << app_json;
  if (!dict) return nullptr;
  return TVKRemoteConfig::config(&*dict);
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVKLogger::setLevel(TVKLogger::kVerbose | TVKLogger::kDebug | TVKLogger::kInfo | TVKLogger::kWarn);
    TVKClock::ResetForTest();
    options_ = TVKOptions::options();
    handler_ = MakeHandler();
  }
  void TearDown() override {
    TVKClock::ResetForTest();
    TVKLogger::setLevel(2);
  }

  std::shared_ptr<TVKSessionHandler> MakeHandler() {
    auto handler = std::make_shared<TVKSessionHandler>(options_, nullptr);
    handler->setActivityDataForTest(&activity_);
    handler->setConfigPullForTest([this] { pulls_.fetch_add(1); });
    return handler;
  }

  plat::ScopedFakeClock clock_{1700000000.0};
  TVKActivityData activity_;
  std::atomic<int> pulls_{0};
  std::shared_ptr<TVKOptions> options_;
  std::shared_ptr<TVKSessionHandler> handler_;
};

}  // namespace tvk_session_test
