/*
 * Works out how the previous run of the app ended. During a run, application notices, the exit
 * handler and the main-thread block reports set flags in a persisted TVKZarnAppRebootInfo record
 * and save it after each change, and a crash writes a mark file using signal-safe calls only. At
 * the next launch, checkRebootType reads the saved record once, turns it into a reboot type code,
 * keeps that code and the previous run's scene, launch time and dump file name for the getters,
 * and resets the record for the new run. All state sits in one AnalyzerState guarded by g_mu; the
 * checks that ask the system or log copy the record's fields first and run without the lock.
 */
#include "monitor/reboot/TVKZarnAppRebootAnalyzer.h"

#include <fcntl.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "Platform/crash/report_layout.h"
#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/dispatch/notification_center.h"
#include "Platform/foundation/clock.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/foundation/value.h"
#include "Platform/loader/loader.h"
#include "Platform/system/file.h"
#include "Platform/ui/application.h"
#include "monitor/shared/TVKZarnAdapter.h"
#include "monitor/shared/TVKZarnDeviceInfo.h"
#include "monitor/shared/TVKZarnDumpInterface.h"
#include "tarvo/zarn/TVKZarnPathUtil.h"

namespace {

// Foreground notices take effect only after 1 second, so a background or suspend notice that
// follows soon can cancel them. The suspend check runs 18 seconds after will-suspend; if 20
// seconds or more have passed by then, the process was suspended meanwhile and is not marked as
// killed. Example: a check that runs at 18 s sees 18 < 20 and marks the run suspend-killed; one
// that runs only at 300 s, after a suspension, returns.
constexpr double kForegroundDelaySeconds = 1;
constexpr double kSuspendCheckSeconds = 18;
constexpr double kSuspendedThresholdSeconds = 20;

// Guards the record and the answers (a plain global: it must outlive
// every caller, the exit handler included, and has nothing to destroy).
plat::Mutex g_mu;

// record is the current run's record, loaded on first use; reboot_type, last_dump_file_name,
// last_user_scene, last_app_launch_time and last_time_device_reboot describe the previous run and
// are filled once by checkRebootType.
struct AnalyzerState {
  std::unique_ptr<TVKZarnAppRebootInfo> record GUARDED_BY(g_mu);
  bool checked GUARDED_BY(g_mu) = false;
  uint64_t reboot_type GUARDED_BY(g_mu) = 0;
  std::string last_dump_file_name GUARDED_BY(g_mu);
  std::string last_user_scene GUARDED_BY(g_mu);
  uint64_t last_app_launch_time GUARDED_BY(g_mu) = 0;
  bool last_time_device_reboot GUARDED_BY(g_mu) = false;
  plat::DispatchWorkItem foreground_delay GUARDED_BY(g_mu);
  plat::DispatchWorkItem suspend_delay GUARDED_BY(g_mu);
  bool is_suspend_killed GUARDED_BY(g_mu) = false;
  bool last_block_flag GUARDED_BY(g_mu) = false;
  uint64_t save_count GUARDED_BY(g_mu) = 0;
  std::vector<std::shared_ptr<plat::NotificationObserver>> observers GUARDED_BY(g_mu);
};

AnalyzerState& State() {
  static plat::NoDestructor<AnalyzerState> state;
  return *state;
}

// The crash mark's path, prepared outside the crash path: the signal
// handler reads it once g_mark_ready is set and never changes it.
char g_mark_path[4096];
std::atomic<bool> g_mark_ready{false};
// The debugger answer for the crash path, which cannot read /proc.
std::atomic<bool> g_debugged{false};
std::atomic<bool> g_installed{false};

bool BeingDebugged() {
  // Each call refreshes g_debugged, so the crash path sees the last answer given on an ordinary
  // thread.
  bool debugged = TVKZarnDeviceInfo::isBeingDebugged();
  g_debugged.store(debugged);
  return debugged;
}

void PrepareCrashMark() {
  std::string path = TVKZarnAppRebootAnalyzer::crashMarkPath();
  // A path that does not fit leaves the previous mark path and its ready flag as they were.
  if (path.size() >= sizeof(g_mark_path)) return;
  if (g_mark_ready.load() && path == g_mark_path) return;  // a crash may be reading it
  // Cleared while the buffer is rewritten and set again only after the terminating NUL, so a crash
  // in between writes no mark.
  g_mark_ready.store(false);
  path.copy(g_mark_path, path.size());
  g_mark_path[path.size()] = '\0';
  g_mark_ready.store(true);
}

TVKZarnAppRebootInfo& Record() REQUIRES(g_mu) {
  AnalyzerState& s = State();
  // Loaded from disk on first use; every later access under g_mu works on this one copy.
  if (!s.record) s.record = std::make_unique<TVKZarnAppRebootInfo>(TVKZarnAppRebootInfo::load());
  return *s.record;
}

void Save() REQUIRES(g_mu) {
  // Each change is written at once, so the file is current whenever the process dies; save_count
  // counts the writes for tests.
  Record().saveInfo();
  ++State().save_count;
}

// Clears only the per-run flags, the dump file name and the scene; osVersion, appUUID and
// appLaunchTime are kept.
void ResetRecord(TVKZarnAppRebootInfo& info) {
  info.isAppEnterForeground = false;
  info.isAppEnterBackground = false;
  info.isAppWillSuspend = false;
  info.isAppBackgroundFetch = false;
  info.isAppSuspendKilled = false;
  info.isAppCrashed = false;
  info.isAppQuitByExit = false;
  info.isAppQuitByUser = false;
  info.isAppMainThreadBlocked = false;
  info.dumpFileName = std::string();
  info.userScene = std::string();
}

// Notices keep out of the way while a debugger is attached.
bool SkipForDebugger() {
  if (!BeingDebugged()) return false;
  ZARN_INFO("app is being debugged");
  return true;
}

void CancelPending(plat::DispatchWorkItem& item) {
  if (item) item.Cancel();
  item = plat::DispatchWorkItem();
}

uint64_t NowSeconds() { return static_cast<uint64_t>(plat::GetClock().Now()); }

// The checks run in this order, and the first true one decides. Example: a record with both
// isAppCrashed and isAppQuitByUser set gives 4; one with only isAppWillSuspend gives 7, or 12 if
// isAppSuspendKilled was saved too; one with no flag and no app, OS or boot change gives 10. The
// three static checks lock g_mu through Facts, so this must be called without the lock.
uint64_t DecideType(const TVKZarnAppRebootInfo& info, std::string* last_dump) {
  if (info.isAppCrashed) return 4;
  if (info.isAppQuitByUser) return 6;
  if (info.isAppQuitByExit) return 5;
  if (info.isAppWillSuspend || info.isAppBackgroundFetch) return info.isAppSuspendKilled ? 12 : 7;
  if (TVKZarnAppRebootAnalyzer::isAppChange()) return 2;
  if (TVKZarnAppRebootAnalyzer::isOSChange()) return 1;
  if (TVKZarnAppRebootAnalyzer::isOSReboot()) return 3;
  if (info.isAppEnterBackground) return 8;
  if (info.isAppEnterForeground) {
    if (info.isAppMainThreadBlocked) {
      *last_dump = info.dumpFileName.value_or("");
      return 11;
    }
    last_dump->clear();
    return 9;
  }
  return 10;
}

// The fields the comparisons read, copied under the lock so that they can
// log and ask the system outside it.
struct SavedFacts {
  std::optional<std::string> uuid;
  std::optional<std::string> os_version;
  uint64_t launch_time = 0;
};

// Answers copies, so isAppChange, isOSChange and isOSReboot can log and query the system with g_mu
// released.
SavedFacts Facts() {
  plat::MutexLock lock(g_mu);
  TVKZarnAppRebootInfo& info = Record();
  return SavedFacts{info.appUUID, info.osVersion, info.appLaunchTime};
}

}  // namespace

extern "C" void g_vexil_app_exit(void) { TVKZarnAppRebootAnalyzer::notifyAppQuitByExit(); }

std::string TVKZarnAppRebootAnalyzer::crashMarkPath() {
  const std::optional<std::string> folder = TVKZarnPathUtil::appRebootAnalyzerCachePath();
  return folder ? *folder + "/AppReboot.crashed" : std::string();  // no folder, no mark (logged)
}

void TVKZarnAppRebootAnalyzer::installAppRebootAnalyzer() {
  // The debugger check comes before the exchange, so a call made under a debugger leaves
  // g_installed false and a later call can still install.
  if (SkipForDebugger()) return;
  if (g_installed.exchange(true)) return;
  PrepareCrashMark();
  auto& center = plat::NotificationCenter::Default();
  auto observe = [&center](const char* name, void (*notice)()) {
    return center.AddObserver(std::string(name), nullptr, nullptr, [notice](const plat::Notification&) { notice(); });
  };
  std::vector<std::shared_ptr<plat::NotificationObserver>> observers;
  // Will-resign-active and did-enter-background both record a background; will-enter-foreground
  // and did-become-active both schedule the foreground update.
  observers.push_back(observe(plat::kUIApplicationDidEnterBackgroundNotification, &notifyAppEnterBackground));
  observers.push_back(observe(plat::kUIApplicationWillResignActiveNotification, &notifyAppEnterBackground));
  observers.push_back(observe(plat::kUIApplicationWillEnterForegroundNotification, &notifyAppEnterForeground));
  observers.push_back(observe(plat::kUIApplicationDidBecomeActiveNotification, &notifyAppEnterForeground));
  observers.push_back(observe(plat::kUIApplicationWillTerminateNotification, &notifyAppQuitByUser));
  {
    AnalyzerState& s = State();
    plat::MutexLock lock(g_mu);
    s.observers = std::move(observers);
  }
  if (atexit(&g_vexil_app_exit) != 0) ZARN_ERROR("register the exit handler failed");
}

void TVKZarnAppRebootAnalyzer::checkRebootType() {
  AnalyzerState& s = State();
  {
    plat::MutexLock lock(g_mu);
    // checked makes the check run once per process, until resetForTesting.
    if (s.checked) return;
    s.checked = true;
  }
  PrepareCrashMark();
  const std::string mark = crashMarkPath();
  const bool crash_marked = plat::file::Exists(mark);
  // Under a debugger the record is only reset and saved: no type is decided, reboot_type stays 0,
  // and the crash mark is still removed below.
  if (BeingDebugged()) {
    ZARN_INFO("app is being debugged");
    plat::MutexLock lock(g_mu);
    ResetRecord(Record());
    Save();
  } else {
    if (crash_marked) {
      plat::MutexLock lock(g_mu);
      // Set before the copy, so DecideType answers 4 for a marked crash whatever other flags were
      // saved.
      Record().isAppCrashed = true;
    }
    TVKZarnAppRebootInfo saved;
    {
      plat::MutexLock lock(g_mu);
      saved = Record();
    }
    std::string last_dump;
    // Runs on the copy before this run's uuid, OS version and launch time are written, so the
    // change checks compare against the previous run's values.
    uint64_t type = DecideType(saved, &last_dump);
    bool device_rebooted = isOSReboot();
    ZARN_INFO("checkRebootType reboot type : %lu , last dump file name : %s", static_cast<unsigned long>(type),
              last_dump.c_str());
    std::string os_version = TVKZarnDeviceInfo::systemVersion();
    std::string uuid = plat::loader::AppUUID();
    plat::MutexLock lock(g_mu);
    s.reboot_type = type;
    // Type 9 stores an empty name; any other type keeps the name stored before.
    if (type == 11 || type == 9) s.last_dump_file_name = last_dump;
    TVKZarnAppRebootInfo& info = Record();
    s.last_user_scene = info.userScene.value_or("");
    s.last_app_launch_time = info.appLaunchTime;
    s.last_time_device_reboot = device_rebooted;
    info.osVersion = os_version;
    info.appUUID = uuid;
    // From here the record describes this run: its launch time is now, in whole seconds of the
    // platform clock, and its flags start cleared.
    info.appLaunchTime = NowSeconds();
    ResetRecord(info);
    Save();
  }
  // The crash is in the record's answer now; a later crash marks again.
  if (crash_marked) (void)plat::file::Remove(mark);  // a mark left behind only repeats type 4 once more
}

bool TVKZarnAppRebootAnalyzer::inUse() {
  if (g_installed.load()) return true;
  plat::MutexLock lock(g_mu);
  return State().checked;
}

uint64_t TVKZarnAppRebootAnalyzer::lastRebootType() {
  plat::MutexLock lock(g_mu);
  return State().reboot_type;
}

std::string TVKZarnAppRebootAnalyzer::lastDumpFileName() {
  plat::MutexLock lock(g_mu);
  return State().last_dump_file_name;
}

std::string TVKZarnAppRebootAnalyzer::userSceneOfLastRun() {
  plat::MutexLock lock(g_mu);
  return State().last_user_scene;
}

uint64_t TVKZarnAppRebootAnalyzer::lastAppLaunchTime() {
  plat::MutexLock lock(g_mu);
  return State().last_app_launch_time;
}

uint64_t TVKZarnAppRebootAnalyzer::appLaunchTime() {
  plat::MutexLock lock(g_mu);
  // After checkRebootType this is the current run's launch time; the previous run's is
  // lastAppLaunchTime.
  return Record().appLaunchTime;
}

bool TVKZarnAppRebootAnalyzer::isAfterLastLaunchUserRebootDevice() {
  plat::MutexLock lock(g_mu);
  return State().last_time_device_reboot;
}

void TVKZarnAppRebootAnalyzer::notifyAppEnterForeground() {
  if (SkipForDebugger()) return;
  // The update waits kForegroundDelaySeconds on the main queue; a background or will-suspend
  // notice in that time cancels it, so a brief activation leaves the background state in the
  // record.
  plat::DispatchWorkItem update([] {
    ZARN_DEBUG("enter foreground or become active");
    AnalyzerState& s = State();
    plat::MutexLock lock(g_mu);
    TVKZarnAppRebootInfo& info = Record();
    info.isAppEnterForeground = true;
    info.isAppWillSuspend = false;
    info.isAppEnterBackground = false;
    info.isAppBackgroundFetch = false;
    // A return to the foreground drops the pending suspend check and clears a suspend-killed mark
    // saved earlier in this run.
    CancelPending(s.suspend_delay);
    if (s.is_suspend_killed) {
      s.is_suspend_killed = false;
      info.isAppSuspendKilled = false;
      ZARN_DEBUG("clear isSuspendKilled flag");
    }
    Save();
  });
  {
    AnalyzerState& s = State();
    plat::MutexLock lock(g_mu);
    s.foreground_delay = update;  // an earlier pending update is released, not cancelled
  }
  plat::MainQueue()->After(kForegroundDelaySeconds, update);
}

void TVKZarnAppRebootAnalyzer::notifyAppEnterBackground() {
  if (SkipForDebugger()) return;
  ZARN_DEBUG("enter background");
  AnalyzerState& s = State();
  plat::MutexLock lock(g_mu);
  CancelPending(s.foreground_delay);
  TVKZarnAppRebootInfo& info = Record();
  info.isAppEnterBackground = true;
  info.isAppEnterForeground = false;
  info.isAppWillSuspend = false;
  Save();
}

void TVKZarnAppRebootAnalyzer::notifyAppQuitByUser() {
  if (SkipForDebugger()) return;
  ZARN_DEBUG("app quit by user");
  plat::MutexLock lock(g_mu);
  Record().isAppQuitByUser = true;
  Save();
}

void TVKZarnAppRebootAnalyzer::notifyAppQuitByExit() {
  if (SkipForDebugger()) return;
  ZARN_DEBUG("app quit by exit");
  plat::MutexLock lock(g_mu);
  Record().isAppQuitByExit = true;
  Save();
}

void TVKZarnAppRebootAnalyzer::notifyAppCrashed() {
  // Runs inside the crash reporter's signal handling: no lock, no
  // allocation, no log line. Only open/fsync/close on a prepared path.
  if (g_debugged.load() || !g_mark_ready.load()) return;
  // Never through a link or into a FIFO (OpenStateFile is signal-safe).
  int fd = plat::file::raw::OpenStateFile(g_mark_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  (void)plat::file::raw::Sync(fd);  // the mark must survive the process's end; nothing to do on failure
  (void)plat::file::raw::Close(fd);
}

void TVKZarnAppRebootAnalyzer::notifyAppBackgroundFetch() {
  if (SkipForDebugger()) return;
  ZARN_DEBUG("background fetch");
  plat::MutexLock lock(g_mu);
  Record().isAppBackgroundFetch = true;
  Save();
}

void TVKZarnAppRebootAnalyzer::notifyAppWillSuspend() {
  if (SkipForDebugger()) return;
  ZARN_DEBUG("will suspend");
  const double noticed = plat::GetClock().Now();
  plat::DispatchWorkItem check([noticed] {
    if (plat::GetClock().Now() - noticed >= kSuspendedThresholdSeconds) return;  // the process was suspended
    AnalyzerState& s = State();
    {
      plat::MutexLock lock(g_mu);
      s.is_suspend_killed = true;
      Record().isAppSuspendKilled = true;
      Save();
    }
    ZARN_INFO("maybe killed after several seconds...");
  });
  {
    AnalyzerState& s = State();
    plat::MutexLock lock(g_mu);
    // Both pending items are cancelled before the new check is stored, so only the latest
    // will-suspend notice can mark the run as suspend-killed.
    CancelPending(s.foreground_delay);
    CancelPending(s.suspend_delay);
    TVKZarnAppRebootInfo& info = Record();
    info.isAppWillSuspend = true;
    info.isAppEnterBackground = false;
    info.isAppEnterForeground = false;
    Save();
    s.suspend_delay = check;
  }
  plat::MainQueue()->After(kSuspendCheckSeconds, check);
}

void TVKZarnAppRebootAnalyzer::setUserScene(const std::string& scene) {
  if (SkipForDebugger()) return;
  ZARN_DEBUG("set scene: %s", scene.c_str());
  plat::MutexLock lock(g_mu);
  Record().userScene = scene;
  Save();
}

void TVKZarnAppRebootAnalyzer::isForegroundMainThreadBlock(bool blocked) {
  AnalyzerState& s = State();
  plat::MutexLock lock(g_mu);
  // Only a change of the blocked state is saved; repeated reports of the same state write nothing.
  if (blocked == s.last_block_flag) return;
  s.last_block_flag = blocked;
  TVKZarnAppRebootInfo& info = Record();
  info.isAppMainThreadBlocked = blocked;
  // Leaving the blocked state drops the dump file name, so type 11 at the next launch carries only
  // a name saved during the last block.
  if (!blocked) info.dumpFileName = std::string();
  Save();
}

void TVKZarnAppRebootAnalyzer::setDumpFileName(const std::string& path) {
  plat::MutexLock lock(g_mu);
  Record().dumpFileName = path;
  Save();
}

bool TVKZarnAppRebootAnalyzer::isAppChange() {
  SavedFacts facts = Facts();
  const std::string& now = plat::loader::AppUUID();
  ZARN_DEBUG("app uuid now: %s, last: %s", now.c_str(), facts.uuid ? facts.uuid->c_str() : "(null)");
  // Without a saved uuid this answers false.
  return facts.uuid.has_value() && *facts.uuid != now;
}

bool TVKZarnAppRebootAnalyzer::isOSChange() {
  SavedFacts facts = Facts();
  std::string now = TVKZarnDeviceInfo::systemVersion();
  ZARN_DEBUG("osversion now: %s last: %s", now.c_str(), facts.os_version ? facts.os_version->c_str() : "(null)");
  // Without a saved OS version this answers true, so a launch over an empty record gives type 1
  // unless the app changed.
  return !facts.os_version || *facts.os_version != now;
}

uint64_t TVKZarnAppRebootAnalyzer::getSystemLaunchTimeStamp() {
  plat::Clock& clock = plat::GetClock();
  // The boot time is the clock's now minus the seconds since boot, clamped to 0 when not positive.
  double boot = clock.Now() - clock.BootSeconds();
  return boot > 0 ? static_cast<uint64_t>(boot) : 0;
}

bool TVKZarnAppRebootAnalyzer::isOSReboot() {
  SavedFacts facts = Facts();
  uint64_t boot = getSystemLaunchTimeStamp();
  ZARN_DEBUG("system start: %lld app launch: %lld", static_cast<long long>(boot),
             static_cast<long long>(facts.launch_time));
  // Example: a boot at 1000 s after a launch saved as 900 s answers true, as the device started
  // after the previous run did.
  return boot > facts.launch_time;
}

bool TVKZarnAppRebootAnalyzer::checkXPCReboot() {
  const std::string day = TVKZarnDayText(plat::GetClock().Now());
  uint64_t sum = 0;
  // Adds up the lag reports of today for the five listed dump types; two or more count as an XPC
  // lag.
  for (uint32_t type : {2001u, 2002u, 2007u, 2009u, 2010u}) sum += checkXPCLagFile(type, day);
  if (sum >= 2) {
    ZARN_INFO("did occur xpc lag, xpc lag number is:(%lu)", static_cast<unsigned long>(sum));
    return true;
  }
  ZARN_INFO("no xpc lag");
  return false;
}

uint64_t TVKZarnAppRebootAnalyzer::checkXPCLagFile(uint32_t dump_type, const std::string& day) {
  uint64_t count = 0;
  // Each report adds at most 1: its first thread's backtrace must hold a frame whose image file
  // name is libxpc.dylib. Reports that cannot be read or that lack the crash, threads or backtrace
  // entries are logged and skipped.
  for (const std::string& id : TVKZarnCrashBlockFileHandler::getLagReportIDWithType(dump_type, day)) {
    std::optional<std::string> data = TVKZarnCrashBlockFileHandler::getLagDataWithReportID(id, dump_type);
    if (!data) {
      ZARN_INFO("decode data is nil %s", id.c_str());
      continue;
    }
    std::string error;
    std::optional<plat::Value> dump = TVKZarnCrashBlockJsonUtil::jsonDecode(*data, &error);
    if (!error.empty()) {
      ZARN_INFO("decode data error %s", id.c_str());
      continue;
    }
    if (!dump) {
      ZARN_INFO("decode data is nil %s", id.c_str());
      continue;
    }
    if (!dump->is_object()) {
      ZARN_INFO("decode data is nil %s", id.c_str());
      continue;
    }
    namespace r = plat::crash::report;
    const plat::Value* crash = dump->Find(r::kCrash);
    if (!crash || !crash->is_object()) {
      ZARN_INFO("decode data doesn't contain crash info %s", id.c_str());
      continue;
    }
    const plat::Value* threads = crash->Find(r::kThreads);
    if (!threads || !threads->is_array() || threads->empty()) {
      ZARN_INFO("decode data doesn't contain threads info %s", id.c_str());
      continue;
    }
    const plat::Value& first = threads->At(0);
    const plat::Value* backtrace = first.is_object() ? first.Find(r::kBacktrace) : nullptr;
    const plat::Value* contents = backtrace && backtrace->is_object() ? backtrace->Find(r::kContents) : nullptr;
    if (!contents || !contents->is_array() || contents->empty()) {
      ZARN_INFO("decode data doesn't contain thread info %s", id.c_str());
      continue;
    }
    for (const plat::Value& frame : contents->array()) {
      const plat::Value* name = frame.is_object() ? frame.Find(r::kObjectName) : nullptr;
      // The image's file name (a report names images by their path).
      if (name && name->is_string() && pvn_lastPathEntry(name->str().c_str()) == std::string("libxpc.dylib")) {
        ZARN_INFO("occur xpc lag, lag file is: %s", id.c_str());
        ++count;
        break;
      }
    }
  }
  return count;
}

TVKZarnAppRebootInfo TVKZarnAppRebootAnalyzer::currentInfo() {
  plat::MutexLock lock(g_mu);
  return Record();
}

uint64_t TVKZarnAppRebootAnalyzer::saveCountForTesting() {
  plat::MutexLock lock(g_mu);
  return State().save_count;
}

void TVKZarnAppRebootAnalyzer::resetForTesting() {
  AnalyzerState& s = State();
  plat::MutexLock lock(g_mu);
  CancelPending(s.foreground_delay);
  CancelPending(s.suspend_delay);
  // Dropping the record makes the next access reload it from disk; g_installed and the observers
  // are left as they are, so installAppRebootAnalyzer stays a no-op.
  s.record.reset();
  s.checked = false;
  s.reboot_type = 0;
  s.last_dump_file_name.clear();
  s.last_user_scene.clear();
  s.last_app_launch_time = 0;
  s.last_time_device_reboot = false;
  s.is_suspend_killed = false;
  s.last_block_flag = false;
  s.save_count = 0;
  PrepareCrashMark();
}
