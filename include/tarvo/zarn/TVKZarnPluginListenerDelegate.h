// TVKZarnPluginListenerDelegate is implemented by the host to follow its
// performance-monitor plugins: their lifecycle (start, stop, destroy) and
// the issues they finish. The library has no implementation of its own.
//
// The lifecycle calls are optional: the defaults do nothing, so a listener
// that overrides only onReportIssue() receives issues and nothing else.
// Plugins hold their listener weakly.
//
// Thread safety: calls arrive on whichever thread the plugin works on
// (the main thread for the crash-block plugin); the listener must accept
// that.
#pragma once

#include <memory>

#include "tarvo/export.h"

class TVKZarnPlugin;
class TVKZarnIssue;

class TARVO_EXPORT TVKZarnPluginListenerDelegate {
 public:
  virtual ~TVKZarnPluginListenerDelegate();

  virtual void onStart(TVKZarnPlugin& plugin);
  virtual void onStop(TVKZarnPlugin& plugin);
  virtual void onDestroy(TVKZarnPlugin& plugin);
  // The host uploads the issue and later reports the outcome with
  // TVKZarn::reportIssueComplete().
  virtual void onReportIssue(const std::shared_ptr<TVKZarnIssue>& issue) = 0;
};
