/*
 * Resolves the monitor's cache folders. The root is the custom path when one was set, and
 * otherwise a per-process default under the caches folder. Named sub-folders are joined onto
 * whichever root is current and are created with owner-only permissions when missing. The custom
 * root sits behind a mutex in storage that is never destroyed, so readers and the setter may run
 * on different threads.
 */
#include "monitor/lag/TVKZarnPathUtil.h"

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "monitor/lag/TVKZarnAdapter.h"

namespace {

struct Roots {
  plat::Mutex mu;
  std::string custom GUARDED_BY(mu);
};

// Never destroyed, so the root stays readable from code that runs during static destruction.
Roots& TheRoots() {
  static plat::NoDestructor<Roots> roots;
  return *roots;
}

std::string DefaultRoot() {
  static const std::string root = [] {
    // Falls back to /tmp when the caches folder cannot be had, giving "/tmp/Vexil".
    std::string path = plat::CachesDirectory(/*create=*/true).value_or("/tmp") + "/Vexil";
    // A failure shows later, in the file operations under it.
    (void)plat::CreateDirectories(path, 0700);
    return path;
  }();
  return root;
}

std::string SubFolder(const char* name) {
  // The root is read on each call, so a root set later is picked up: with the custom root "/x"
  // this answers "/x/CrashBlock".
  std::string path = TVKZarnPathUtil::vexilCacheRootPath() + "/" + name;
  if (!plat::file::Exists(path)) (void)plat::CreateDirectories(path, 0700);  // see DefaultRoot
  return path;
}

}  // namespace

std::string TVKZarnPathUtil::vexilCacheRootPath() {
  {
    plat::MutexLock lock(TheRoots().mu);
    if (!TheRoots().custom.empty()) return TheRoots().custom;
  }
  // The lock is already released here, and the default never changes after its first computation.
  return DefaultRoot();
}

void TVKZarnPathUtil::setVexilCacheRootPath(const std::string& path) {
  if (path.empty()) return;
  {
    plat::MutexLock lock(TheRoots().mu);
    TheRoots().custom = path;
  }
  ZARN_INFO("set vexil cache root path: %s", path.c_str());
}

std::string TVKZarnPathUtil::crashBlockPluginCachePath() { return SubFolder("CrashBlock"); }
std::string TVKZarnPathUtil::appRebootAnalyzerCachePath() { return SubFolder("AppReboot"); }
std::string TVKZarnPathUtil::memoryStatPluginCachePath() { return SubFolder("MemoryStat"); }

void TVKZarnPathUtil::resetCustomRootForTesting() {
  plat::MutexLock lock(TheRoots().mu);
  TheRoots().custom.clear();
}
