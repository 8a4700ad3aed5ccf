/*
 * Keeps the main bundle's information and paths in one process-wide state guarded by one mutex,
 * each computed lazily on first read unless a setter stored it first. The information defaults to
 * the executable's name alone, and the bundle path is the executable path up to its last slash.
 * Readers answer copies, and the testing resets only clear the flags, so the next read computes
 * the default again.
 */
#include "Platform/system/bundle.h"

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/foundation/path.h"

namespace plat {
namespace {

// Nullopt when the process's executable path is empty; otherwise the last component of that path.
std::optional<std::string> ExecutableName() {
  std::string p = ProcessExecutablePath();
  if (p.empty()) return std::nullopt;
  return std::string(LastPathComponent(p));
}

BundleInfo DefaultInfo() {
  BundleInfo info;
  info.executable = ExecutableName();
  return info;
}

struct State {
  plat::Mutex mu;
  bool set GUARDED_BY(mu) = false;
  BundleInfo info GUARDED_BY(mu);
  bool paths_set GUARDED_BY(mu) = false;
  std::string bundle_path GUARDED_BY(mu);
  std::string executable_path GUARDED_BY(mu);
};
State& TheState() {
  static plat::NoDestructor<State> s;
  return *s;
}

}  // namespace

BundleInfo MainBundleInfo() {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  if (!s.set) {
    s.info = DefaultInfo();
    s.set = true;
  }
  return s.info;
}

void SetMainBundleInfo(BundleInfo info) {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  s.info = std::move(info);
  s.set = true;
}

void ResetMainBundleInfoForTesting() {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  s.set = false;
}

// Each call copies the whole information under the lock; an unknown key, like an absent entry,
// answers nullopt.
std::optional<std::string> MainBundleValue(std::string_view key) {
  BundleInfo info = MainBundleInfo();
  if (key == "CFBundleExecutable") return info.executable;
  if (key == "CFBundleShortVersionString") return info.short_version;
  if (key == "CFBundleVersion") return info.build;
  if (key == "CFBundleDisplayName") return info.display_name;
  if (key == "CFBundleName") return info.name;
  if (key == "CFBundleIdentifier") return info.identifier;
  return std::nullopt;
}

namespace {
// Runs once until a reset clears paths_set. An executable path without a slash gives an empty
// bundle path, and "/opt/app/Viewer" gives "/opt/app".
void EnsurePaths(State& s) REQUIRES(s.mu) {
  if (s.paths_set) return;
  s.executable_path = ProcessExecutablePath();
  auto slash = s.executable_path.rfind('/');
  s.bundle_path = slash == std::string::npos ? std::string() : s.executable_path.substr(0, slash);
  s.paths_set = true;
}
}  // namespace

std::string MainExecutablePath() {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  EnsurePaths(s);
  return s.executable_path;
}

std::string MainBundlePath() {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  EnsurePaths(s);
  return s.bundle_path;
}

void SetMainBundlePathsForTesting(std::string bundle_path, std::string executable_path) {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  s.bundle_path = std::move(bundle_path);
  s.executable_path = std::move(executable_path);
  s.paths_set = true;
}

void ResetMainBundlePathsForTesting() {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  s.paths_set = false;
}

}  // namespace plat
