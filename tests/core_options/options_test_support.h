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

namespace tvk_options_test {

class LogCapture {
 public:
  LogCapture() {
    TVKLogger::SetSinkForTesting([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { TVKLogger::SetSinkForTesting(nullptr); }
  size_t Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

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
    plat::keychain::SetRootForTesting(std::nullopt);
    TVKDeviceHelper::ResetCachesForTesting();
    std::filesystem::remove_all(root_);
  }

  static constexpr const char* kDeviceId = "0123456789ABCDEF0123456789ABCDEF";
  std::string root_;
  std::shared_ptr<TVKOptions> options_;
};

}  // namespace tvk_options_test
