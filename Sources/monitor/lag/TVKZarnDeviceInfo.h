// Device and process facts for the performance monitor: system name and
// version, CPU count, device and process CPU usage, memory figures and
// whether a debugger is attached. All come from the platform layer
// (/proc, sysconf, uname, the cgroup files).
//
// Thread safety: cpuCount and the memory functions may be called from any
// thread; cpuUsage keeps the previous sample and appCpuUsage the previous
// per-thread readings: each is called from the lag monitor's thread only.
#pragma once

#include <cstdint>
#include <string>

class TVKZarnDeviceInfo {
 public:
  static std::string systemName();     // "Linux"
  static std::string systemVersion();  // the OS version text
  static std::string model();          // the machine ("x86_64")
  static std::string getDeviceType();  // systemName followed by systemVersion
  // The number of CPUs, computed once (a test may set it).
  static int32_t cpuCount();
  static void setCpuCountForTesting(int32_t count);  // 0: back to the system's
  // Percent of device CPU time busy since the previous call (since boot on
  // the first); 0 on failure or when no tick passed.
  static float cpuUsage();
  // Process CPU usage in percent of one core; -1 on failure.
  static float appCpuUsage();
  static bool isBeingDebugged();
};

uint64_t vexil_physicalMemory();
uint64_t vexil_footprintMemory();
uint64_t vexil_availableMemory();
// The 16 bytes as upper-case 8-4-4-4-12 text; "" for null.
std::string pvn_uuidToString(const uint8_t* uuid);
// The part after the last "/", the whole text without one; null for null.
const char* pvn_lastPathEntry(const char* path);
