/*
 * Resolves the monitor's cache root and its sub-folders, and removes old files below a folder. The
 * root is the custom path set under the mutex when there is one; otherwise it is a default
 * computed once and never destroyed. Sub-folder paths are built from whichever root is current at
 * each call and are made when missing. Clean-up first lists every path recursively without
 * following links, then stats each path again and removes regular files whose latest time is old
 * enough.
 */
#include "tarvo/zarn/TVKZarnPathUtil.h"

#include <string>
#include <vector>

#include "Platform/foundation/clock.h"
#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/system/file.h"
#include "Platform/system/folders.h"
#include "monitor/shared/TVKZarnAdapter.h"

namespace {

// The custom root is shared by every thread. An empty string means none is set.
struct Roots {
  plat::Mutex mu;
  std::string custom GUARDED_BY(mu);
};

Roots& TheRoots() {
  // NoDestructor keeps the mutex and string alive for callers that still run during process exit.
  static plat::NoDestructor<Roots> roots;
  return *roots;
}

// Never destroyed: the agent's threads may still build paths while the
// process exits. "" without a caches folder of the application's own.
std::string DefaultRoot() {
  // The lambda runs only at the first call, and its answer is kept. A later change to the caches
  // folder is not seen.
  static const plat::NoDestructor<std::string> root([] {
    std::optional<std::string> caches = plat::CachesDirectory(/*create=*/true);
    if (!caches) {
      ZARN_ERROR("no caches folder of the application's own: the performance monitor keeps no files");
      return std::string();
    }
    std::string path = *caches + "/Vexil";
    std::string error;
    // The sub-folders answer none while it cannot be made.
    if (!plat::CreateDirectories(path, 0700, &error)) ZARN_ERROR("cannot make folder %s: %s", path.c_str(), error.c_str());
    // The path is answered and kept even when making it failed. SubFolder then fails, and logs, at
    // each of its own calls.
    return path;
  }());
  return *root;
}

std::optional<std::string> SubFolder(const char* name) {
  const std::string root = TVKZarnPathUtil::vexilCacheRootPath();
  // An empty root was already logged by DefaultRoot, so no second message is written here.
  if (root.empty()) return std::nullopt;  // said where the root was refused
  std::string path = root + "/" + name;
  std::string error;
  // The folder is made only when it is not already a folder, and mode 0700 limits it to the owner.
  if (!plat::file::IsFolder(path) && !plat::CreateDirectories(path, 0700, &error)) {
    ZARN_ERROR("cannot make folder %s: %s", path.c_str(), error.c_str());
    return std::nullopt;
  }
  return path;
}

// Every path below `folder` (relative to it), depth first; folders are
// entered only when they are folders themselves, never through a link.
void SubPaths(const std::string& folder, const std::string& prefix, int depth,
              std::vector<std::string>* out) {
  // Depth 0 is the folder itself, so at most 65 levels are listed. This bounds recursion on very
  // deep trees.
  constexpr int kMaxDepth = 64;
  if (depth > kMaxDepth) return;
  std::vector<std::string> names;
  // A folder that cannot be listed is skipped silently and adds nothing.
  if (!plat::file::ListFolder(prefix.empty() ? folder : folder + "/" + prefix, &names).ok()) return;
  for (const std::string& name : names) {
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    // Every entry is recorded, including folders and links; autoCleanDiretory later keeps only
    // regular files.
    out->push_back(relative);
    plat::file::raw::Info info;
    // StatNoFollow means a link to a folder is recorded but not entered, so link cycles cannot
    // recurse.
    if (plat::file::raw::StatNoFollow((folder + "/" + relative).c_str(), &info) == 0 &&
        info.kind == plat::file::raw::Kind::kFolder) {
      SubPaths(folder, relative, depth + 1, out);
    }
  }
}

}  // namespace

int64_t TVKZarnPathUtil::latestTimeWithCurTime(int64_t now, int64_t access_time, int64_t modify_time,
                                              int64_t change_time, int64_t birth_time) {
  // Starting at 0 means zero or negative times never win, and times after now are ignored. For
  // example, with now=100, access=150, modify=90 and change=80, the answer is 90.
  int64_t latest = 0;
  for (int64_t t : {access_time, modify_time, change_time, birth_time}) {
    if (t > latest && t <= now) latest = t;
  }
  return latest;
}

void TVKZarnPathUtil::autoCleanDiretory(const std::string& folder, double timeout_seconds) {
  std::vector<std::string> sub_paths;
  SubPaths(folder, "", 0, &sub_paths);
  const double wall = plat::GetClock().Now();
  // A wall clock at or before 1970 counts as 0.
  const int64_t now = wall > 0 ? static_cast<int64_t>(wall) : 0;
  for (const std::string& sub_path : sub_paths) {
    const std::string path = folder + "/" + sub_path;
    plat::file::raw::Info info;
    // Each path is stat'ed again without following links. Anything that is not a regular file, or
    // that vanished since listing, is skipped.
    if (plat::file::raw::StatNoFollow(path.c_str(), &info) != 0 || info.kind != plat::file::raw::Kind::kRegular) {
      continue;
    }
    // With now=1000, a latest time of 400 and a timeout of 600, the age is 600, which is not below
    // 600, so the file is removed. When every time lies after now, latest is 0 and the age is now
    // itself.
    int64_t latest = latestTimeWithCurTime(now, info.access_time, info.modify_time, info.change_time, 0);
    if (static_cast<double>(now - latest) < timeout_seconds) continue;
    // A failed removal is logged and the loop goes on with the next file.
    plat::file::FileStatus status = plat::file::Remove(path);
    if (!status.ok()) {
      ZARN_ERROR("remove file: %s error: %s", path.c_str(), status.message().c_str());
    } else {
      ZARN_INFO("remove file: %s", path.c_str());
    }
  }
}

std::string TVKZarnPathUtil::vexilCacheRootPath() {
  {
    // The lock covers only the read of the custom root. DefaultRoot runs outside it, guarded by
    // its own one-time static initialisation.
    plat::MutexLock lock(TheRoots().mu);
    if (!TheRoots().custom.empty()) return TheRoots().custom;
  }
  return DefaultRoot();
}

void TVKZarnPathUtil::setVexilCacheRootPath(const std::string& path) {
  // An empty path is ignored, so only resetCustomRootForTesting returns to the default root.
  if (path.empty()) return;
  {
    plat::MutexLock lock(TheRoots().mu);
    TheRoots().custom = path;
  }
  ZARN_INFO("set vexil cache root path: %s", path.c_str());
}

// Each call resolves the root again, so calls made after setVexilCacheRootPath use the new root.
std::optional<std::string> TVKZarnPathUtil::crashBlockPluginCachePath() { return SubFolder("CrashBlock"); }
std::optional<std::string> TVKZarnPathUtil::appRebootAnalyzerCachePath() { return SubFolder("AppReboot"); }
std::optional<std::string> TVKZarnPathUtil::memoryStatPluginCachePath() { return SubFolder("MemoryStat"); }

void TVKZarnPathUtil::resetCustomRootForTesting() {
  plat::MutexLock lock(TheRoots().mu);
  // An empty custom root makes vexilCacheRootPath answer the default root again.
  TheRoots().custom.clear();
}
