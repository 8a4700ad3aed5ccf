/*
 * Default bodies for the plugin classes. A plugin's start, stop, destroy and reportIssue only pass
 * the plugin or the issue on to the listener read through pluginListener(), and do nothing when
 * there is none; issue completion and the tag are left to subclasses, and the base versions only
 * log. VexilBuilder collects plugins and turns away a null one.
 */
#include "tarvo/zarn/TVKZarnPlugin.h"

#include "monitor/shared/TVKZarnAdapter.h"
#include "tarvo/zarn/TVKZarnIssue.h"
#include "tarvo/zarn/TVKZarnPluginConfig.h"
#include "tarvo/zarn/TVKZarnPluginListenerDelegate.h"
#include "tarvo/zarn/TVKZarnReportStrategyDelegate.h"
#include "tarvo/zarn/VexilBuilder.h"

std::string TVKZarnIssue::description() const {
  return tvk_zarn_format("[issueTag : %s] [issueID : %s] [dataType : %d] [reportType : %d]", issueTag.c_str(),
                         issueID.c_str(), static_cast<int>(dataType), static_cast<int>(reportType));
}

TVKZarnPluginConfig::~TVKZarnPluginConfig() = default;

TVKZarnPluginListenerDelegate::~TVKZarnPluginListenerDelegate() = default;
void TVKZarnPluginListenerDelegate::onStart(TVKZarnPlugin&) {}
void TVKZarnPluginListenerDelegate::onStop(TVKZarnPlugin&) {}
void TVKZarnPluginListenerDelegate::onDestroy(TVKZarnPlugin&) {}

TVKZarnReportStrategyDelegate::~TVKZarnReportStrategyDelegate() = default;

TVKZarnPluginProtocol::~TVKZarnPluginProtocol() = default;

TVKZarnPlugin::TVKZarnPlugin() = default;
TVKZarnPlugin::~TVKZarnPlugin() = default;

bool TVKZarnPlugin::start() {
  if (auto listener = pluginListener()) listener->onStart(*this);
  // Always true: the base start has no step that can fail.
  return true;
}

void TVKZarnPlugin::stop() {
  if (auto listener = pluginListener()) listener->onStop(*this);
}

void TVKZarnPlugin::destroy() {
  if (auto listener = pluginListener()) listener->onDestroy(*this);
}

void TVKZarnPlugin::setupPluginListener(const std::weak_ptr<TVKZarnPluginListenerDelegate>& listener) {
  setPluginListener(listener);
}

void TVKZarnPlugin::reportIssue(const std::shared_ptr<TVKZarnIssue>& issue) {
  if (auto listener = pluginListener()) listener->onReportIssue(issue);
}

void TVKZarnPlugin::reportIssueCompleteWithIssue(const std::shared_ptr<TVKZarnIssue>&, bool) {
  ZARN_ERROR("base class not deal with this");
}

// With no tag, a base plugin is never found by TVKZarn::getPluginWithTag.
std::optional<std::string> TVKZarnPlugin::getTag() const {
  ZARN_ERROR("base class has no tag");
  return std::nullopt;
}

VexilBuilder::VexilBuilder() = default;
VexilBuilder::~VexilBuilder() = default;

void VexilBuilder::addPlugin(const std::shared_ptr<TVKZarnPlugin>& plugin) {
  if (!plugin) {
    ZARN_ERROR("plugin is nil");
    return;
  }
  plugins_.insert(plugin);
}
