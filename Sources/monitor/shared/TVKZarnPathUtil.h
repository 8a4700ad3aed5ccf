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

  // Deletes every regular file anywhere below `folder` whose latest file
  // time (not later than now) is at least `timeout_seconds` old. Symbolic
  // links are neither followed nor removed; folders stay.
  static void autoCleanDiretory(const std::string& folder, double timeout_seconds);
  // The latest of the four times that is not later than `now`; 0 when none
  // is. Linux keeps no birth time in the status the clean-up reads, so it
  // passes 0 there (a birth time is never later than the status change).
  static int64_t latestTimeWithCurTime(int64_t now, int64_t access_time, int64_t modify_time,
                                       int64_t change_time, int64_t birth_time);

  static void resetCustomRootForTesting();
};
