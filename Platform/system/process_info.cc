#include "Platform/system/process_info.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <memory>
#include <mutex>

#include "Platform/foundation/mutex.h"
#include "Platform/foundation/no_destructor.h"

namespace plat {
namespace {

struct State {
  plat::Mutex mu;
  bool os_set GUARDED_BY(mu) = false;
  OperatingSystemVersion os GUARDED_BY(mu);
  std::shared_ptr<std::function<void(ThermalState)>> thermal_handler GUARDED_BY(mu);
  std::atomic<int> thermal{static_cast<int>(ThermalState::kNominal)};
};
State& TheState() {
  static plat::NoDestructor<State> s;
  return *s;
}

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
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) {
    std::string p(path, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  }
  return program_invocation_short_name ? program_invocation_short_name : "";
}

bool RunInChildAfterFork(void (*handler)()) {
  return handler != nullptr && pthread_atfork(nullptr, nullptr, handler) == 0;
}

std::optional<KernelIdentity> GetKernelIdentity() {
  utsname u{};
  if (uname(&u) != 0) return std::nullopt;
  return KernelIdentity{u.sysname, u.release, u.machine};
}

long ProcessorCount() { return sysconf(_SC_NPROCESSORS_CONF); }

long long PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages < 0 || page_size < 0) return -1;
  return static_cast<long long>(pages) * page_size;
}

long PageSize() { return sysconf(_SC_PAGESIZE); }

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

OperatingSystemVersion GetOperatingSystemVersion() {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  if (!s.os_set) {
    s.os = UnameVersion();
    s.os_set = true;
  }
  return s.os;
}

std::string OperatingSystemVersionString() {
  OperatingSystemVersion v = GetOperatingSystemVersion();
  // Appended piece by piece: gcc 12 at -O3 misreports "." + std::string as
  // an overlapping copy.
  std::string text = std::to_string(v.major);
  text += '.';
  text += std::to_string(v.minor);
  if (v.patch != 0) {
    text += '.';
    text += std::to_string(v.patch);
  }
  return text;
}

bool IsOperatingSystemAtLeast(const OperatingSystemVersion& want) {
  OperatingSystemVersion v = GetOperatingSystemVersion();
  if (v.major != want.major) return v.major > want.major;
  if (v.minor != want.minor) return v.minor > want.minor;
  return v.patch >= want.patch;
}

void SetOperatingSystemVersion(const OperatingSystemVersion& version) {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  s.os = version;
  s.os_set = true;
}

void ResetOperatingSystemVersionForTesting() {
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  s.os_set = false;
}

ThermalState GetThermalState() {
  return static_cast<ThermalState>(TheState().thermal.load(std::memory_order_acquire));
}

void SetThermalState(ThermalState state) {
  State& s = TheState();
  int previous = s.thermal.exchange(static_cast<int>(state), std::memory_order_acq_rel);
  if (previous == static_cast<int>(state)) return;
  std::shared_ptr<std::function<void(ThermalState)>> handler;
  {
    plat::MutexLock lock(s.mu);
    handler = s.thermal_handler;
  }
  if (handler && *handler) (*handler)(state);
}

void SetThermalStateChangeHandler(std::function<void(ThermalState)> handler) {
  auto next = handler ? std::make_shared<std::function<void(ThermalState)>>(std::move(handler))
                      : nullptr;
  State& s = TheState();
  plat::MutexLock lock(s.mu);
  s.thermal_handler = std::move(next);
}

}  // namespace plat
