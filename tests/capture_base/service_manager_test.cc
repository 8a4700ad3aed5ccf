/*
 * Tests how TVKCaptureServiceManager installs, updates and uninstalls the services of a
 * TVKCaptureRegistry from a remote configuration's collectors. The fixture registers fakes first
 * and then the built-in services, which gives twelve names. Start puts the configuration on the
 * options before initialising and installing the manager. A collector is matched by capture type,
 * and by capture name when the type is not listed. Config changes install newly enabled services,
 * uninstall disabled or dropped ones, and hand the new module to the pipeline of each service that
 * stays. An application-level "enable": false uninstalls every service that has a module.
 */
#include "capture/manager/TVKCaptureServiceManager.h"

#include <gtest/gtest.h>

#include <map>

#include "capture/custom/TVKCaptureCustomServices.h"
#include "capture/manager/TVKCaptureRegistry.h"
#include "capture_test_support.h"

namespace {

using tvk_capture_test::ConfigFromJson;
using tvk_capture_test::FakeService;
using tvk_capture_test::LogCapture;
using tvk_capture_test::ModuleIn;
using tvk_capture_test::VerboseLogging;

// The registry of a start: the built-in services and fakes standing in for
// the network, crash, view and network-state services (registered first, so
// they keep their names against the built-in ones).
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = TVKOptions::options();
    options_->setEnable(true);
    registry_ = std::make_shared<TVKCaptureRegistry>();
    // The fakes come first: a registry keeps the first service of a name.
    for (auto [name, type] : std::vector<std::pair<const char*, const char*>>{
             {"CaptureURLSession", "network"},
             {"CaptureURLConnection", "network"},
             {"crash", "crash"},
             {"view", "view"},
             {"CaptureNetState", "statechange"}}) {  // no reachability monitor thread here
      // Every fake gets a capture type; StopWithAnUnchangedConfiguration dereferences it.
      fakes_[name] = FakeService::Make(options_, {name, type});
      registry_->addCaptureService(fakes_[name]);
    }
    // Adds the built-in services. Those named like a fake are refused, leaving five fakes and
    // seven built-ins (customevent, customlog, custommetric, coollaunch, CaptureAppState,
    // CaptureAction, wkwebview).
    registry_->addCaptureServiceAutomatic(options_, nullptr);
    manager_ = std::make_shared<TVKCaptureServiceManager>();
  }

  // Sets the configuration on the options and initialises the manager.
  void Start(const std::string& app_json) {
    config_ = ConfigFromJson(app_json);
    // Set before initWithOptions and install(), which takes no configuration, so the tests rely on
    // it reading the one on the options.
    options_->setRemoteConfig(config_);
    manager_->initWithOptions(options_, registry_);
    manager_->install();
  }

  std::map<std::string, bool> InstalledStates() const {
    std::map<std::string, bool> out;
    // Maps every registered name to whether that service is installed, so one comparison covers
    // all twelve.
    for (const auto& [name, service] : registry_->getCaptureServices()) out[name] = service->isInstalled();
    return out;
  }

  VerboseLogging verbose_;
  std::shared_ptr<TVKOptions> options_;
  std::shared_ptr<TVKCaptureRegistry> registry_;
  std::map<std::string, std::shared_ptr<FakeService>> fakes_;
  std::shared_ptr<TVKCaptureServiceManager> manager_;
  // Kept so that ModuleIn can check a service was given the very module object the configuration
  // holds.
  std::shared_ptr<const TVKRemoteConfig> config_;
};

// Lists an enabled collector for each capture type among the twelve registered services.
const char* kAllOn = R"({"collectors": [
  {"name": "network", "enable": true}, {"name": "crash", "enable": true},
  {"name": "view", "enable": true}, {"name": "custom", "enable": true},
  {"name": "launch", "enable": true}, {"name": "statechange", "enable": true},
  {"name": "action", "enable": true}, {"name": "h5", "enable": true}]})";

TEST_F(ServiceManagerTest, OnlyNetworkPresentInstallsExactlyTheNetworkServices) {
  LogCapture log;
  Start(R"({"collectors": [{"name": "network", "enable": true}]})");
  std::map<std::string, bool> expected = {
      {"CaptureURLSession", true}, {"CaptureURLConnection", true}, {"crash", false},      {"view", false},
      {"customevent", false},      {"customlog", false},           {"custommetric", false}, {"coollaunch", false},
      {"CaptureAppState", false},  {"CaptureNetState", false},     {"CaptureAction", false}, {"wkwebview", false}};
  EXPECT_EQ(InstalledStates(), expected);
  // Compared as pointers: the service gets the configuration's own module object.
  EXPECT_EQ(fakes_["CaptureURLSession"]->installs()[0], ModuleIn(config_, "network"));
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"crash", "crash"}, {"view", "view"}, {"customevent", "custom"}, {"customlog", "custom"},
           {"custommetric", "custom"}, {"coollaunch", "launch"}, {"CaptureAppState", "statechange"},
           {"CaptureNetState", "statechange"}, {"CaptureAction", "action"}, {"wkwebview", "h5"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(log.Count("[CaptureServiceManager] capture '" + name + "' not found module config by capture type: " + type),
              1u);
  }
  // Ten lines: one for each of the twelve services except the two with type "network".
  EXPECT_EQ(log.Count("not found module config"), 10u);
  EXPECT_EQ(log.Count("[CaptureServiceManager] start install 'CaptureURLSession'"), 1u);
  EXPECT_EQ(log.Count("[CaptureServiceManager] end install 'CaptureURLConnection'"), 1u);
}

TEST_F(ServiceManagerTest, ACollectorKeyedByCaptureNameIsUsedWhenTheTypeIsMissing) {
  Start(R"({"collectors": [{"name": "CaptureURLSession", "enable": true}]})");
  EXPECT_TRUE(fakes_["CaptureURLSession"]->isInstalled());
  // Its type is not listed and its name is not a collector, so it stays out.
  EXPECT_FALSE(fakes_["CaptureURLConnection"]->isInstalled());
  EXPECT_EQ(fakes_["CaptureURLSession"]->installs()[0], ModuleIn(config_, "CaptureURLSession"));
}

TEST_F(ServiceManagerTest, TheTypeWinsOverTheName) {
  Start(R"({"collectors": [{"name": "network", "enable": false}, {"name": "CaptureURLSession", "enable": true}]})");
  // The disabled "network" entry is chosen even though an enabled entry names the service
  // directly.
  EXPECT_FALSE(fakes_["CaptureURLSession"]->isInstalled());
}

TEST_F(ServiceManagerTest, DisabledModulesAreNotInstalledAtStart) {
  Start(R"({"collectors": [{"name": "network", "enable": false}, {"name": "custom", "enable": true}]})");
  EXPECT_FALSE(fakes_["CaptureURLSession"]->isInstalled());
  // One enabled "custom" collector installs all three custom services, matched by type.
  EXPECT_TRUE(TVKCaptureCustomLogService::shared()->isInstalled());
  EXPECT_TRUE(registry_->getCaptureServices().at("customevent")->isInstalled());
}

TEST_F(ServiceManagerTest, AChangeDroppingACollectorUninstallsWithTheInvalidModule) {
  Start(kAllOn);
  LogCapture log;
  auto change = ConfigFromJson(R"({"collectors": [
    {"name": "network", "enable": true}, {"name": "view", "enable": true}, {"name": "custom", "enable": true}]})");
  manager_->onConfigChanged(change);
  auto crash = fakes_["crash"];
  EXPECT_TRUE(crash->isUninstalled());
  ASSERT_EQ(crash->uninstalls().size(), 1u);
  EXPECT_EQ(crash->uninstalls()[0]->name(), "crash");
  EXPECT_FALSE(crash->uninstalls()[0]->enable());
  // The module given to uninstall is made for the dropped collector: its name, disabled and sample
  // 0. It is not taken from any configuration.
  EXPECT_EQ(crash->uninstalls()[0]->sample(), 0);
  // The services still listed were told about their module, not reinstalled.
  EXPECT_TRUE(fakes_["view"]->isInstalled());
  EXPECT_EQ(fakes_["view"]->installs().size(), 1u);
  // The view service still has one install and one module change, sent through its recording
  // pipeline.
  ASSERT_EQ(fakes_["view"]->moduleChanges().size(), 1u);
  EXPECT_EQ(fakes_["view"]->moduleChanges()[0], ModuleIn(change, "view"));
  EXPECT_EQ(log.Count("[CaptureServiceManager] <onConfigChanged> start onConfigChanged 'view'"), 1u);
  EXPECT_EQ(log.Count("[CaptureServiceManager] <onConfigChanged> start uninstall 'crash'"), 0u) << "a missing module uninstalls without the manager's line";

  // Dropped again while not installed: nothing happens.
  manager_->onConfigChanged(change);
  // Already uninstalled, so a second drop sends nothing.
  EXPECT_EQ(crash->uninstalls().size(), 1u);
}

TEST_F(ServiceManagerTest, AChangeInstallsNewlyEnabledAndUninstallsDisabledModules) {
  Start(R"({"collectors": [{"name": "network", "enable": true}, {"name": "crash", "enable": false}]})");
  EXPECT_FALSE(fakes_["crash"]->isInstalled());
  LogCapture log;
  auto change = ConfigFromJson(R"({"collectors": [{"name": "network", "enable": false}, {"name": "crash", "enable": true}]})");
  manager_->onConfigChanged(change);
  EXPECT_TRUE(fakes_["crash"]->isInstalled());
  EXPECT_EQ(log.Count("[CaptureServiceManager] <onConfigChanged> start install 'crash'"), 1u);
  EXPECT_TRUE(fakes_["CaptureURLSession"]->isUninstalled());
  ASSERT_EQ(fakes_["CaptureURLSession"]->uninstalls().size(), 1u);
  // Here the disabled module from the change itself is passed, unlike a dropped collector.
  EXPECT_EQ(fakes_["CaptureURLSession"]->uninstalls()[0], ModuleIn(change, "network"));
  EXPECT_EQ(log.Count("[CaptureServiceManager] <onConfigChanged> start uninstall 'CaptureURLSession'"), 1u);
}

TEST_F(ServiceManagerTest, DisablingTheApplicationUninstallsEveryServiceWithAModule) {
  Start(R"({"collectors": [{"name": "network", "enable": true}, {"name": "crash", "enable": true},
                           {"name": "custom", "enable": false}]})");
  LogCapture log;
  // The application switch overrides collectors that are enabled: every service with a module is
  // uninstalled.
  manager_->onConfigChanged(ConfigFromJson(R"({"enable": false, "collectors": [
    {"name": "network", "enable": true}, {"name": "crash", "enable": true}, {"name": "custom", "enable": true}]})"));
  for (const auto& [name, installed] : InstalledStates()) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(installed);
  }
  for (const char* name : {"CaptureURLSession", "CaptureURLConnection", "crash"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fakes_[name]->uninstalls().size(), 1u);
  }
  // The custom services have a module but were not installed: they are sent
  // uninstall and warn.
  for (const char* name : {"customevent", "customlog", "custommetric"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(log.Count(std::string("[CaptureServiceManager] <onConfigChanged> start uninstall '") + name + "'"), 1u);
    // They are sent uninstall although never installed, and warn about their status.
    EXPECT_EQ(log.Count(std::string("[capture] '") + name + "' status is not TVK_INSTALLED"), 1u);
  }
  // "view" has no module and was not installed: nothing at all.
  EXPECT_EQ(log.Count("'view'"), 0u);
  EXPECT_TRUE(fakes_["view"]->uninstalls().empty());
}

TEST_F(ServiceManagerTest, StopWithAnUnchangedConfigurationKeepsServicesInstalled) {
  Start(kAllOn);
  const auto before = InstalledStates();
  for (const auto& [name, installed] : before) EXPECT_TRUE(installed) << name;
  // With the configuration unchanged, uninstall() leaves every service installed and hands each
  // fake its module once more.
  manager_->uninstall();
  EXPECT_EQ(InstalledStates(), before);
  for (const auto& [name, fake] : fakes_) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fake->uninstalls().empty());
    EXPECT_EQ(fake->installs().size(), 1u);
    ASSERT_EQ(fake->moduleChanges().size(), 1u);
    // Each fake's type names its collector in kAllOn.
    EXPECT_EQ(fake->moduleChanges()[0], ModuleIn(config_, *fake->captureType()));
  }
}

TEST_F(ServiceManagerTest, ConfigurationsWithoutCollectorsChangeNothing) {
  Start(kAllOn);
  const auto before = InstalledStates();
  for (const char* json : {R"({"enable": false})", R"({"enable": true})"}) {
    SCOPED_TRACE(json);
    manager_->onConfigChanged(ConfigFromJson(json));
    manager_->install(ConfigFromJson(json));
  }
  // Neither a null configuration nor one without an application document changes anything.
  manager_->onConfigChanged(nullptr);
  manager_->onConfigChanged(TVKRemoteConfig::config());  // no application document
  manager_->install(nullptr);
  EXPECT_EQ(InstalledStates(), before);
  for (const auto& [name, fake] : fakes_) {
    EXPECT_TRUE(fake->uninstalls().empty()) << name;
    EXPECT_TRUE(fake->moduleChanges().empty()) << name;
  }

  // Nothing installs from an empty collectors list either.
  auto fresh = std::make_shared<TVKCaptureServiceManager>();
  auto other = std::make_shared<TVKCaptureRegistry>();
  auto service = FakeService::Make(options_, {"crash", "crash"});
  other->addCaptureService(service);
  fresh->initWithOptions(options_, other);
  fresh->install(ConfigFromJson(R"({"collectors": []})"));
  EXPECT_FALSE(service->isInstalled());
}

TEST_F(ServiceManagerTest, AServiceWithoutCaptureTypeIsSkipped) {
  auto untyped = FakeService::Make(options_, {"untyped", std::nullopt});
  registry_->addCaptureService(untyped);
  LogCapture log;
  Start(R"({"collectors": [{"name": "untyped", "enable": true}]})");
  // A service without a type is not matched by name either, and one line is logged.
  EXPECT_FALSE(untyped->isInstalled());
  EXPECT_EQ(log.Count("[CaptureServiceManager] capture not responds to captureType"), 1u);
  untyped->install(tvk_capture_test::Module("untyped", true));
  // Installed by hand, it is also skipped by the application-wide uninstall.
  manager_->onConfigChanged(ConfigFromJson(R"({"enable": false, "collectors": [{"name": "untyped", "enable": true}]})"));
  EXPECT_TRUE(untyped->isInstalled()) << "change handling skips it too";
}

TEST_F(ServiceManagerTest, RegistryKeepsTheFirstServiceOfAName) {
  EXPECT_TRUE(TVKCaptureRegistry().getCaptureServices().empty()) << "a new registry is empty";
  auto registry = registry_->getCaptureServices();
  EXPECT_EQ(registry.size(), 12u);
  for (const char* name : {"customevent", "customlog", "custommetric"}) EXPECT_TRUE(registry.count(name)) << name;
  // SetUp's instances are the ones made last, so these are still equal to shared().
  EXPECT_EQ(registry.at("customlog"), TVKCaptureCustomLogService::shared());
  EXPECT_EQ(registry.at("customevent"), TVKCaptureCustomEventService::shared());
  EXPECT_EQ(registry.at("custommetric"), TVKCaptureCustomMetricService::shared());

  LogCapture log;
  auto impostor = FakeService::Make(options_, {"crash", "crash"});
  registry_->addCaptureService(impostor);
  EXPECT_EQ(log.Count("[options] 'crash' has already added to CaptureService"), 1u);
  // A second service with a taken name is refused with a log line; the first one stays.
  EXPECT_EQ(registry_->getCaptureServices().at("crash"), fakes_["crash"]);
  registry_->addCaptureService(nullptr);
  // Null is ignored and the count stays at twelve.
  EXPECT_EQ(registry_->getCaptureServices().size(), 12u);

  auto fresh = FakeService::Make(options_, {"fresh", "fresh"});
  registry_->addCaptureService(fresh);
  EXPECT_EQ(log.Count("[options] added fresh to CaptureService"), 1u);
  EXPECT_EQ(registry_->captureService("fresh"), fresh);
}

// How the facade reaches a service: by capture name and class.
TEST_F(ServiceManagerTest, RegistryAnswersAServiceByNameAndClass) {
  auto log = registry_->captureService<TVKCaptureCustomLogService>(kTVKCaptureCustomLogName);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->captureName(), "customlog");
  EXPECT_EQ(registry_->captureService(kTVKCaptureCustomLogName), log);
  EXPECT_NE(registry_->captureService<TVKCaptureCustomEventService>(kTVKCaptureCustomEventName), nullptr);
  EXPECT_NE(registry_->captureService<TVKCaptureCustomMetricService>(kTVKCaptureCustomMetricName), nullptr);
  // The typed lookup gives null when the service under that name is of another class.
  EXPECT_EQ(registry_->captureService<TVKCaptureCustomEventService>(kTVKCaptureCustomLogName), nullptr)
      << "another class under the name";
  EXPECT_EQ(registry_->captureService("missing"), nullptr);

  // A newer instance made elsewhere changes shared(), not the registry.
  auto newer = TVKCaptureCustomLogService::captureService(options_, nullptr);
  EXPECT_EQ(TVKCaptureCustomLogService::shared(), newer);
  EXPECT_EQ(registry_->captureService<TVKCaptureCustomLogService>(kTVKCaptureCustomLogName), log);
}

TEST_F(ServiceManagerTest, SharedManagerIsOneObject) {
  EXPECT_EQ(TVKCaptureServiceManager::shared(), TVKCaptureServiceManager::shared());
  EXPECT_EQ(manager_->captureName(), "");
  // The manager has no registry before init, so its list is empty.
  EXPECT_TRUE(manager_->captureServices().empty()) << "before initWithOptions";
  manager_->initWithOptions(options_, registry_);
  EXPECT_EQ(manager_->options(), options_);
  EXPECT_EQ(manager_->captureServices().size(), 12u);
  // The manager reads the registry itself, not a copy taken at init.
  registry_->addCaptureService(FakeService::Make(options_, {"late", "late"}));
  // The manager reads the registry live, so a service added after init shows up.
  EXPECT_EQ(manager_->captureServices().size(), 13u);
}

}  // namespace
