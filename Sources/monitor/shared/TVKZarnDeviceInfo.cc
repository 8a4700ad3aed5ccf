/*
 * Answers device and process questions for the performance monitor by asking the platform layer
 * and reshaping the answers. Kernel identity fields become the system name, the model and
 * sysctl-style names, and numbered hardware facts are clamped into 32-bit integers. CPU usage
 * comes from the difference between successive tick samples. The CPU count and the iPad flag are
 * computed once per process, while the device CPU sample is state kept between calls.
 */
#include "monitor/shared/TVKZarnDeviceInfo.h"

#include <atomic>
#include <climits>
#include <optional>
#include <cstdio>
#include <cstring>

#include "Platform/foundation/no_destructor.h"
#include "Platform/foundation/path.h"
#include "Platform/system/process_facts.h"
#include "Platform/system/process_info.h"
#include "Platform/system/threads.h"

namespace {

// A positive value replaces the real CPU count; 0 or less means no override is set.
std::atomic<int32_t> g_cpuCountOverride{0};

struct CpuSample {
  uint32_t user = 0, system = 0, idle = 0, nice = 0;
};
// Zeroed at start; each cpuUsage call overwrites it with its new sample.
CpuSample g_previousCpuSample;  // the lag monitor's thread only

}  // namespace

std::string TVKZarnDeviceInfo::systemName() {
  std::optional<plat::KernelIdentity> id = plat::GetKernelIdentity();
  return id ? id->name : std::string("Linux");
}

std::string TVKZarnDeviceInfo::systemVersion() { return plat::OperatingSystemVersionString(); }

std::string TVKZarnDeviceInfo::model() {
  std::optional<plat::KernelIdentity> id = plat::GetKernelIdentity();
  return id ? id->machine : std::string();
}

bool TVKZarnDeviceInfo::isiPad() {
  // A function-local static, so model() is asked only once and later calls reuse the answer.
  static const bool ipad = model().rfind("iPad", 0) == 0;
  return ipad;
}

std::string TVKZarnDeviceInfo::SystemNameForDeviceType() {
  return isiPad() ? "iPad " + systemName() : systemName();
}

std::string TVKZarnDeviceInfo::getDeviceType() { return SystemNameForDeviceType() + systemVersion(); }

std::string TVKZarnDeviceInfo::platform() { return getSysInfoByName("hw.machine"); }

std::string TVKZarnDeviceInfo::getSysInfoByName(const char* name) {
  if (name == nullptr) return "";
  std::optional<plat::KernelIdentity> id = plat::GetKernelIdentity();
  if (!id) return "";
  const std::string key(name);
  if (key == "hw.machine" || key == "hw.model") return id->machine;
  if (key == "kern.ostype") return id->name;
  if (key == "kern.osrelease") return id->release;
  return "";
}

int32_t TVKZarnDeviceInfo::getSysInfo(uint32_t number) {
  // Clamps into 0..INT32_MAX: a zero or negative fact gives 0, and 8589934592 bytes of memory
  // gives INT32_MAX.
  auto to32 = [](int64_t v) -> int32_t {
    if (v <= 0) return 0;
    return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
  };
  // The first switch answers the numbers that need no hardware facts, so GetHardwareFacts is read
  // only for the numbers of the second switch.
  switch (number) {
    case 3:
      return to32(plat::ProcessorCount());
    case 5:
      return to32(plat::PhysicalMemoryBytes());
    case 14:
      return 0;  // Linux does not tell the bus frequency
    default:
      break;
  }
  const plat::HardwareFacts facts = plat::GetHardwareFacts();
  switch (number) {
    case 6:
      return to32(facts.free_memory_bytes);
    case 15:
      return to32(facts.cpu_frequency_hz);
    case 16:
      return to32(facts.cache_line_bytes);
    case 17:
      return to32(facts.l1_instruction_cache_bytes);
    case 18:
      return to32(facts.l1_data_cache_bytes);
    case 20:
      return to32(facts.l2_cache_bytes);
    case 22:
      return to32(facts.l3_cache_bytes);
    default:
      return 0;
  }
}

int32_t TVKZarnDeviceInfo::cpuCount() {
  int32_t forced = g_cpuCountOverride.load(std::memory_order_relaxed);
  if (forced > 0) return forced;
  // The override is checked before the static, so a test setting takes effect even after the first
  // call; a non-positive processor count falls back to 1.
  static const int32_t count = static_cast<int32_t>(plat::ProcessorCount() > 0 ? plat::ProcessorCount() : 1);
  return count;
}

void TVKZarnDeviceInfo::setCpuCountForTesting(int32_t count) { g_cpuCountOverride.store(count); }

float TVKZarnDeviceInfo::cpuUsage() {
  std::optional<plat::SystemCpuTicks> ticks = plat::SystemCpuTime();
  if (!ticks) return 0;
  CpuSample now{static_cast<uint32_t>(ticks->user), static_cast<uint32_t>(ticks->system),
                static_cast<uint32_t>(ticks->idle), static_cast<uint32_t>(ticks->nice)};
  // Busy time is the change in user+nice+system ticks, and the total adds the change in idle
  // ticks. For example, going from 1000 busy and 9000 idle to 1300 and 9700 gives 300 busy of
  // 1000, which is 30 percent.
  const uint32_t busy = (now.user + now.nice + now.system) -
                        (g_previousCpuSample.user + g_previousCpuSample.nice + g_previousCpuSample.system);
  const uint32_t total = busy + now.idle - g_previousCpuSample.idle;
  // The new sample replaces the previous one before returning, so each call measures only the
  // interval since the last one.
  g_previousCpuSample = now;
  return total == 0 ? 0.0f : static_cast<float>(busy * 100.0 / total);
}

float TVKZarnDeviceInfo::appCpuUsage() {
  // The meter keeps per-thread readings between calls and is never destroyed, so a call made
  // during exit still finds it.
  static plat::NoDestructor<plat::ThreadCpuMeter> meter;
  std::optional<std::vector<plat::ThreadCpuMeter::ThreadUsage>> usages = meter->Sample();
  if (!usages) return -1;
  float total = 0;
  // The per-thread percents are added into one process figure.
  for (const auto& usage : *usages) total += usage.percent;
  return total;
}

bool TVKZarnDeviceInfo::isBeingDebugged() { return plat::IsTracedByDebugger(); }

uint64_t vexil_physicalMemory() {
  long long bytes = plat::PhysicalMemoryBytes();
  // An unknown (non-positive) answer becomes 0.
  return bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
}

uint64_t vexil_footprintMemory() { return plat::ResidentMemoryBytes(); }

uint64_t vexil_availableMemory() { return plat::AvailableMemoryBytes(); }

std::string pvn_uuidToString(const uint8_t* uuid) {
  if (uuid == nullptr) return {};
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 4, 2, 2, 2 and 6 bytes, which is
    // 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[uuid[i] >> 4];
    text += kDigits[uuid[i] & 0xF];
  }
  return text;
}

const char* pvn_lastPathEntry(const char* path) { return plat::LastPathComponent(path); }
