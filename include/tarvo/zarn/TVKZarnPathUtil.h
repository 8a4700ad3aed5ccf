// The performance monitor's folders: one cache root ("Vexil" in the
// application's caches folder unless a host sets another) with the
// sub-folders "CrashBlock" (lag dumps), "AppReboot" (the reboot-cause
// analyzer's record) and "MemoryStat" (the memory statistics), made on
// demand.
//
// A host that keeps the monitor's files elsewhere calls
// setVexilCacheRootPath() before it makes the monitor's root
// (TVKZarn::sharedInstance()) or starts the agent: the reboot-cause analyzer
// and the lag monitor read and write their files from then on.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarvo/export.h"

class TARVO_EXPORT TVKZarnPathUtil {
 public:
  // The custom root, else "Vexil" in the application's caches folder; ""
  // when the application has no caches folder of its own (no home folder
  // and no private folder of the user's; logged): the monitor then keeps
  // no files, never in a folder other users share.
  static std::string vexilCacheRootPath();
  // A non-empty path becomes the custom root (it is made when a sub-folder
  // is first asked for); an empty one is ignored.
  static void setVexilCacheRootPath(const std::string& path);
  // The sub-folder, made (with the root) when missing, mode 0700; nullopt,
  // with an error line naming the folder and the reason, when there is no
  // root or the folder cannot be made.
  static std::optional<std::string> crashBlockPluginCachePath();
  static std::optional<std::string> appRebootAnalyzerCachePath();
  static std::optional<std::string> memoryStatPluginCachePath();

  // Deletes every regular file anywhere below `folder` whose latest file
  // time (not later than now) is at least `timeout_seconds` old. Symbolic
  // links are neither followed nor removed; folders stay.
  static void autoCleanDiretory(const std::string& folder, double timeout_seconds);
  // The latest of the four times that is not later than `now`; 0 when none
  // is. Linux keeps no birth time in the status the clean-up reads, so it
  // passes 0 there (a birth time is never later than the status change).
  static int64_t latestTimeWithCurTime(int64_t now, int64_t access_time, int64_t modify_time,
                                       int64_t change_time, int64_t birth_time);

  // Tests only (not exported): forgets the custom root.
  TARVO_HIDDEN static void resetCustomRootForTesting();
};
