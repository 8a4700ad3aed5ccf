// TVKDeviceHelper answers the device facts every event carries: the device
// id (kept in the keychain so it survives reinstalls), the hardware model
// code and name, the screen resolution, and processor facts.
//
// Thread safety: every method may be called from any thread; the device id
// and the cached facts are guarded.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "core/utils/TVKTypes.h"

class TVKDeviceHelper {
 public:
  // The keychain item that holds the device id.
  static constexpr const char* kDeviceIdKey = "com.tarvo.rum.device_id";
  // The longest stored device id that is taken as one.
  static constexpr size_t kMaxDeviceIdLength = 128;

  // The stored device id, or a new one that is stored. A stored value that
  // is not of a device id's form (printable ASCII, 1 to kMaxDeviceIdLength
  // bytes), too large or not a file is replaced, with a log line. When the
  // item cannot be read, this run uses a new id and the item is kept.
  // The keychain write (which syncs the item to disk) runs on a background
  // queue: the id is answered at once, the last id given is the one stored,
  // and the process's normal exit waits for the write (up to 2 s).
  static std::string deviceId();
  // nullopt or empty is ignored.
  static void setDeviceId(const TVKOptionalString& deviceId);
  // Waits (up to 2 s) until the ids given so far are in the keychain.
  static void waitUntilStored();

  // One row of the model table.
  struct ModelRow {
    const char* code;  // hardware model code, the `machine` of uname
    const char* name;  // marketing name
  };

  // The hardware model code (uname's `machine`), read once.
  static std::string modelIdentifier();
  // modelNameForCode(modelIdentifier()).
  static std::string modelName();
  // The model table's name for `code`, else `code` itself. The table's
  // three simulator rows ("i386", "x86_64", "arm64") are not used: on Linux
  // those codes name the machine itself.
  static std::string modelNameForCode(const std::string& code);
  // The whole model table, in its order (207 rows).
  static std::span<const ModelRow> modelMap();
  static std::string screenResolution();
  static std::string cpuArch();
  // Sum of the process's threads' recent CPU use, 100 per busy core; -1 when
  // the threads cannot be read.
  static float appCpuUsage();
  // System-wide busy share in percent since the previous call.
  static float cpuUsage();
  static int cpuCount();
  // Hardware facts by their classic numbers (3: CPU count, 5: physical
  // memory, 7: page size, 24: memory size); 0 for anything else.
  static long long getSysInfo(unsigned name);

  // Waits for the device id's write, then forgets the cached device id and
  // screen resolution.
  static void ResetCachesForTesting();
};
