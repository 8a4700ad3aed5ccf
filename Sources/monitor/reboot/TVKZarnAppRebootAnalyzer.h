// TVKZarnAppRebootAnalyzer finds out, when a run starts, why the previous
// run of the application ended, from the record that run kept
// (TVKZarnAppRebootInfo, "AppReboot.dat"), and keeps this run's record up
// to date with every lifecycle change.
//
// Reboot types: 0 not decided (a debugger was attached), 1 new OS version,
// 2 new application image, 3 device booted since, 4 crash, 5 exit, 6 quit
// by the user (will-terminate), 7 killed while suspended, 8 killed in the
// background, 9 killed in the foreground, 10 no state recorded, 11 killed
// in the foreground with a blocked main thread, 12 kept running 18 s after
// a will-suspend notice.
//
// A crash is recorded from inside the crash reporter's signal handling:
// notifyAppCrashed() only creates the crash mark "AppReboot.crashed" next
// to the record (a path prepared beforehand; open/fsync/close only), which
// the next run's check reads as the record's crash flag and then removes.
//
// Thread safety: every function may be called from any thread; the record
// and the answers are guarded by one lock. Lifecycle notices and the
// delayed updates run on the main thread; notifyAppCrashed() is
// async-signal-safe.
#pragma once

#include <cstdint>
#include <string>

#include "monitor/reboot/TVKZarnAppRebootInfo.h"

class TVKZarnAppRebootAnalyzer {
 public:
  // Observes the application's lifecycle and registers the exit handler
  // (once); does nothing while a debugger is attached.
  static void installAppRebootAnalyzer();
  // Decides the previous run's type (once per process) and starts this
  // run's record.
  static void checkRebootType();

  // Whether the analyzer runs in this process (installed, or the check
  // ran): only then do the lag monitor's notices concern it.
  static bool inUse();

  static uint64_t lastRebootType();
  static std::string lastDumpFileName();
  static std::string userSceneOfLastRun();
  static uint64_t lastAppLaunchTime();
  static uint64_t appLaunchTime();
  static bool isAfterLastLaunchUserRebootDevice();
  static bool checkXPCReboot();

  static void notifyAppEnterForeground();
  static void notifyAppEnterBackground();
  static void notifyAppQuitByUser();
  static void notifyAppQuitByExit();
  // Async-signal-safe: called by the crash reporter after it wrote a crash.
  static void notifyAppCrashed();
  static void notifyAppBackgroundFetch();
  static void notifyAppWillSuspend();
  static void setUserScene(const std::string& scene);
  static void isForegroundMainThreadBlock(bool blocked);
  static void setDumpFileName(const std::string& path);

  static bool isAppChange();
  static bool isOSChange();
  static bool isOSReboot();
  static uint64_t getSystemLaunchTimeStamp();
  static uint64_t checkXPCLagFile(uint32_t dump_type, const std::string& day);

  // "<appRebootAnalyzerCachePath>/AppReboot.crashed"
  static std::string crashMarkPath();
  // A copy of this run's record.
  static TVKZarnAppRebootInfo currentInfo();
  // How often the record was saved in this process (tests count saves).
  static uint64_t saveCountForTesting();
  // Forgets the answers, the pending updates and the loaded record, so a
  // test can run the check again against another cache root.
  static void resetForTesting();
};

// The process's exit handler: notifyAppQuitByExit().
extern "C" void g_vexil_app_exit(void);
