// VexilBuilder collects the plugins a host hands to the performance
// monitor's root (TVKZarn::addVexilBuilder) and the listener every one of
// them receives. A plugin object is held at most once; the set's order
// carries no meaning.
//
// Thread safety: set up on one thread before it is handed to the root.
#pragma once

#include <memory>
#include <set>

#include "tarvo/export.h"
#include "tarvo/zarn/TVKZarnPlugin.h"
#include "tarvo/zarn/TVKZarnPluginListenerDelegate.h"

class TARVO_EXPORT VexilBuilder {
 public:
  using PluginSet = std::set<std::shared_ptr<TVKZarnPlugin>>;

  VexilBuilder();
  ~VexilBuilder();

  // Adds the plugin (once); a null plugin is logged and ignored.
  void addPlugin(const std::shared_ptr<TVKZarnPlugin>& plugin);
  // The builder's own set, not a copy.
  PluginSet& getPlugins() { return plugins_; }
  const PluginSet& plugins() const { return plugins_; }
  void setPlugins(PluginSet plugins) { plugins_ = std::move(plugins); }

  std::shared_ptr<TVKZarnPluginListenerDelegate> pluginListener() const { return plugin_listener_.lock(); }
  const std::weak_ptr<TVKZarnPluginListenerDelegate>& weakPluginListener() const { return plugin_listener_; }
  void setPluginListener(const std::weak_ptr<TVKZarnPluginListenerDelegate>& listener) { plugin_listener_ = listener; }

 private:
  PluginSet plugins_;
  std::weak_ptr<TVKZarnPluginListenerDelegate> plugin_listener_;
};
