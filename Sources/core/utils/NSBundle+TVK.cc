/*
 * Reads the main bundle's info fresh on each call and turns it into version text, a name or an
 * identifier, with defaults for absent fields.
 */
#include "core/utils/NSBundle+TVK.h"

#include "Platform/system/bundle.h"

namespace NSBundleTVK {

std::string tvk_AppVersion() {
  plat::BundleInfo info = plat::MainBundleInfo();
  return info.short_version.value_or("0.0.0") + " (" + info.build.value_or("0") + ")";
}

std::string tvk_AppName() {
  plat::BundleInfo info = plat::MainBundleInfo();
  // The bundle name wins over the display name when both are present.
  if (info.name) return *info.name;
  if (info.display_name) return *info.display_name;
  return std::string();
}

std::string tvk_packageName() { return plat::MainBundleInfo().identifier.value_or(""); }

}  // namespace NSBundleTVK
