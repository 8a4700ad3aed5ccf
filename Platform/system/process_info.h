// Facts about the running process and the machine: environment, process
// name and id, fork handlers, the kernel's identity, processor count and
// memory size, operating-system version and thermal state.
//
// The OS version starts as the kernel release reported by uname() (for
// example "6.1.0" from "6.1.0-13-amd64") and can be set by the host or a
// test. Linux has no process-wide thermal state, so it is a simulated value
// (nominal until set); setting a different value calls the change handler,
// which the notification centre installs to post
// kThermalStateDidChangeNotification.
//
// Thread safety: every function may be called from any thread. The change
// handler runs on the thread that changed the state, outside any lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// The environment variable's value; nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

// The process id and the process name (the executable's file name).
int64_t ProcessId();
std::string ProcessName();

// The kernel's identity as uname(2) reports it.
struct KernelIdentity {
  std::string name;     // "Linux"
  std::string release;  // "6.1.0-13-amd64"
  std::string machine;  // "x86_64", "aarch64"
};
// nullopt when uname(2) fails.
std::optional<KernelIdentity> GetKernelIdentity();

// The number of processors configured, the physical memory in bytes and the
// memory page size in bytes; -1 when the system does not tell.
long ProcessorCount();
long long PhysicalMemoryBytes();
long PageSize();

// Facts of the machine's processors and memory; each 0 when the system does
// not tell (the bus frequency never does on Linux).
struct HardwareFacts {
  int64_t cache_line_bytes = 0;
  int64_t l1_instruction_cache_bytes = 0;
  int64_t l1_data_cache_bytes = 0;
  int64_t l2_cache_bytes = 0;
  int64_t l3_cache_bytes = 0;
  int64_t cpu_frequency_hz = 0;  // the first processor's highest frequency
  int64_t free_memory_bytes = 0;
};
HardwareFacts GetHardwareFacts();
// The highest frequency in Hz from the text of cpufreq's "cpuinfo_max_freq"
// (kHz) when it parses, else from the first "cpu MHz" line of /proc/cpuinfo's
// text; 0 when neither tells.
int64_t ParseCpuFrequencyHz(std::string_view max_freq_khz_text, std::string_view cpuinfo_text);

struct OperatingSystemVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  bool operator==(const OperatingSystemVersion&) const = default;
};

// The operating system's version: the kernel's release from uname() unless
// set ("os.version" on the wire and the facts the monitors keep).
OperatingSystemVersion GetOperatingSystemVersion();
// "major.minor.patch", the patch part left out when it is 0 ("6.1").
std::string OperatingSystemVersionString();
// True when the version is at least the given one.
bool IsOperatingSystemAtLeast(const OperatingSystemVersion& version);
void SetOperatingSystemVersion(const OperatingSystemVersion& version);
// Back to the uname() value.
void ResetOperatingSystemVersionForTesting();
// The version of the mobile platform's interface that this layer offers.
// What an availability check ("from version 13 on") asks is whether the
// platform has an interface, and this layer has every one the agent asks
// for, whatever the kernel's release: such checks compare against this
// version, kPlatformVersion unless a test sets an older one to see what a
// platform without the newer interfaces gets.
inline constexpr OperatingSystemVersion kPlatformVersion{17, 0, 0};
OperatingSystemVersion GetPlatformVersion();
// True when the platform version is at least the given one.
bool IsPlatformVersionAtLeast(const OperatingSystemVersion& version);
void SetPlatformVersion(const OperatingSystemVersion& version);
// Back to kPlatformVersion.
void ResetPlatformVersionForTesting();
// Parses the leading "major[.minor[.patch]]" of a release text; missing
// parts are 0, text without a leading number gives 0.0.0.
OperatingSystemVersion ParseOperatingSystemVersion(const std::string& release);

enum class ThermalState : int { kNominal = 0, kFair = 1, kSerious = 2, kCritical = 3 };

inline constexpr const char kThermalStateDidChangeNotification[] =
    "NSProcessInfoThermalStateDidChangeNotification";

ThermalState GetThermalState();
// Sets the simulated state; a change calls the change handler once.
void SetThermalState(ThermalState state);
// The function called after each change (empty: none).
void SetThermalStateChangeHandler(std::function<void(ThermalState)> handler);

}  // namespace plat
