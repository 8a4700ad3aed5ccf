// TVKZarnPluginProtocol is what every performance-monitor plugin answers
// to; TVKZarnPlugin is the base class the plugins derive from (crash-block
// "VexilCrashBlock", memory statistics "MemoryStat", frame rate
// "FPSMonitor"). The base class keeps a configuration and a weakly held
// listener and tells the listener about start, stop, destroy and issues;
// subclasses override and call the base behaviour.
//
// Plugins are owned through std::shared_ptr (a builder holds them so).
// getTag() stands for the plugin class's tag: every subclass answers the
// same text for all its objects; the base class has none.
//
// Thread safety: a plugin is set up and driven from one thread at a time
// (the host's thread for set-up); the listener is called on the thread the
// plugin reports from.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tarvo/export.h"
#include "tarvo/zarn/TVKZarnIssue.h"
#include "tarvo/zarn/TVKZarnPluginConfig.h"
#include "tarvo/zarn/TVKZarnPluginListenerDelegate.h"

class TARVO_EXPORT TVKZarnPluginProtocol {
 public:
  virtual ~TVKZarnPluginProtocol();

  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual void destroy() = 0;
  virtual void setupPluginListener(const std::weak_ptr<TVKZarnPluginListenerDelegate>& listener) = 0;
  virtual void reportIssue(const std::shared_ptr<TVKZarnIssue>& issue) = 0;
  virtual void reportIssueCompleteWithIssue(const std::shared_ptr<TVKZarnIssue>& issue, bool success) = 0;
  // The plugin class's tag: the key by which the root finds the plugin and
  // by which issues name their owner.
  virtual std::optional<std::string> getTag() const = 0;
};

class TARVO_EXPORT TVKZarnPlugin : public TVKZarnPluginProtocol,
                                   public std::enable_shared_from_this<TVKZarnPlugin> {
 public:
  TVKZarnPlugin();
  ~TVKZarnPlugin() override;

  // Calls the listener's onStart() with this plugin; answers true.
  bool start() override;
  // Call onStop() / onDestroy() the same way.
  void stop() override;
  void destroy() override;
  void setupPluginListener(const std::weak_ptr<TVKZarnPluginListenerDelegate>& listener) override;
  // Hands the issue to the listener's onReportIssue(); nothing without one.
  void reportIssue(const std::shared_ptr<TVKZarnIssue>& issue) override;
  // The base class handles no outcome: logs an error and does nothing.
  void reportIssueCompleteWithIssue(const std::shared_ptr<TVKZarnIssue>& issue, bool success) override;
  // The base class has no tag: logs an error and answers nullopt.
  std::optional<std::string> getTag() const override;

  const std::shared_ptr<TVKZarnPluginConfig>& pluginConfig() const { return plugin_config_; }
  void setPluginConfig(std::shared_ptr<TVKZarnPluginConfig> config) { plugin_config_ = std::move(config); }
  // The listener while its owner keeps it, else null.
  std::shared_ptr<TVKZarnPluginListenerDelegate> pluginListener() const { return plugin_listener_.lock(); }
  void setPluginListener(const std::weak_ptr<TVKZarnPluginListenerDelegate>& listener) { plugin_listener_ = listener; }

 private:
  std::shared_ptr<TVKZarnPluginConfig> plugin_config_;
  std::weak_ptr<TVKZarnPluginListenerDelegate> plugin_listener_;
};
