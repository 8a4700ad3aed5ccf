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
  // The model begins with "iPad" (never on a Linux machine code); computed
  // on first use.
  static bool isiPad();
  // systemName, with "iPad " in front on an iPad.
  static std::string SystemNameForDeviceType();
  static std::string getDeviceType();  // SystemNameForDeviceType followed by systemVersion
  // The hardware model code: getSysInfoByName("hw.machine").
  static std::string platform();
  // A named kernel value as text: "hw.machine" and "hw.model" (the machine
  // code), "kern.ostype" (the kernel's name), "kern.osrelease" (its
  // release); "" for any other name or when the kernel does not tell.
  static std::string getSysInfoByName(const char* name);
  // The hardware value with the given number (3 CPUs, 5 physical memory,
  // 6 free memory, 14 bus frequency, 15 CPU frequency, 16 cache line,
  // 17/18 L1 instruction/data cache, 20 L2 cache, 22 L3 cache) as a 32-bit
  // integer; a value beyond it answers INT32_MAX, an unknown number or fact 0.
  static int32_t getSysInfo(uint32_t number);
  static int32_t cpuFrequency() { return getSysInfo(15); }
  static int32_t busFrequency() { return getSysInfo(14); }
  static int32_t totalMemory() { return getSysInfo(5); }
  static int32_t userMemory() { return getSysInfo(6); }
  static int32_t cacheLine() { return getSysInfo(16); }
  static int32_t L1ICacheSize() { return getSysInfo(17); }
  static int32_t L1DCacheSize() { return getSysInfo(18); }
  static int32_t L2CacheSize() { return getSysInfo(20); }
  static int32_t L3CacheSize() { return getSysInfo(22); }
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
