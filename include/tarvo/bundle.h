// What the host application says about itself. The agent reports these
// facts with every event (the application's id, name and version), and
// nothing on Linux provides them, so a host sets them once, before
// TarvoRUMSDK::start(). Until then only the executable's
// name is known (from the running program's path); every other entry is
// absent.
//
// Thread safety: may be called from any thread; the text is copied.
#pragma once

#include <optional>
#include <string>

#include "tarvo/export.h"

namespace tarvo {

struct BundleInfo {
  std::optional<std::string> identifier;     // reverse-domain id, "com.example.shop"
  std::optional<std::string> executable;     // the program's file name
  std::optional<std::string> short_version;  // the released version, "1.2.0"
  std::optional<std::string> build;          // the build number, "42"
  std::optional<std::string> display_name;   // the name shown to users
  std::optional<std::string> name;           // the short name
};

// Replaces everything the host said before (an absent entry clears it).
TARVO_EXPORT void SetMainBundleInfo(const BundleInfo& info);

}  // namespace tarvo
