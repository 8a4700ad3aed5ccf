// TVKZarnGetCallStackReportHandler turns a sampled stack that is no crash
// report (power-consumption stacks, frame-rate jank stacks, the main
// thread's lag profile) into one compact JSON document, ready to be stored
// through the dump interface (TVKZarnDumpInterface::saveDump).
//
// Documents (a key whose value is missing is left out):
//   "report"         the header of getCustomReportInfoWithReportID (all but
//                    the lag profile)
//   "binary_images"  the loaded images (TVKZarnCrashReportInfoUtil), all but
//                    the text stack and the lag profile
//   "system"         the crash reporter's system information, absent when
//                    there is none (all but the lag profile)
//   "scene"          the text stack's scene, only when not empty
//   "user"           the custom user information for the dump type, from the
//                    source set with setUserInfoSource (the lag monitor's
//                    delegate), when it gives any
//   "dump_type"      the dump type as a 32-bit integer (all array forms but
//                    the lag profile)
//   "stack_string"   the stack: the text, or the array passed through as is
//   "custom_info"    the caller's dictionary (disk-I/O and frame-rate forms)
// Header: {"version": "0.5", "id": report ID, "process_name": the main
// bundle's "CFBundleName" ("Unknown" without one; looked up once per
// process), "timestamp": whole seconds since 1970, "type": "custom"}.
//
// Every builder answers nullopt when the stack is missing or empty.
//
// Thread safety: class methods, callable from any thread; the cached process
// name is guarded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/foundation/value.h"

class TVKZarnGetCallStackReportHandler {
 public:
  static plat::Value getCustomReportInfoWithReportID(const std::string& reportID);

  static std::optional<std::string> getReportJsonDataWithCallStackString(const std::optional<std::string>& stack,
                                                                        const std::string& reportID, uint64_t dumpType,
                                                                        const std::optional<std::string>& scene);
  static std::optional<std::string> getReportJsonDataWithPowerConsumeStack(const plat::Value& stack,
                                                                          const std::string& reportID,
                                                                          uint64_t dumpType);
  static std::optional<std::string> getReportJsonDataWithDiskIOStack(const plat::Value& stack,
                                                                    const plat::Value& customInfo,
                                                                    const std::string& reportID, uint64_t dumpType);
  static std::optional<std::string> getReportJsonDataWithFPSStack(const plat::Value& stack,
                                                                 const plat::Value& customInfo,
                                                                 const std::string& reportID, uint64_t dumpType);
  static std::optional<std::string> getReportJsonDataWithLagProfileStack(const plat::Value& stack);

  // Where the "user" entry comes from, by dump type. The lag monitor, which
  // builds on these reports, sets its delegate's answer here when it is
  // made; until then no document carries "user".
  using UserInfoSource = std::function<std::optional<plat::Value>(uint32_t)>;
  static void setUserInfoSource(UserInfoSource source);

  // --- tests ---
  // Where the documents' shared parts come from. Unset members read the
  // real sources (the crash reporter's system information and the loaded
  // images as TVKZarnCrashReportInfoUtil holds them, the user information
  // source).
  struct Sources {
    std::function<plat::Value()> systemInfo;                         // null or empty: no "system"
    std::function<std::vector<plat::Value>()> binaryImages;
    std::function<std::optional<plat::Value>(uint32_t)> userInfo;  // by dump type
  };
  static void setSourcesForTesting(Sources sources);
  static void resetSourcesForTesting();
  // Forgets the cached process name, so the next header looks it up again.
  static void resetProcessNameForTesting();
};
