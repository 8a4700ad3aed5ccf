/*
 * Checks the capture service base through a fake service that records each onInstall, onUninstall
 * and module change it receives, and through the exact console lines it logs. Install and
 * uninstall move the status between TVK_UNINSTALLED and TVK_INSTALLED and switch the pipeline on
 * or off. While the pipeline still holds in-flight items, uninstall changes the status at once but
 * defers the removal work until the pipeline's idle notice. At that point the module is looked up
 * in the currently published remote configuration, by type first and then by name, and the
 * remembered module is the fallback.
 */
#include "capture/base/TVKCaptureBase.h"

#include <gtest/gtest.h>

#include <utility>

#include "capture/base/TVKCaptureProtocols.h"
#include "capture_test_support.h"

namespace {

using tvk_capture_test::ConfigFromJson;
using tvk_capture_test::FakeService;
using tvk_capture_test::LogCapture;
using tvk_capture_test::Module;
using tvk_capture_test::ModuleIn;
using tvk_capture_test::VerboseLogging;

// Each test starts with the agent switched on, a configuration holding one collector "faketype" at
// 50 sampling, and a service named "fake" of type "faketype".
class CaptureBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Later steps disable the agent or publish other configurations, so enable and config_ are
    // applied before every test.
    options_ = TVKOptions::options();
    options_->setEnable(true);
    options_->setRemoteConfig(config_);
    service_ = FakeService::Make(options_, {"fake", "faketype"});
  }
  // Installs and puts one item in flight.
  std::shared_ptr<int> InstallBusy() {
    service_->install(Module("faketype", true));
    auto item = std::make_shared<int>(1);
    service_->pipeline()->addProcessingData(item);
    return item;
  }

  VerboseLogging verbose_;
  std::shared_ptr<const TVKRemoteConfig> config_ =
      ConfigFromJson(R"({"collectors": [{"name": "faketype", "enable": true, "sampling": 50}]})");
  std::shared_ptr<TVKOptions> options_;
  std::shared_ptr<FakeService> service_;
};

// Each case uses a fresh service. The start line is always logged once. Only an enabled module
// installs, records onInstall with that module and enables the pipeline. A disabled or null module
// leaves the service uninstalled.
TEST_F(CaptureBaseTest, InstallTable) {
  const struct {
    const char* label;
    std::shared_ptr<const TVKModuleConfig> module;
    bool installed;
    const char* log;
  } kCases[] = {
      {"enabled", Module("faketype", true), true, "[capture] install 'fake' end"},
      {"disabled", Module("faketype", false), false, "[capture] 'fake' is disabled, skip install"},
      {"nil", nullptr, false, "[capture] 'fake' module config is nil, skip install"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    auto service = FakeService::Make(options_, {"fake", "faketype"});
    LogCapture log;
    service->install(c.module);
    EXPECT_EQ(log.Count("[capture] start install 'fake'"), 1u);
    EXPECT_EQ(log.Count(c.log), 1u);
    EXPECT_EQ(service->isInstalled(), c.installed);
    EXPECT_EQ(service->isUninstalled(), !c.installed);
    EXPECT_EQ(service->status(), c.installed ? TVK_INSTALLED : TVK_UNINSTALLED);
    EXPECT_EQ(service->pipeline()->enabled(), c.installed);
    EXPECT_EQ(service->enabled(), c.installed);
    ASSERT_EQ(service->installs().size(), c.installed ? 1u : 0u);
    if (c.installed) {
      EXPECT_EQ(service->installs()[0], c.module);
    }
  }
}

// A second install is refused with a warning. Since the pipeline was switched off in between, its
// staying off proves that install work did not run twice.
TEST_F(CaptureBaseTest, InstallingAnInstalledServiceOnlyWarns) {
  service_->install(Module("faketype", true));
  service_->pipeline()->onUninstall();  // would be switched back on by a second onInstalled
  LogCapture log;
  service_->install(Module("faketype", true));
  EXPECT_EQ(log.Count("[capture] 'fake' status is not TVK_UNINSTALLED, skip install"), 1u);
  EXPECT_EQ(service_->installs().size(), 1u);
  EXPECT_FALSE(service_->pipeline()->enabled()) << "onInstalled was not called again";
}

// With no items in flight, uninstall runs the removal at once with the given module and logs its
// start and end lines.
TEST_F(CaptureBaseTest, UninstallWhileIdleRunsAtOnce) {
  service_->install(Module("faketype", true));
  auto module = Module("faketype", false);
  LogCapture log;
  service_->uninstall(module);
  EXPECT_TRUE(service_->isUninstalled());
  EXPECT_FALSE(service_->pipeline()->enabled());
  ASSERT_EQ(service_->uninstalls().size(), 1u);
  EXPECT_EQ(service_->uninstalls()[0], module);
  EXPECT_EQ(log.Count("[capture] start uninstall 'fake' ..."), 1u);
  EXPECT_EQ(log.Count("[capture] uninstall 'fake' end"), 1u);

  // A second uninstall on an uninstalled service only warns and records nothing.
  service_->uninstall(module);
  EXPECT_EQ(log.Count("[capture] 'fake' status is not TVK_INSTALLED"), 1u);
  EXPECT_EQ(service_->uninstalls().size(), 1u);

  // Installed again after an uninstall, onInstall runs again.
  service_->install(Module("faketype", true));
  EXPECT_EQ(service_->installs().size(), 2u);
  EXPECT_TRUE(service_->isInstalled());
}

// While busy, the status and the pipeline switch off at once, but onUninstall is held back until
// the last item is removed.
TEST_F(CaptureBaseTest, UninstallWhileBusyWaitsForIdleAndUsesTheCurrentModule) {
  auto item = InstallBusy();
  LogCapture log;
  service_->uninstall(Module("faketype", false));
  EXPECT_TRUE(service_->isUninstalled()) << "status changes at once";
  EXPECT_FALSE(service_->pipeline()->enabled());
  EXPECT_TRUE(service_->uninstalls().empty()) << "removal work waits";
  EXPECT_EQ(log.Count("[capture] <uninstall> 'fake' pipeline still processing datas, waiting for finish"), 1u);
  EXPECT_EQ(log.Count("[capture] uninstall 'fake' end"), 0u);

  service_->pipeline()->removeProcessingData(item);
  ASSERT_EQ(service_->uninstalls().size(), 1u);
  // The module passed was the disabled one, but the removal receives the entry found in the
  // configuration current at idle time.
  EXPECT_EQ(service_->uninstalls()[0], ModuleIn(config_, "faketype")) << "looked up again in the current configuration";
  EXPECT_EQ(log.Count("[capture] <onPipelineStateChanged> 'fake' pipeline is idle, now starting uninstall"), 1u);
  EXPECT_TRUE(service_->isUninstalled());
}

// The new configuration no longer has "faketype", so the idle lookup fails and the module given to
// uninstall is used, with no "not found" warning.
TEST_F(CaptureBaseTest, DeferredUninstallSurvivesItsCollectorDisappearing) {
  auto item = InstallBusy();
  auto given = Module("faketype", false);
  service_->uninstall(given);
  // The configuration that dropped the collector is published before the
  // in-flight work ends.
  options_->setRemoteConfig(ConfigFromJson(R"({"collectors": [{"name": "other", "enable": true}]})"));
  LogCapture log;
  service_->pipeline()->removeProcessingData(item);
  ASSERT_EQ(service_->uninstalls().size(), 1u);
  EXPECT_EQ(service_->uninstalls()[0], given) << "the module given to uninstall is remembered";
  EXPECT_EQ(log.Count("associated config module not found"), 0u);
}

// The last in-flight item ends on another thread right after uninstall found
// the pipeline busy (reproduced here by ending it from inside the busy
// check): the idle notice must still run the removal with the given module.
class EndsWorkWhileCheckedPipeline : public TVKCapturePipelineBase {
 public:
  using TVKCapturePipelineBase::TVKCapturePipelineBase;
  // Ends the held item inside the busy check, so the idle notice arrives while uninstall is still
  // deciding to defer.
  bool isProcessingData() override {
    const bool busy = TVKCapturePipelineBase::isProcessingData();
    if (busy && item) removeProcessingData(std::exchange(item, nullptr));
    return busy;
  }
  std::shared_ptr<int> item;
};

// The removal must run exactly once with the given module. The later add-and-remove cycle shows
// the pending uninstall was consumed and not left behind.
TEST_F(CaptureBaseTest, WorkEndingDuringTheBusyCheckStillRunsTheRemovalOnce) {
  auto pipeline = std::make_shared<EndsWorkWhileCheckedPipeline>(options_, nullptr);
  auto service = std::make_shared<FakeService>(options_, pipeline, FakeService::Options{"fake", "faketype"});
  service->install(Module("faketype", true));
  pipeline->item = std::make_shared<int>(1);
  pipeline->addProcessingData(pipeline->item);
  // The collector is already gone from the published configuration.
  options_->setRemoteConfig(ConfigFromJson(R"({"collectors": []})"));
  auto given = TVKModuleConfig::invalidModule("fake");
  LogCapture log;
  service->uninstall(given);
  ASSERT_EQ(service->uninstalls().size(), 1u);
  EXPECT_EQ(service->uninstalls()[0], given);
  EXPECT_EQ(log.Count("associated config module not found"), 0u);
  // Nothing is left over for a later idle notice.
  auto later = std::make_shared<int>(2);
  pipeline->addProcessingData(later);
  pipeline->removeProcessingData(later);
  EXPECT_EQ(service->uninstalls().size(), 1u);
}

// No module is given and no configuration exists, so the idle notice only warns and the service
// stays uninstalled.
TEST_F(CaptureBaseTest, DeferredUninstallWithoutAnyModuleOnlyWarns) {
  auto item = InstallBusy();
  service_->uninstall(nullptr);
  options_->setRemoteConfig(nullptr);
  LogCapture log;
  service_->pipeline()->removeProcessingData(item);
  EXPECT_TRUE(service_->uninstalls().empty());
  EXPECT_EQ(log.Count("[capture] <onPipelineStateChanged> 'fake''s associated config module not found"), 1u);
  EXPECT_TRUE(service_->isUninstalled());
}

// An install between the uninstall and idle time cancels the pending removal. The notice sees a
// running service and skips it, and later notices do nothing either.
TEST_F(CaptureBaseTest, ReinstalledBeforeIdleTheIdleNoticeSkips) {
  auto item = InstallBusy();
  service_->uninstall(Module("faketype", false));
  service_->install(Module("faketype", true));
  EXPECT_TRUE(service_->isInstalled());
  EXPECT_TRUE(service_->pipeline()->enabled());
  LogCapture log;
  service_->pipeline()->removeProcessingData(item);
  EXPECT_TRUE(service_->uninstalls().empty());
  EXPECT_EQ(log.Count("[capture] <onPipelineStateChanged> 'fake' capture service is running, skip"), 1u);

  // The abandoned uninstall is forgotten: a later idle notice while
  // installed and running does nothing either.
  service_->pipeline()->addProcessingData(item);
  service_->pipeline()->removeProcessingData(item);
  EXPECT_TRUE(service_->uninstalls().empty());
}

// The agent switch turned off while installed makes the idle notice run the removal with the
// configured module, yet the status stays TVK_INSTALLED.
TEST_F(CaptureBaseTest, IdleWhileInstalledButAgentDisabledRunsRemoval) {
  auto item = InstallBusy();
  options_->setEnable(false);
  LogCapture log;
  service_->pipeline()->removeProcessingData(item);
  EXPECT_EQ(log.Count("[capture] 'fake' is Disabled. status: TVK_INSTALLED, global status: Disabled"), 1u);
  ASSERT_EQ(service_->uninstalls().size(), 1u);
  EXPECT_EQ(service_->uninstalls()[0], ModuleIn(config_, "faketype"));
  EXPECT_TRUE(service_->isInstalled()) << "the notice does not change the status";
}

// Adding an item makes the pipeline busy, and a notice whose state is not idle is logged and
// ignored.
TEST_F(CaptureBaseTest, BusyNoticesAreSkipped) {
  service_->install(Module("faketype", true));
  LogCapture log;
  service_->pipeline()->addProcessingData(std::make_shared<int>(1));
  EXPECT_EQ(log.Count("[capture] <onPipelineStateChanged> 'fake' state is not TVK_PROCESS_IDLE, skip"), 1u);
  EXPECT_TRUE(service_->uninstalls().empty());
}

// uninstall(nullptr) forces the idle lookup. With both entries present the type "faketype" wins,
// and with only "fake" the name is used.
TEST_F(CaptureBaseTest, ModuleFoundByTypeFirstThenByName) {
  const struct {
    const char* collectors;
    const char* expected_key;
  } kCases[] = {
      {R"([{"name": "fake", "enable": true}, {"name": "faketype", "enable": true}])", "faketype"},
      {R"([{"name": "fake", "enable": true}])", "fake"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.collectors);
    auto config = ConfigFromJson(std::string(R"({"collectors": )") + c.collectors + "}");
    options_->setRemoteConfig(config);
    auto service = FakeService::Make(options_, {"fake", "faketype"});
    service->install(Module("x", true));
    auto item = std::make_shared<int>(1);
    service->pipeline()->addProcessingData(item);
    service->uninstall(nullptr);
    service->pipeline()->removeProcessingData(item);
    ASSERT_EQ(service->uninstalls().size(), 1u);
    EXPECT_EQ(service->uninstalls()[0], ModuleIn(config, c.expected_key));
  }
}

// The one lookup that the idle notice and the capture manager share.
TEST_F(CaptureBaseTest, FindModuleConfigLooksUpTheTypeThenTheName) {
  // Both a name entry and a type entry are present, so which one wins shows the lookup order.
  const char* kBoth = R"({"collectors": [{"name": "fake", "enable": true}, {"name": "faketype", "enable": true}]})";
  const struct {
    const char* app_json;  // nullptr: no configuration
    std::optional<std::string> type;
    const char* expected_key;  // nullptr: no module
  } kCases[] = {
      {nullptr, "faketype", nullptr},
      {R"({"enable": true})", "faketype", nullptr},
      {R"({"collectors": []})", "faketype", nullptr},
      {kBoth, "faketype", "faketype"},
      {R"({"collectors": [{"name": "fake", "enable": false}]})", "faketype", "fake"},
      {R"({"collectors": [{"name": "other", "enable": true}]})", "faketype", nullptr},
      {kBoth, std::nullopt, "fake"},
      {R"({"collectors": [{"name": "faketype", "enable": true}]})", std::nullopt, nullptr},
  };
  // Traced cases: no configuration, no collectors or an empty list give null. A disabled entry is
  // still found. With no type, only the name "fake" can match, so a lone "faketype" entry gives
  // null.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.app_json ? c.app_json : "(no configuration)") + " type " + c.type.value_or("(none)"));
    auto config = c.app_json ? ConfigFromJson(c.app_json) : nullptr;
    auto service = FakeService::Make(options_, {"fake", c.type});
    auto module = service->findModuleConfig(config);
    if (c.expected_key) {
      ASSERT_NE(module, nullptr);
      EXPECT_EQ(module, ModuleIn(config, c.expected_key));
    } else {
      EXPECT_EQ(module, nullptr);
    }
  }
}

// enabled() needs both TVK_INSTALLED and the agent switch. Each false answer logs the status and
// the global status.
TEST_F(CaptureBaseTest, EnabledNeedsInstallAndTheAgentSwitch) {
  LogCapture log;
  EXPECT_FALSE(service_->enabled());
  EXPECT_EQ(log.Count("[capture] 'fake' is Disabled. status: TVK_UNINSTALLED, global status: Enabled"), 1u);
  service_->install(Module("faketype", true));
  EXPECT_TRUE(service_->enabled());
  options_->setEnable(false);
  EXPECT_FALSE(service_->enabled());
  EXPECT_EQ(log.Count("[capture] 'fake' is Disabled. status: TVK_INSTALLED, global status: Disabled"), 1u);
  // Sets the status directly without running any uninstall work.
  service_->setFeatureStatusForTest(TVK_UNINSTALLED);
  EXPECT_TRUE(service_->isUninstalled());
}

// Without a pipeline nothing can be in flight, so install and uninstall each run their work
// immediately.
TEST_F(CaptureBaseTest, AServiceWithoutPipelineNeverDefers) {
  auto bare = FakeService::Make(options_, {"bare", "baretype", /*with_pipeline=*/false});
  EXPECT_EQ(bare->pipeline(), nullptr);
  bare->install(Module("baretype", true));
  EXPECT_TRUE(bare->isInstalled());
  EXPECT_EQ(bare->installs().size(), 1u);
  bare->onModuleConfigChanged(Module("baretype", true));  // nothing to forward to
  bare->uninstall(Module("baretype", false));
  EXPECT_TRUE(bare->isUninstalled());
  EXPECT_EQ(bare->uninstalls().size(), 1u);
}

// The fake records each module forwarded by onModuleConfigChanged, and the recorded module must be
// the same object.
TEST_F(CaptureBaseTest, ModuleChangesReachThePipeline) {
  auto module = Module("faketype", true);
  service_->onModuleConfigChanged(module);
  ASSERT_EQ(service_->moduleChanges().size(), 1u);
  EXPECT_EQ(service_->moduleChanges()[0], module);
}

}  // namespace
