/*
 * Holds the process's single monitor object: it keeps the current VexilBuilder behind a mutex,
 * runs plugin start, stop, listener setup and tag lookup over that builder's plugins, and forwards
 * the reboot queries to TVKZarnAppRebootAnalyzer. Each operation copies the builder pointer out
 * under the lock and works on the copy without it, so a concurrent setBuilder affects only later
 * calls. The first sharedInstance call also installs the reboot analyzer and runs its reboot
 * check.
 */
#include "tarvo/zarn/TVKZarn.h"

#include <mutex>

#include "Platform/foundation/mutex.h"
#include "monitor/reboot/TVKZarnAppRebootAnalyzer.h"
#include "monitor/shared/TVKZarnAdapter.h"

struct TVKZarn::State {
  mutable plat::Mutex mu;
  std::shared_ptr<VexilBuilder> builder GUARDED_BY(mu);

  // Answers a copy of the pointer, so the builder stays alive for the caller after the lock is
  // released, even if setBuilder replaces it meanwhile.
  std::shared_ptr<VexilBuilder> Builder() const {
    plat::MutexLock lock(mu);
    return builder;
  }
};

TVKZarn& TVKZarn::sharedInstance() {
  static std::once_flag once;
  static TVKZarn* root = nullptr;
  // call_once runs this once, and concurrent first callers wait until the object exists and the
  // analyzer has been installed and checked.
  std::call_once(once, [] {
    root = new TVKZarn();  // lives for the rest of the process
    TVKZarnAppRebootAnalyzer::installAppRebootAnalyzer();
    TVKZarnAppRebootAnalyzer::checkRebootType();
  });
  return *root;
}

TVKZarn::TVKZarn() : state_(new State()) {}
TVKZarn::~TVKZarn() = default;  // never runs: the root is never destroyed

void TVKZarn::addVexilBuilder(const std::shared_ptr<VexilBuilder>& builder) {
  // A null builder is stored too, which clears the current one; then no plugin is told anything.
  setBuilder(builder);
  if (!builder) return;
  // The set is copied so a plugin may change the builder while it is told.
  VexilBuilder::PluginSet plugins = builder->plugins();
  // Each plugin gets the builder's weak listener, so the plugins do not own it.
  for (const auto& plugin : plugins) plugin->setupPluginListener(builder->weakPluginListener());
}

void TVKZarn::startPlugins() {
  std::shared_ptr<VexilBuilder> builder = state_->Builder();
  if (!builder) return;
  VexilBuilder::PluginSet plugins = builder->plugins();
  for (const auto& plugin : plugins) (void)plugin->start();  // each plugin logs its own failure
}

void TVKZarn::stopPlugins() {
  std::shared_ptr<VexilBuilder> builder = state_->Builder();
  if (!builder) return;
  VexilBuilder::PluginSet plugins = builder->plugins();
  for (const auto& plugin : plugins) plugin->stop();
}

// nullopt means no builder is set; an empty set means a builder without plugins.
std::optional<VexilBuilder::PluginSet> TVKZarn::getPlugins() const {
  std::shared_ptr<VexilBuilder> builder = state_->Builder();
  if (!builder) return std::nullopt;
  return builder->plugins();
}

std::shared_ptr<TVKZarnPlugin> TVKZarn::getPluginWithTag(const std::string& tag) const {
  if (std::shared_ptr<VexilBuilder> builder = state_->Builder()) {
    for (const auto& plugin : builder->plugins()) {
      std::optional<std::string> plugin_tag = plugin->getTag();
      // The first plugin in the set's order whose tag matches is answered; plugins that answer no
      // tag never match.
      if (plugin_tag && *plugin_tag == tag) return plugin;
    }
  }
  // Reached both when no builder is set and when no plugin has the tag.
  ZARN_ERROR("Plugin[%s] does not be inited.", tag.c_str());
  return nullptr;
}

void TVKZarn::reportIssueComplete(const std::shared_ptr<TVKZarnIssue>& issue, bool success) {
  if (!issue) {
    ZARN_ERROR("report issue complete without an issue");
    return;
  }
  ZARN_INFO("report issue complete: %s, success: %d", issue->description().c_str(), success ? 1 : 0);
  // The issue is routed by its issueTag; with no plugin of that tag, only the lookup's error is
  // logged.
  if (std::shared_ptr<TVKZarnPlugin> plugin = getPluginWithTag(issue->issueTag)) {
    plugin->reportIssueCompleteWithIssue(issue, success);
  }
}

uint64_t TVKZarn::lastRebootType() const { return TVKZarnAppRebootAnalyzer::lastRebootType(); }
uint64_t TVKZarn::appLaunchTime() const { return TVKZarnAppRebootAnalyzer::appLaunchTime(); }
uint64_t TVKZarn::lastAppLaunchTime() const { return TVKZarnAppRebootAnalyzer::lastAppLaunchTime(); }
void TVKZarn::setUserScene(const std::string& scene) { TVKZarnAppRebootAnalyzer::setUserScene(scene); }
std::string TVKZarn::userSceneOfLastRun() const { return TVKZarnAppRebootAnalyzer::userSceneOfLastRun(); }
bool TVKZarn::isAfterLastLaunchUserRebootDevice() const {
  return TVKZarnAppRebootAnalyzer::isAfterLastLaunchUserRebootDevice();
}
bool TVKZarn::checkXPCReboot() const { return TVKZarnAppRebootAnalyzer::checkXPCReboot(); }
void TVKZarn::notifyAppBackgroundFetch() { TVKZarnAppRebootAnalyzer::notifyAppBackgroundFetch(); }
void TVKZarn::notifyAppWillSuspend() { TVKZarnAppRebootAnalyzer::notifyAppWillSuspend(); }

std::shared_ptr<VexilBuilder> TVKZarn::builder() const { return state_->Builder(); }

void TVKZarn::setBuilder(const std::shared_ptr<VexilBuilder>& builder) {
  plat::MutexLock lock(state_->mu);
  state_->builder = builder;
}
