// TVKZarnMemoryStatPluginDelegate is implemented by the host to hear about
// the memory-statistics plugin's errors and to add its own keys to the
// automatic report. The plugin holds it weakly.
//
// Thread safety: errors arrive on the thread that started the plugin or on
// the allocation logger's own threads; custom information is asked on the
// main thread.
#pragma once

#include <optional>

#include "tarvo/export.h"
#include "tarvo/value.h"

class TVKZarnMemoryStatPlugin;

class TARVO_EXPORT TVKZarnMemoryStatPluginDelegate {
 public:
  virtual ~TVKZarnMemoryStatPluginDelegate();

  // The allocation logger failed with `code` (its numbered error codes).
  virtual void onMemoryStatPluginHasError(TVKZarnMemoryStatPlugin& plugin, int code) = 0;
  // Keys (an object) added to the automatic report of the previous run;
  // the default adds none.
  virtual std::optional<tarvo::plat::Value> onMemoryStatPluginGetCustomInfo(TVKZarnMemoryStatPlugin& plugin);
};
