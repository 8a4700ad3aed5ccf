// TVKZarnPluginConfig is the empty base of every plugin's configuration
// class; a plugin keeps its configuration as this type and casts it to its
// own.
// Thread safety: none needed (no state).
#pragma once

#include "tarvo/export.h"

class TARVO_EXPORT TVKZarnPluginConfig {
 public:
  virtual ~TVKZarnPluginConfig();
};
