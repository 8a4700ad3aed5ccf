// TVKZarnAppRebootInfo is the reboot-cause analyzer's record of the current
// run: the application's last known lifecycle state, saved to
// "AppReboot.dat" in the analyzer's cache folder at every change so the
// next run can tell how this one ended. Archived with TVKZarnBaseModel.
//
// Thread safety: none of its own; the analyzer (TVKZarnAppRebootAnalyzer)
// reads and changes the shared record under its lock only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "monitor/shared/TVKZarnBaseModel.h"

class TVKZarnAppRebootInfo : public TVKZarnBaseModel {
 public:
  // The record saved at infoPath(), else a fresh one. The analyzer keeps
  // the one shared record (loaded once) under its lock.
  static TVKZarnAppRebootInfo load();
  // "<appRebootAnalyzerCachePath>/AppReboot.dat"
  static std::string infoPath();
  // Archives the record to infoPath(); a failure is logged, not reported.
  void saveInfo() const;

  bool isAppEnterForeground = false;
  bool isAppEnterBackground = false;
  bool isAppWillSuspend = false;
  bool isAppBackgroundFetch = false;
  bool isAppSuspendKilled = false;
  bool isAppCrashed = false;
  bool isAppQuitByExit = false;
  bool isAppQuitByUser = false;
  bool isAppMainThreadBlocked = false;
  uint64_t appLaunchTime = 0;  // whole seconds since 1970
  std::optional<std::string> appUUID;
  std::optional<std::string> osVersion;
  std::optional<std::string> dumpFileName;
  std::optional<std::string> userScene;

 protected:
  void archiveFields(TVKZarnCoder& coder) override;
};
