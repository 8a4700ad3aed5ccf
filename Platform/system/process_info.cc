/*
 * Answers process and machine facts from libc, sysconf, uname and the sysfs and /proc files. It
 * also keeps the settable OS version, the platform version and the simulated thermal state in one
 * process-lifetime State. The OS version is published as a pointer into a list of kept immutable
 * values: readers load it with acquire and take no lock, while a set, the first read and the test
 * reset all take the mutex. The platform version and the thermal handler are read and written
 * under the mutex, and the thermal state itself is an atomic. SetThermalState() copies the
 * handler's shared pointer under the lock and calls it after releasing the lock, so a handler may
 * install a new handler without deadlock.
 */
#include "Platform/system/process_info.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/foundation/path.h"
#include "Platform/system/file.h"

namespace tarvo::plat {
namespace {

struct State {
  plat::Mutex mu;
  // The version answered now (the set one or the kernel's), read without
  // the lock; null until it is first read or after a reset. It points into
  // os_values, whose entries are kept for the process: a reader that took
  // the pointer before a change still reads a whole, unchanged value.
  std::atomic<const OperatingSystemVersion*> os{nullptr};
  std::vector<std::unique_ptr<const OperatingSystemVersion>> os_values GUARDED_BY(mu);
  OperatingSystemVersion platform GUARDED_BY(mu) = kPlatformVersion;
  // Held by a shared pointer so that a copy taken by SetThermalState() keeps the function alive
  // even if another thread replaces it during the call.
  std::shared_ptr<std::function<void(ThermalState)>> thermal_handler GUARDED_BY(mu);
  // Holds the ThermalState's int value, so it can be read and exchanged without the mutex.
  std::atomic<int> thermal{static_cast<int>(ThermalState::kNominal)};
};
State& TheState() {
  static plat::NoDestructor<State> s;
  return *s;
}

// When uname fails the version is 0.0.0, and that value is published like any other.
OperatingSystemVersion UnameVersion() {
  std::optional<KernelIdentity> kernel = GetKernelIdentity();
  if (!kernel) return {};
  return ParseOperatingSystemVersion(kernel->release);
}

}  // namespace

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

int64_t ProcessId() { return static_cast<int64_t>(getpid()); }

std::string ProcessName() {
  const std::string path = ProcessExecutablePath();
  if (!path.empty()) return std::string(LastPathComponent(path));
  // Falls back to glibc's program_invocation_short_name when the executable's path is empty.
  return program_invocation_short_name ? program_invocation_short_name : "";
}

std::optional<KernelIdentity> GetKernelIdentity() {
  utsname u{};
  if (uname(&u) != 0) return std::nullopt;
  return KernelIdentity{u.sysname, u.release, u.machine};
}

long ProcessorCount() { return sysconf(_SC_NPROCESSORS_CONF); }

// Multiplied as long long: 4,000,000 pages of 4096 bytes give 16,384,000,000.
long long PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages < 0 || page_size < 0) return -1;
  return static_cast<long long>(pages) * page_size;
}

long PageSize() { return sysconf(_SC_PAGESIZE); }

// The kHz text wins when it parses: "3600000\n" gives 3,600,000,000 Hz. errno is cleared first so
// a stale value does not reject a good number, and the INT64_MAX / 1000 bound keeps the multiply
// in range. Otherwise the first "cpu MHz" line is used: "cpu MHz : 2400.000" gives 2,400,000,000,
// with +0.5 rounding to the nearest Hz.
int64_t ParseCpuFrequencyHz(std::string_view max_freq_khz_text, std::string_view cpuinfo_text) {
  {
    std::string text(max_freq_khz_text);
    char* end = nullptr;
    errno = 0;
    const long long khz = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end != text.c_str() && khz > 0 && khz < INT64_MAX / 1000) return static_cast<int64_t>(khz) * 1000;
  }
  size_t at = cpuinfo_text.find("cpu MHz");
  if (at == std::string_view::npos) return 0;
  const size_t colon = cpuinfo_text.find(':', at);
  if (colon == std::string_view::npos) return 0;
  const size_t line_end = cpuinfo_text.find('\n', colon);
  std::string value(cpuinfo_text.substr(colon + 1, line_end == std::string_view::npos ? std::string_view::npos
                                                                                        : line_end - colon - 1));
  char* end = nullptr;
  errno = 0;
  const double mhz = std::strtod(value.c_str(), &end);
  // !(mhz > 0) also rejects NaN, and the 1e9 cap keeps mhz * 1e6 within int64_t.
  if (errno != 0 || end == value.c_str() || !(mhz > 0) || mhz > 1e9) return 0;
  return static_cast<int64_t>(mhz * 1e6 + 0.5);
}

HardwareFacts GetHardwareFacts() {
  auto positive = [](long v) { return v > 0 ? static_cast<int64_t>(v) : int64_t{0}; };
  HardwareFacts facts;
  facts.cache_line_bytes = positive(sysconf(_SC_LEVEL1_DCACHE_LINESIZE));
  facts.l1_instruction_cache_bytes = positive(sysconf(_SC_LEVEL1_ICACHE_SIZE));
  facts.l1_data_cache_bytes = positive(sysconf(_SC_LEVEL1_DCACHE_SIZE));
  facts.l2_cache_bytes = positive(sysconf(_SC_LEVEL2_CACHE_SIZE));
  facts.l3_cache_bytes = positive(sysconf(_SC_LEVEL3_CACHE_SIZE));
  const long free_pages = sysconf(_SC_AVPHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (free_pages > 0 && page_size > 0) facts.free_memory_bytes = static_cast<int64_t>(free_pages) * page_size;
  std::string max_freq, cpuinfo;
  // Either may be missing (virtual machines often have no cpufreq).
  (void)file::ReadFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", 64, &max_freq);
  // /proc/cpuinfo is read only when the cpufreq text gives nothing, which avoids a read of up to 1
  // MiB in the common case.
  if (ParseCpuFrequencyHz(max_freq, "") == 0) (void)file::ReadFile("/proc/cpuinfo", 1 << 20, &cpuinfo);
  facts.cpu_frequency_hz = ParseCpuFrequencyHz(max_freq, cpuinfo);
  return facts;
}

// "6.1.0-13-amd64" gives 6.1.0, "5.15" gives 5.15.0, and "abc" gives 0.0.0. A part stops growing
// once it reaches 100000000, so a long digit run cannot overflow.
OperatingSystemVersion ParseOperatingSystemVersion(const std::string& release) {
  OperatingSystemVersion v;
  int64_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (pos >= release.size() || !isdigit(static_cast<unsigned char>(release[pos]))) break;
    int64_t n = 0;
    while (pos < release.size() && isdigit(static_cast<unsigned char>(release[pos]))) {
      if (n < 100000000) n = n * 10 + (release[pos] - '0');
      ++pos;
    }
    *parts[i] = n;
    if (pos >= release.size() || release[pos] != '.') break;
    ++pos;
  }
  return v;
}

namespace {
// Makes `version` the one answered; the caller holds s.mu. An equal value
// kept before is answered again (tests set the same few over and over).
void PublishOperatingSystemVersion(State& s, const OperatingSystemVersion& version) REQUIRES(s.mu) {
  // Kept entries are never freed, so a pointer a lock-free reader loaded earlier stays valid.
  // Reusing an equal entry stops repeated sets from growing the list.
  for (const auto& kept : s.os_values) {
    if (*kept == version) {
      s.os.store(kept.get(), std::memory_order_release);
      return;
    }
  }
  s.os_values.push_back(std::make_unique<const OperatingSystemVersion>(version));
  s.os.store(s.os_values.back().get(), std::memory_order_release);
}
}  // namespace

OperatingSystemVersion GetOperatingSystemVersion() {
  State& s = TheState();
  // The version does not change while the process runs (only a test sets
  // it): it is read from the kernel once, and then without a lock.
  if (const OperatingSystemVersion* now = s.os.load(std::memory_order_acquire)) return *now;
  plat::MutexLock lock(s.mu);
  // The second load under the lock makes two racing first readers publish just once. Relaxed
  // ordering is enough here because the mutex orders these accesses.
  if (s.os.load(std::memory_order_relaxed) == nullptr) PublishOperatingSystemVersion(s, UnameVersion());
  return *s.os.load(std::memory_order_relaxed);
}

std::string OperatingSystemVersionString() {
  OperatingSystemVersion v = GetOperatingSystemVersion();
  // Appended piece by piece: gcc 12 at -O3 misreports "." + std::string as
  // an overlapping copy.
  std::string text = std::to_string(v.major);
  // For example, 5.15.7 gives "5.15.7", and 6.1.0 gives "6.1" because the patch part is skipped.
  text += '.';
  text += std::to_string(v.minor);
  if (v.patch != 0) {
    text += '.';
    text += std::to_string(v.patch);
  }
  return text;
}

namespace {
bool AtLeast(const OperatingSystemVersion& v, const OperatingSystemVersion& want) {
  // Compares part by part: 6.1.0 against 5.19.0 is true because 6 > 5; 6.1.0 against 6.2.0 is
  // false at the minor part.
  if (v.major != want.major) return v.major > want.major;
  if (v.minor != want.minor) return v.minor > want.minor;
  return v.patch >= want.patch;
}
}  // namespace

bool IsOperatingSystemAtLeast(const OperatingSystemVersion& want) {
  return AtLeast(GetOperatingSystemVersion(), want);
}

OperatingSystemVersion GetPlatformVersion() {
  State& s = TheState();
  // The platform version is a plain struct, so reads and writes both take the mutex.
  plat::MutexLock lock(s.mu);
  return s.platform;
}

bool IsPlatformVersionAtLeast(const OperatingSystemVersion& want) { return AtLeast(GetPlatformVersion(), want); }

void SetPlatformVersion(const OperatingSystemVersion& version) {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  s.platform = version;
}

void ResetPlatformVersionForTesting() { SetPlatformVersion(kPlatformVersion); }

void SetOperatingSystemVersion(const OperatingSystemVersion& version) {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  PublishOperatingSystemVersion(s, version);
}

void ResetOperatingSystemVersionForTesting() {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  // The next GetOperatingSystemVersion() reads uname again. The kept values stay allocated for
  // readers that still hold an old pointer.
  s.os.store(nullptr, std::memory_order_release);
}

ThermalState GetThermalState() {
  return static_cast<ThermalState>(TheState().thermal.load(std::memory_order_acquire));
}

void SetThermalState(ThermalState state) {
  State& s = TheState();
  // The exchange both stores the state and tells whether it changed. If two threads set kFair from
  // kNominal, only one sees a different previous value, so the handler runs once.
  int previous = s.thermal.exchange(static_cast<int>(state), std::memory_order_acq_rel);
  if (previous == static_cast<int>(state)) return;
  std::shared_ptr<std::function<void(ThermalState)>> handler;
  {
    plat::MutexLock lock(s.mu);
    handler = s.thermal_handler;
  }
  // Checks both that a handler is installed and that the function it holds is not empty.
  if (handler && *handler) (*handler)(state);
}

void SetThermalStateChangeHandler(std::function<void(ThermalState)> handler) {
  // An empty function is stored as null, so SetThermalState() skips the call.
  auto next = handler ? std::make_shared<std::function<void(ThermalState)>>(std::move(handler))
                      : nullptr;
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  s.thermal_handler = std::move(next);
}

}  // namespace tarvo::plat
