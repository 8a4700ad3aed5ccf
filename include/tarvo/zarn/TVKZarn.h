// TVKZarn is the root of the performance monitor's plugins: it keeps the
// host's VexilBuilder, starts and stops its plugins, finds a plugin by tag,
// routes upload outcomes back to the plugin that made the issue and passes
// questions about the previous run through to the reboot-cause analyzer.
//
// Host calling order: make the plugins and their configurations, add them
// to a VexilBuilder, set the builder's listener, addVexilBuilder() on
// TVKZarn::sharedInstance(), then startPlugins(); for each onReportIssue()
// upload the issue and answer with reportIssueComplete().
//
// Creating the root (the first sharedInstance()) installs the reboot-cause
// analyzer and decides how the previous run ended; a host that sets its own
// cache root does so before that.
//
// Thread safety: sharedInstance() may be called from any thread (the root
// is made once). The builder is swapped and read under a lock; the plugins
// themselves are called outside it, on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tarvo/export.h"
#include "tarvo/zarn/TVKZarnIssue.h"
#include "tarvo/zarn/TVKZarnPlugin.h"
#include "tarvo/zarn/VexilBuilder.h"

class TARVO_EXPORT TVKZarn {
 public:
  // The one root, made on the first call; lives for the rest of the process.
  static TVKZarn& sharedInstance();

  // Keeps `builder` (replacing an earlier one, whose plugins are neither
  // stopped nor told) and hands every plugin of it the builder's listener.
  void addVexilBuilder(const std::shared_ptr<VexilBuilder>& builder);
  // start() / stop() on every plugin of the current builder; nothing
  // without one.
  void startPlugins();
  void stopPlugins();
  // A copy of the current builder's plugin set; nullopt without a builder.
  std::optional<VexilBuilder::PluginSet> getPlugins() const;
  // The first plugin whose tag equals `tag`; null (and an error line) when
  // none does.
  std::shared_ptr<TVKZarnPlugin> getPluginWithTag(const std::string& tag) const;
  // Logs the outcome and hands it to the plugin named by the issue's tag.
  void reportIssueComplete(const std::shared_ptr<TVKZarnIssue>& issue, bool success);

  // The reboot-cause analyzer's answers and notices.
  uint64_t lastRebootType() const;
  uint64_t appLaunchTime() const;
  uint64_t lastAppLaunchTime() const;
  void setUserScene(const std::string& scene);
  std::string userSceneOfLastRun() const;
  bool isAfterLastLaunchUserRebootDevice() const;
  bool checkXPCReboot() const;
  void notifyAppBackgroundFetch();
  void notifyAppWillSuspend();

  std::shared_ptr<VexilBuilder> builder() const;
  // Sets the builder without handing out its listener.
  void setBuilder(const std::shared_ptr<VexilBuilder>& builder);

  TVKZarn(const TVKZarn&) = delete;
  TVKZarn& operator=(const TVKZarn&) = delete;

 private:
  struct TARVO_HIDDEN State;
  TVKZarn();
  ~TVKZarn();

  State* state_;  // made by the constructor, never freed (the root is never destroyed)
};
