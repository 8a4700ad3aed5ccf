// Shared fixture of the settings tests: a private keychain folder with a
// known device id, and captured log lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/keychain/keychain.h"
#include "core/device/TVKDeviceHelper.h"
#include "core/options/TVKOptions.h"
#include "core/utils/TVKLogger.h"
#include "tests/support/log_capture.h"

namespace tvk_options_test {

using tarvo_test::LogCapture;

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvo-options-XXXXXX";
    root_ = mkdtemp(tmpl);
    plat::keychain::SetRootForTesting(root_);
    TVKDeviceHelper::ResetCachesForTesting();
    TVKDeviceHelper::setDeviceId(kDeviceId);
    options_ = TVKOptions::options();
  }
  void TearDown() override {
    // The device id's write lands in this test's folder before it goes.
    TVKDeviceHelper::ResetCachesForTesting();
    plat::keychain::SetRootForTesting(std::nullopt);
    std::filesystem::remove_all(root_);
  }

  static constexpr const char* kDeviceId = "0123456789ABCDEF0123456789ABCDEF";
  std::string root_;
  std::shared_ptr<TVKOptions> options_;
};

}  // namespace tvk_options_test
