// tarvo::SetMainBundleInfo: the host's facts about itself, handed to the
// platform layer's main bundle.
#include "tarvo/bundle.h"

#include <utility>

#include "Platform/system/bundle.h"

namespace tarvo {

void SetMainBundleInfo(const BundleInfo& info) {
  plat::BundleInfo bundle;
  bundle.identifier = info.identifier;
  bundle.executable = info.executable;
  bundle.short_version = info.short_version;
  bundle.build = info.build;
  bundle.display_name = info.display_name;
  bundle.name = info.name;
  plat::SetMainBundleInfo(std::move(bundle));
}

}  // namespace tarvo
