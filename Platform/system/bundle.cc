#include "Platform/system/bundle.h"

#include <unistd.h>

#include <climits>
#include <mutex>

namespace plat {
namespace {

std::optional<std::string> ExecutableName() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::nullopt;
  std::string p(path, static_cast<size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

BundleInfo DefaultInfo() {
  BundleInfo info;
  info.executable = ExecutableName();
  return info;
}

struct State {
  std::mutex mu;
  bool set = false;
  BundleInfo info;
};
State& TheState() {
  static State* s = new State();  // never destroyed
  return *s;
}

}  // namespace

BundleInfo MainBundleInfo() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.set) {
    s.info = DefaultInfo();
    s.set = true;
  }
  return s.info;
}

void SetMainBundleInfo(BundleInfo info) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.info = std::move(info);
  s.set = true;
}

void ResetMainBundleInfoForTesting() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.set = false;
}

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

}  // namespace plat
