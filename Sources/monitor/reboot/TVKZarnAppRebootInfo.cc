/*
 * Finds, loads and saves the reboot analyzer's record of the current run. archiveFields gives the
 * archive key of each field after the base model's own, and load() and saveInfo() read and write
 * the record through that same list.
 */
#include "monitor/reboot/TVKZarnAppRebootInfo.h"

#include "monitor/shared/TVKZarnAdapter.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"

// Reads into a second record, so a failed read cannot leave half-set fields in the one returned.
// On failure the fresh record has every flag false, launch time 0 and no strings.
TVKZarnAppRebootInfo TVKZarnAppRebootInfo::load() {
  TVKZarnAppRebootInfo info;
  TVKZarnAppRebootInfo read;
  // A missing or unreadable record is replaced by a fresh one.
  if (read.unarchiveFromFile(infoPath())) info = read;
  return info;
}

std::string TVKZarnAppRebootInfo::infoPath() {
  const std::optional<std::string> folder = TVKZarnPathUtil::appRebootAnalyzerCachePath();
  return folder ? *folder + "/AppReboot.dat" : std::string();  // no folder, no record (logged)
}

// With no cache folder the path is empty, and whatever the archive step then reports is only
// logged, so callers never learn of a failed save.
void TVKZarnAppRebootInfo::saveInfo() const {
  plat::file::FileStatus status = archiveToFile(infoPath());
  if (!status.ok()) ZARN_WARNING("save reboot info failed: %s", status.message().c_str());
}

// The keys are the names the saved record holds, so a record written by one run is read back field
// by field by the next only while these keys stay the same.
void TVKZarnAppRebootInfo::archiveFields(TVKZarnCoder& coder) {
  TVKZarnBaseModel::archiveFields(coder);
  coder.field("_isAppEnterForeground", isAppEnterForeground);
  coder.field("_isAppEnterBackground", isAppEnterBackground);
  coder.field("_isAppWillSuspend", isAppWillSuspend);
  coder.field("_isAppBackgroundFetch", isAppBackgroundFetch);
  coder.field("_isAppSuspendKilled", isAppSuspendKilled);
  coder.field("_isAppCrashed", isAppCrashed);
  coder.field("_isAppQuitByExit", isAppQuitByExit);
  coder.field("_isAppQuitByUser", isAppQuitByUser);
  coder.field("_isAppMainThreadBlocked", isAppMainThreadBlocked);
  coder.field("_appLaunchTime", appLaunchTime);
  coder.field("_appUUID", appUUID);
  coder.field("_osVersion", osVersion);
  coder.field("_dumpFileName", dumpFileName);
  coder.field("_userScene", userScene);
}
