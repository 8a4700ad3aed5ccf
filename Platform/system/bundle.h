// The main bundle: what the host application says about itself (identifier,
// executable, short version, build, display name, name). On Linux nothing
// provides this, so the host (or a test) sets it; until then the executable
// name comes from /proc/self/exe and the other entries are absent.
//
// Thread safety: all functions may be called from any thread; reads answer a
// copy taken under a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::plat {

struct BundleInfo {
  std::optional<std::string> identifier;     // bundle identifier
  std::optional<std::string> executable;     // "CFBundleExecutable"
  std::optional<std::string> short_version;  // "CFBundleShortVersionString"
  std::optional<std::string> build;          // "CFBundleVersion"
  std::optional<std::string> display_name;   // "CFBundleDisplayName"
  std::optional<std::string> name;           // "CFBundleName"
};

BundleInfo MainBundleInfo();
void SetMainBundleInfo(BundleInfo info);
// Restores the default (executable name only).
void ResetMainBundleInfoForTesting();
// A number that changes whenever the main bundle's information may have
// changed (every set and reset), so texts made from it can be kept until
// then without reading it again.
uint64_t MainBundleInfoGeneration();

// The information-dictionary value for `key` ("CFBundleExecutable",
// "CFBundleShortVersionString", "CFBundleVersion", "CFBundleDisplayName",
// "CFBundleName", "CFBundleIdentifier"); nullopt when absent or unknown.
std::optional<std::string> MainBundleValue(std::string_view key);

// The main executable's path (/proc/self/exe) and the bundle path, which on
// Linux is the folder that holds the executable. Tests may set both.
std::string MainExecutablePath();
std::string MainBundlePath();
void SetMainBundlePathsForTesting(std::string bundle_path, std::string executable_path);
void ResetMainBundlePathsForTesting();

}  // namespace tarvo::plat
