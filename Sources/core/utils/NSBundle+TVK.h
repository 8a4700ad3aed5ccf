// Main-bundle helpers of the agent (the bundle category) over
// plat::MainBundleInfo(): the version text, name and package name that
// events and trace headers carry.
//
// Thread safety: callable from any thread.
#pragma once

#include <string>

namespace NSBundleTVK {

// "<short version> (<build>)", with "0.0.0" and "0" for absent values
// (short version 1.2 and build 34 give "1.2 (34)").
std::string tvk_AppVersion();
// "CFBundleName", else "CFBundleDisplayName", else "".
std::string tvk_AppName();
// The bundle identifier, else "".
std::string tvk_packageName();

}  // namespace NSBundleTVK
