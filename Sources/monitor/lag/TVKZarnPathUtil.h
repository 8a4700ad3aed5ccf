// The performance monitor's folders: one cache root ("Vexil" in the
// application's caches folder unless a host sets another) with the
// sub-folders "CrashBlock", "AppReboot" and "MemoryStat", made on demand.
//
// Thread safety: every method may be called from any thread; hosts set a
// custom root before they start a monitor.
#pragma once

#include <string>

class TVKZarnPathUtil {
 public:
  static std::string vexilCacheRootPath();
  // A non-empty path becomes the custom root; an empty one is ignored.
  static void setVexilCacheRootPath(const std::string& path);
  static std::string crashBlockPluginCachePath();
  static std::string appRebootAnalyzerCachePath();
  static std::string memoryStatPluginCachePath();

  static void resetCustomRootForTesting();
};
